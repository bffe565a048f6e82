// PIN change and unblock with a PIN text: "ChangePin", "UnblockPin" and
// "RemoteUnblockPin". The host sends the new PIN enciphered under the
// 16-byte-form key K of the old PIN (change) or of the administrator PIN
// (unblock, remote unblock), followed by a 4-byte MAC:
//
//   E   = SM4-ECB(K, length n as 2 bytes little-endian, the n PIN bytes,
//         0x80, zeros to whole blocks)
//   MAC = the first 4 bytes of SM4 CBC-MAC(K, IV, the PIN bytes padded
//         with 0x80 and zeros to whole blocks, a whole extra block when
//         already aligned)
//
// IV is the last challenge zero-padded to 16 bytes ("GenRandom" of 8 bytes
// for a change or an unblock, of up to 31 for a remote unblock, whose first
// 16 count). A remote unblock response may also carry the MAC without the
// extra block for aligned PINs (the "Ex" generator's rule); both are
// accepted. Every attempt uses the challenge up. A cryptogram that does not
// decipher to this layout, or a wrong MAC, counts as a wrong PIN against
// the key's PIN (0x63Cx); the right one installs the new PIN's keys only.
#include <openssl/crypto.h>

#include <algorithm>

#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t block = 16;
constexpr size_t mac_size = 4;
constexpr size_t max_cipher = 80;   // a new PIN of up to 63 characters
constexpr size_t max_new_pin = 32;  // what a login form of the PIN keeps

struct wiped {
  bytes v;
  ~wiped() { OPENSSL_cleanse(v.data(), v.size()); }
};

// CBC-MAC of data already padded to whole blocks.
bytes cbc_mac(const bytes& key, const bytes& iv, const uint8_t* data, size_t n) {
  bytes chain = iv;
  for (size_t at = 0; at + block <= n; at += block) {
    for (size_t i = 0; i < block; ++i) chain[i] ^= data[at + i];
    chain = apps::sm4_ecb(key, chain, true);
  }
  return chain;
}

bool mac_matches(const bytes& key, const bytes& iv, const bytes& pin, const uint8_t* mac,
                 bool partial_too) {
  for (int rule = 0; rule < (partial_too ? 2 : 1); ++rule) {
    wiped padded;
    padded.v = pin;
    if (rule == 0 || padded.v.size() % block != 0) {
      padded.v.push_back(0x80);
      while (padded.v.size() % block != 0) padded.v.push_back(0);
    }
    bytes m = cbc_mac(key, iv, padded.v.data(), padded.v.size());
    if (CRYPTO_memcmp(m.data(), mac, mac_size) == 0) return true;
  }
  return false;
}

// Deciphers E and checks the MAC; the new PIN into *pin. False when either
// does not check out.
bool open_new_pin(const bytes& key, const bytes& challenge, const uint8_t* e, size_t n,
                  bool partial_too, wiped* pin) {
  wiped plain;
  plain.v = apps::sm4_ecb(key, bytes(e, e + n), false);
  const size_t len = get_le16(plain.v.data());
  if (len == 0 || len + 3 > n || ((len + 2) / block) * block + block != n) return false;
  const uint8_t* p = plain.v.data() + 2;
  if (std::find(p, p + len, 0) != p + len || p[len] != 0x80) return false;
  const uint8_t* end = plain.v.data() + n;
  if (std::any_of(p + len + 1, end, [](uint8_t b) { return b != 0; })) return false;
  pin->v.assign(p, p + len);
  bytes iv = challenge;
  iv.resize(block, 0);
  return mac_matches(key, iv, pin->v, e + n, partial_too);
}

pin_record& pin_of(application_record& a, uint8_t type) { return type == 0 ? a.admin_pin : a.user_pin; }

// The common part: app ID, E, MAC. `key_type` names the PIN whose key
// enciphers and whose counter counts, `target_type` the PIN that changes.
void change_with_text(token& t, const command& c, response& r, uint8_t key_type,
                      uint8_t target_type, bool partial_too) {
  bytes challenge = t.take_challenge();
  if (c.data.size() < 2 + block + mac_size || c.data.size() > 2 + max_cipher + mac_size ||
      (c.data.size() - 2 - mac_size) % block != 0)
    return r.fail(sw::wrong_length);
  const uint16_t id = get_be16(c.data.data());
  application_record* a = apps::find_open(t, id);
  if (a == nullptr) return r.fail(app_sw::app_not_found);
  pin_record& kp = pin_of(*a, key_type);
  if (kp.retries_left == 0) return r.fail(app_sw::pin_blocked);
  if (challenge.empty()) return r.fail(sw::conditions_not_satisfied);
  wiped pin;
  const bool ok = open_new_pin(kp.fixed16_key, challenge, c.data.data() + 2,
                               c.data.size() - 2 - mac_size, partial_too, &pin);
  uint16_t s = apps::check_pin(t, kp, ok);
  if (s != sw::ok) return r.fail(s);
  if (pin.v.size() > max_new_pin) return r.fail(sw::wrong_data);
  application_record* again = apps::find(t, id);
  pin_record& target = pin_of(*again, target_type);
  apps::set_pin(target, pin.v.data(), pin.v.size());
  target.retries_left = target.max_retries;
  target.is_default = false;
  apps::commit(t);
}

// "ChangePin" (P1 0, P2 PIN type).
void change_pin(token& t, const command& c, response& r) {
  if (c.p2 > 1) return r.fail(sw::wrong_p1p2);
  change_with_text(t, c, r, c.p2, c.p2, false);
}

// "UnblockPin" (P1 0, P2 0): the administrator PIN's key, a new user PIN.
void unblock_pin(token& t, const command& c, response& r) { change_with_text(t, c, r, 0, 1, false); }

// "RemoteUnblockPin" (P1 1, P2 0): as "UnblockPin", from a response that an
// administrator computed off the token from a longer challenge.
void remote_unblock_pin(token& t, const command& c, response& r) {
  change_with_text(t, c, r, 0, 1, true);
}

}  // namespace

void register_pin_change_commands(dispatcher&) {
  apps::add_pin_form(0x16, 0x00, 0x00, change_pin);
  apps::add_pin_form(0x16, 0x00, 0x01, change_pin);
  apps::add_pin_form(0x1A, 0x00, 0x00, unblock_pin);
  apps::add_pin_form(0x1A, 0x01, 0x00, remote_unblock_pin);
}

}  // namespace vtoken
