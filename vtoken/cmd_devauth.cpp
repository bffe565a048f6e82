// Device authentication: "DevAuth" proves that the host knows the device
// authentication key by SM4-ECB enciphering the token's last random (zero
// padded to 16 bytes); "ChangeDevAuthKeyEx" replaces the key on an
// authenticated connection.
//
// Every "DevAuth" uses the challenge up, so a cryptogram serves once. A
// wrong one counts down (0x63Cx, x tries left); at 0 the key is blocked
// (0x6983) until a new key is installed from outside. The authenticated
// state belongs to the connection that authenticated (apps::
// set_device_authenticated) and ends with it.
#include <openssl/crypto.h>

#include <stdexcept>

#include "vtoken/app_model.h"
#include "vtoken/devauth.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/store.h"
#include "vtoken/token.h"

namespace vtoken {

void dev_auth_state::save(store_writer& w) const {
  w.blob(key);
  w.u8(retries_left);
}

void dev_auth_state::load(store_reader& r, uint16_t v) {
  if (v != 1) r.fail("unknown version");
  key = r.blob(dev_auth_key_size);
  if (key.size() != dev_auth_key_size) r.fail("bad key length");
  retries_left = r.u8();
  if (retries_left > dev_auth_max_retries) r.fail("bad retry count");
}

namespace devauth {

void set_key(token& t, const bytes& key) {
  if (key.size() != dev_auth_key_size)
    throw std::invalid_argument("the device authentication key must be 16 bytes");
  dev_auth_state& s = t.state<dev_auth_state>(tag);
  s.key = key;
  s.retries_left = dev_auth_max_retries;
  t.commit();
}

uint8_t retries_left(token& t) { return t.state<dev_auth_state>(tag).retries_left; }

}  // namespace devauth

namespace {

void dev_auth(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  bytes challenge = t.take_challenge();
  if (c.data.size() != dev_auth_key_size) return r.fail(sw::wrong_length);
  dev_auth_state& s = t.state<dev_auth_state>(devauth::tag);
  if (s.retries_left == 0) return r.fail(app_sw::pin_blocked);
  if (challenge.empty()) return r.fail(sw::conditions_not_satisfied);
  challenge.resize(dev_auth_key_size, 0);
  bytes want = apps::sm4_ecb(s.key, challenge, true);
  const bool match = CRYPTO_memcmp(want.data(), c.data.data(), dev_auth_key_size) == 0;
  apps::set_device_authenticated(*c.sess, match);
  if (match) {
    if (s.retries_left != dev_auth_max_retries) {
      s.retries_left = dev_auth_max_retries;
      t.commit();
    }
    return;
  }
  --s.retries_left;
  const uint8_t left = s.retries_left;
  t.commit();
  r.fail(static_cast<uint16_t>(app_sw::pin_wrong_base | left));
}

void change_dev_auth_key(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!apps::device_authenticated(*c.sess)) return r.fail(sw::security_not_satisfied);
  if (c.data.size() != dev_auth_key_size) return r.fail(sw::wrong_length);
  devauth::set_key(t, c.data);
}

}  // namespace

void register_devauth_commands(dispatcher& d) {
  d.add_state(devauth::tag, [] { return std::make_unique<dev_auth_state>(); });
  d.add(0x80, 0x10, dev_auth);             // "DevAuth"
  d.add(0xC0, 0x36, change_dev_auth_key);  // "ChangeDevAuthKeyEx"
}

}  // namespace vtoken
