// Session-key commands: key slots generated, set from a plain key or from a
// file of the application, and destroyed one by one or all at once.
//
// Keys live in a container of an open application; making one needs no
// login, reading it from a file needs the file's read right, unwrapping one
// with a key pair of the container needs the user logged in. The token keeps
// SM4 keys (ECB, CBC, CFB, OFB and MAC mode); other algorithms are refused.
#include <openssl/crypto.h>

#include <algorithm>

#include "vtoken/app_model.h"
#include "vtoken/asym.h"
#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/files.h"
#include "vtoken/key_store.h"
#include "vtoken/key_wire.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t key_field = 32;
// No key pair in the slot the import names (as the key family answers).
constexpr uint16_t sw_no_key_pair = 0x6A95;
constexpr size_t slot_header = 8;  // app ID, container ID, algorithm

// The container of the first four data bytes, with the algorithm after
// them checked; answers for them when they do not work.
bool container_and_alg(token& t, const command& c, response& r, uint32_t* alg) {
  uint16_t app_id = get_be16(&c.data[0]);
  uint16_t container_id = get_be16(&c.data[2]);
  if (apps::find_open(t, app_id) == nullptr) {
    r.fail(app_sw::app_not_found);
    return false;
  }
  if (apps::find_container(t, app_id, container_id) == nullptr) {
    r.fail(app_sw::object_not_found);
    return false;
  }
  *alg = get_be32(&c.data[4]);
  if (!sym::supported_algorithm(*alg)) {
    r.fail(sw::wrong_data);
    return false;
  }
  return true;
}

void reply_slot(token& t, const command& c, response& r, uint32_t alg, bytes key) {
  sym::key_slot* s = sym::add_slot(t, get_be16(&c.data[0]), get_be16(&c.data[2]), alg, std::move(key));
  if (s == nullptr) return r.fail(sym::sym_sw::no_room);
  r.data.resize(2);
  put_be16(r.data.data(), s->key_id);
}

void generate_session_key(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != slot_header) return r.fail(sw::wrong_length);
  uint32_t alg = 0;
  if (!container_and_alg(t, c, r, &alg)) return;
  reply_slot(t, c, r, alg, random_bytes(sym::sm4_key_length));
}

// P1 0: the key in a 32-byte field. P1 1: the key at an offset (the 16-bit
// parameter) of a file of the application.
void set_session_key(token& t, const command& c, response& r) {
  if (c.p2 != 0 || c.p1 > 1) return r.fail(sw::wrong_p1p2);
  if (c.p1 == 0) {
    if (c.data.size() != slot_header + key_field) return r.fail(sw::wrong_length);
    uint32_t alg = 0;
    if (!container_and_alg(t, c, r, &alg)) return;
    const uint8_t* k = &c.data[slot_header];
    return reply_slot(t, c, r, alg, bytes(k, k + sym::sm4_key_length));
  }
  if (c.data.size() < slot_header + 4) return r.fail(sw::wrong_length);
  size_t offset = get_be16(&c.data[slot_header]);
  size_t name_length = get_be16(&c.data[slot_header + 2]);
  if (name_length == 0 || name_length > files::max_name || c.data.size() != slot_header + 4 + name_length)
    return r.fail(sw::wrong_length);
  uint32_t alg = 0;
  if (!container_and_alg(t, c, r, &alg)) return;
  uint16_t app_id = get_be16(&c.data[0]);
  application_record* a = apps::find_open(t, app_id);
  const uint8_t* n = &c.data[slot_header + 4];
  file_record* f = files::find(*a, std::string(n, n + name_length));
  if (f == nullptr) return r.fail(files::sw_file_not_found);
  if (!apps::rights_satisfied(t, app_id, f->read_rights)) return r.fail(sw::security_not_satisfied);
  if (offset + sym::sm4_key_length > f->data.size()) return r.fail(sw::wrong_data);
  const uint8_t* k = f->data.data() + offset;
  reply_slot(t, c, r, alg, bytes(k, k + sym::sm4_key_length));
}

// App ID, container ID, algorithm, wrapped length (4), wrapped key: the key
// enciphered to a public key of the container (RSA PKCS#1 v1.5, or SM2 in
// the token's encoding). P1 0: the exchange key pair unwraps it; 1: the
// signature key pair.
void import_session_key(token& t, const command& c, response& r) {
  if (c.p2 != 0 || c.p1 > 1) return r.fail(sw::wrong_p1p2);
  if (c.data.size() < slot_header + 4) return r.fail(sw::wrong_length);
  size_t length = get_be32(&c.data[slot_header]);
  if (length == 0 || c.data.size() - slot_header - 4 != length) return r.fail(sw::wrong_length);
  uint32_t alg = 0;
  if (!container_and_alg(t, c, r, &alg)) return;
  uint16_t app_id = get_be16(&c.data[0]);
  if (!apps::security(t, app_id).user) return r.fail(sw::security_not_satisfied);
  const container_record* k = apps::find_container(t, app_id, get_be16(&c.data[2]));
  auto pair = key_store::load(*k, c.p1 == 1);
  if (!pair) return r.fail(sw_no_key_pair);
  const uint8_t* wrapped = &c.data[slot_header + 4];
  std::optional<bytes> key;
  if (pair->kind == key_store::kind_rsa) {
    key = asym::rsa_decrypt(pair->rsa, wrapped, length);
  } else if (length >= 4 && get_be32(wrapped) == 256) {  // an SM2 cipher names 256 bits here
    if (auto cipher = wire::read_cipher(wrapped, length)) key = asym::sm2_decrypt(pair->sm2, *cipher);
  }
  if (!key || key->size() != sym::sm4_key_length) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return r.fail(sw::wrong_data);
  }
  reply_slot(t, c, r, alg, std::move(*key));
}

// App 0xFFFF, container 0xFFFF, key 0: every slot of the token.
void destroy_session_key(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 6) return r.fail(sw::wrong_length);
  uint16_t app_id = get_be16(&c.data[0]);
  uint16_t container_id = get_be16(&c.data[2]);
  uint16_t key_id = get_be16(&c.data[4]);
  if (app_id == 0xFFFF && container_id == 0xFFFF && key_id == 0) return sym::destroy_all(t);
  // An agreement handle names no slot: closing it frees nothing.
  if (key_id == sym::agreement_id_low) return;
  if (!sym::destroy(t, app_id, container_id, key_id)) r.fail(sym::sym_sw::key_not_found);
}

}  // namespace

void register_session_commands(dispatcher& d) {
  d.add_state(sym::tag, [] { return std::make_unique<sym::slot_state>(); });
  d.add(0xC0, 0x10, generate_session_key);  // "SetSessionKey" (generate)
  d.add(0xC0, 0x12, set_session_key);       // "SetSessionKey" (plain key), "SetSessionKeyFromFile"
  d.add(0x80, 0xA0, import_session_key);    // "ImportSessionKey"
  d.add(0x80, 0xC4, destroy_session_key);   // "DestroySessionKey"
}

}  // namespace vtoken
