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

using sym::key_header;

void mac_init(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return;
  std::optional<sym::block_params> p = sym::read_params(c, r);
  if (!p) return;
  if (p->padding > 1 || (!p->iv.empty() && p->iv.size() != sym::block)) return r.fail(sw::wrong_data);
  s->mac = std::make_shared<sym::cbc_mac>(s->key, p->iv, p->padding == 1);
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
