// MAC commands: CBC-MAC with SM4 under a key slot. "MacInit" starts the
// slot's MAC (the IV of its parameters, 16 bytes or none for zeros, and the
// padding type: 0 none, 1 PKCS#7), "MacUpdate" feeds data of any length,
// "MacFinal" pads, answers the last chaining value and ends the MAC. A slot
// has one MAC at a time; a new init replaces it.
#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t key_header = 6;

void mac_init(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return;
  if (c.data.size() < key_header + 2) return r.fail(sw::wrong_length);
  size_t iv_length = get_be16(&c.data[key_header]);
  if (iv_length > sym::max_iv || c.data.size() != key_header + 2 + iv_length + 8)
    return r.fail(sw::wrong_length);
  const uint8_t* iv = &c.data[key_header + 2];
  uint32_t padding = get_be32(iv + iv_length);
  if (padding > 1 || (iv_length != 0 && iv_length != sym::block)) return r.fail(sw::wrong_data);
  s->mac = std::make_shared<sym::cbc_mac>(s->key, bytes(iv, iv + iv_length), padding == 1);
}

sym::key_slot* mac_slot(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) {
    r.fail(sw::wrong_p1p2);
    return nullptr;
  }
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s != nullptr && !s->mac) {
    r.fail(sw::conditions_not_satisfied);
    return nullptr;
  }
  return s;
}

void mac_update(token& t, const command& c, response& r) {
  sym::key_slot* s = mac_slot(t, c, r);
  if (s == nullptr) return;
  s->mac->update(c.data.data() + key_header, c.data.size() - key_header);
}

void mac_final(token& t, const command& c, response& r) {
  sym::key_slot* s = mac_slot(t, c, r);
  if (s == nullptr) return;
  if (c.data.size() != key_header) return r.fail(sw::wrong_length);
  std::optional<bytes> mac = s->mac->final();
  s->mac.reset();
  if (!mac) return r.fail(sw::wrong_length);  // unpadded data that is not whole blocks
  r.data = std::move(*mac);
}

}  // namespace

void register_mac_commands(dispatcher& d) {
  d.add(0x80, 0xBC, mac_init);    // "MacInit"
  d.add(0x80, 0xC0, mac_update);  // "MacUpdate"
  d.add(0x80, 0xC2, mac_final);   // "MacFinal"
}

}  // namespace vtoken
