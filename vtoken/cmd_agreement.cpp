// SM2 key agreement and the export of session keys under a public key the
// host sends.
//
// Agreement (GB/T 32918.3, vtoken/sm2_kx.h): the sponsor's first step makes
// a temporary key pair and keeps it with the sponsor's ID and the algorithm
// in the container ("AGRE" section, memory only; a new first step replaces
// the pending one) under a 32-bit agreement ID; the responder's single step
// and the sponsor's second step derive a 16-byte key that becomes a session
// key slot of the container. A container's static key is its SM2 exchange
// key pair, or its SM2 signature key pair when it has no exchange key pair.
// The pending state is used once: the sponsor's second step ends it.
//
// Export: a new key (generated like "SetSessionKey") or an existing slot's
// key, enciphered with an RSA public key (PKCS#1 v1.5) or an SM2 public key
// (the token's cipher layout). Export needs no login; agreement uses private
// keys and needs the user logged in (0x6982).
//
// Status words: 0x6700 lengths, 0x6A80 a public key that is not a key or
// an algorithm the token does not keep, 0x6A86 P1/P2, 0x6A88/0x6A8B
// application/container, 0x6A8C no such key slot or pending agreement,
// 0x6A95 no SM2 key pair for an agreement, 0x6A84 no free slot.
#include <openssl/crypto.h>

#include <map>
#include <utility>
#include <vector>

#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/key_store.h"
#include "vtoken/key_wire.h"
#include "vtoken/sm2_kx.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr const char* agreement_tag = "AGRE";
constexpr uint16_t sw_no_key_pair = 0x6A95;
constexpr size_t agreed_key_length = sym::sm4_key_length;
// Agreement IDs never share their low 16 bits with a key slot (1 to 8), so
// a host that destroys "the key" of an agreement handle touches no slot.
constexpr uint32_t agreement_id_tag = sym::agreement_id_low;
constexpr size_t max_id_length = 1024;

struct pending_agreement {
  uint32_t id = 0;
  uint32_t alg = 0;
  asym::sm2_private temp;
  bytes own_id;
  ~pending_agreement() { temp.wipe(); }
};

struct agreement_state : family_state {
  std::map<std::pair<uint16_t, uint16_t>, pending_agreement> pending;
  uint32_t next = 1;
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader&, uint16_t) override {}
};

agreement_state& agreements(token& t) { return t.state<agreement_state>(agreement_tag); }

// Reads a length-prefixed ID (4-byte length, then the bytes) at *at.
std::optional<bytes> read_id(const bytes& d, size_t* at) {
  if (d.size() - *at < 4) return std::nullopt;
  size_t n = get_be32(d.data() + *at);
  *at += 4;
  if (n > max_id_length || d.size() - *at < n) return std::nullopt;
  bytes id(d.begin() + static_cast<long>(*at), d.begin() + static_cast<long>(*at + n));
  *at += n;
  return id;
}

// The container's static SM2 key pair for agreements.
std::optional<key_store::stored_key> static_key(const container_record& c) {
  for (bool sign : {false, true}) {
    auto k = key_store::load(c, sign);
    if (k && k->kind == key_store::kind_sm2) return k;
  }
  return std::nullopt;
}

bytes z_of(const asym::sm2_public& k, const bytes& id) {
  auto z = kx::sm2_z(k.x.data(), k.y.data(), id.data(), id.size());
  if (!z) throw crypto_error("Z of a checked key");
  return *z;
}

void append(bytes& out, const bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// Reply of the agreement steps that make a temporary key: 00 00 01 00, x, y
// (the 4-byte ID follows).
void reply_temp(response& r, const asym::sm2_private& temp) {
  r.data.clear();
  append_be32(r.data, 256);
  append(r.data, temp.x);
  append(r.data, temp.y);
}

bool p1_flag_ok(const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) {
    r.fail(sw::wrong_p1p2);
    return false;
  }
  return true;
}

// App ID, container ID, algorithm (4), ID length (4), ID.
void generate_agreement_data(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  auto tg = wire::container_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() < 8) return r.fail(sw::wrong_length);
  size_t at = 8;
  auto id = read_id(c.data, &at);
  if (!id || at != c.data.size()) return r.fail(sw::wrong_length);
  uint32_t alg = get_be32(c.data.data() + 4);
  if (!sym::supported_algorithm(alg)) return r.fail(sw::wrong_data);
  if (!static_key(*tg->c)) return r.fail(sw_no_key_pair);
  agreement_state& st = agreements(t);
  pending_agreement& p = st.pending[{tg->app, get_be16(c.data.data() + 2)}];
  p.temp.wipe();
  p.temp = asym::sm2_generate();
  p.id = (st.next++ << 16) | agreement_id_tag;
  p.alg = alg;
  p.own_id = std::move(*id);
  reply_temp(r, p.temp);
  append_be32(r.data, p.id);
}

// Puts an agreed key into a slot and answers its ID in 4 bytes (after what
// the reply already holds).
void reply_agreed(token& t, const command& c, response& r, uint32_t alg, bytes key) {
  sym::key_slot* s =
      sym::add_slot(t, get_be16(c.data.data()), get_be16(c.data.data() + 2), alg, std::move(key));
  if (s == nullptr) return r.fail(sym::sym_sw::no_room);
  append_be32(r.data, s->key_id);
}

// The data of the two steps that take a peer's keys: 8 bytes (IDs and the
// algorithm or agreement ID), the peer's public key and temporary public
// key (68 bytes each), then `id_count` length-prefixed IDs and nothing more.
struct peer_data {
  asym::sm2_public key, temp;
  std::vector<bytes> ids;
};
std::optional<peer_data> read_peer_data(const bytes& d, size_t id_count, response& r) {
  constexpr size_t keys_at = 8, ids_at = keys_at + 2 * wire::sm2_public_size;
  if (d.size() < ids_at) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  peer_data p;
  size_t at = ids_at;
  for (size_t i = 0; i < id_count; ++i) {
    auto id = read_id(d, &at);
    if (!id) break;
    p.ids.push_back(std::move(*id));
  }
  if (p.ids.size() != id_count || at != d.size()) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  auto key = wire::read_sm2_public(d.data() + keys_at);
  auto temp = wire::read_sm2_public(d.data() + keys_at + wire::sm2_public_size);
  if (!key || !temp) {
    r.fail(sw::wrong_data);
    return std::nullopt;
  }
  p.key = std::move(*key);
  p.temp = std::move(*temp);
  return p;
}

// App ID, container ID, algorithm (4), sponsor's public key (68), sponsor's
// temporary public key (68), sponsor ID (length-prefixed), own ID
// (length-prefixed).
void generate_agreement_data_and_key(token& t, const command& c, response& r) {
  if (!p1_flag_ok(c, r)) return;
  auto tg = wire::container_of(t, c, r, true);
  if (!tg) return;
  auto peer = read_peer_data(c.data, 2, r);
  if (!peer) return;
  uint32_t alg = get_be32(c.data.data() + 4);
  if (!sym::supported_algorithm(alg)) return r.fail(sw::wrong_data);
  const bytes& sponsor_id = peer->ids[0];
  const bytes& own_id = peer->ids[1];
  auto own = static_key(*tg->c);
  if (!own) return r.fail(sw_no_key_pair);

  asym::sm2_private temp = asym::sm2_generate();
  auto key = kx::agreed_key(own->sm2, temp, peer->key, peer->temp, z_of(peer->key, sponsor_id),
                            z_of(own->sm2.pub(), own_id), agreed_key_length);
  if (!key) {
    temp.wipe();
    return r.fail(sw::wrong_data);
  }
  reply_temp(r, temp);
  temp.wipe();
  reply_agreed(t, c, r, alg, std::move(*key));
}

// App ID, container ID, agreement ID (4), responder's public key (68),
// responder's temporary public key (68), responder ID (length-prefixed).
void generate_key(token& t, const command& c, response& r) {
  if (!p1_flag_ok(c, r)) return;
  auto tg = wire::container_of(t, c, r, true);
  if (!tg) return;
  const bytes& d = c.data;
  auto peer = read_peer_data(d, 1, r);
  if (!peer) return;
  agreement_state& st = agreements(t);
  auto it = st.pending.find({tg->app, get_be16(d.data() + 2)});
  if (it == st.pending.end() || it->second.id != get_be32(d.data() + 4))
    return r.fail(sym::sym_sw::key_not_found);
  auto own = static_key(*tg->c);
  if (!own) return r.fail(sw_no_key_pair);
  const pending_agreement& p = it->second;
  auto key = kx::agreed_key(own->sm2, p.temp, peer->key, peer->temp, z_of(own->sm2.pub(), p.own_id),
                            z_of(peer->key, peer->ids[0]), agreed_key_length);
  if (!key) return r.fail(sw::wrong_data);
  uint32_t alg = p.alg;
  st.pending.erase(it);
  r.data.clear();
  reply_agreed(t, c, r, alg, std::move(*key));
}

// --- Session-key export ------------------------------------------------------

// A container named by the first four bytes, for the exports (no login).
bool export_container(token& t, const command& c, response& r) {
  if (c.p1p2() != 0 && !(c.ins == 0x80 && c.p1 == 1 && c.p2 == 0)) {
    r.fail(sw::wrong_p1p2);
    return false;
  }
  return wire::container_of(t, c, r, false).has_value();
}

std::optional<bytes> rsa_wrap(const uint8_t* p, size_t n, const bytes& key, response& r) {
  size_t used = 0;
  auto pub = wire::read_rsa_public(p, n, &used);
  if (!pub || used != n) {
    r.fail(pub ? sw::wrong_length : sw::wrong_data);
    return std::nullopt;
  }
  auto w = asym::rsa_encrypt(*pub, key.data(), key.size());
  if (!w) r.fail(sw::wrong_data);
  return w;
}

std::optional<bytes> sm2_wrap(const uint8_t* p, const bytes& key, response& r) {
  auto pub = wire::read_sm2_public(p);
  if (!pub) {
    r.fail(sw::wrong_data);
    return std::nullopt;
  }
  auto ct = asym::sm2_encrypt(*pub, key.data(), key.size());
  if (!ct) {
    r.fail(sw::wrong_data);
    return std::nullopt;
  }
  return wire::write_cipher(*ct);
}

// A new slot with a generated key: the reply is its ID (2) and the wrapped
// key, or the wrapped key and its ID.
void new_exported_slot(token& t, const command& c, response& r, uint32_t alg, bytes key,
                       bytes wrapped, bool id_first) {
  sym::key_slot* s =
      sym::add_slot(t, get_be16(c.data.data()), get_be16(c.data.data() + 2), alg, std::move(key));
  if (s == nullptr) return r.fail(sym::sym_sw::no_room);
  bytes id(2);
  put_be16(id.data(), s->key_id);
  r.data = id_first ? id : wrapped;
  append(r.data, id_first ? wrapped : id);
}

// App ID, container ID, algorithm (4), RSA public key: key ID (2), wrapped key.
void rsa_export_session_key(token& t, const command& c, response& r) {
  if (!export_container(t, c, r)) return;
  if (c.data.size() < 8) return r.fail(sw::wrong_length);
  uint32_t alg = get_be32(c.data.data() + 4);
  if (!sym::supported_algorithm(alg)) return r.fail(sw::wrong_data);
  bytes key = random_bytes(sym::sm4_key_length);
  auto w = rsa_wrap(c.data.data() + 8, c.data.size() - 8, key, r);
  if (!w) return OPENSSL_cleanse(key.data(), key.size());
  new_exported_slot(t, c, r, alg, std::move(key), std::move(*w), true);
}

// App ID, container ID, key ID (2), RSA public key: the wrapped key.
void rsa_export_session_key_ex(token& t, const command& c, response& r) {
  if (!export_container(t, c, r)) return;
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return;
  auto w = rsa_wrap(c.data.data() + sym::key_header, c.data.size() - sym::key_header, s->key, r);
  if (w) r.data = std::move(*w);
}

// App ID, container ID, SM2 public key (68), algorithm (4): the cipher, key ID (2).
void ecc_export_session_key(token& t, const command& c, response& r) {
  if (!export_container(t, c, r)) return;
  if (c.data.size() != 4 + wire::sm2_public_size + 4) return r.fail(sw::wrong_length);
  uint32_t alg = get_be32(c.data.data() + 4 + wire::sm2_public_size);
  if (!sym::supported_algorithm(alg)) return r.fail(sw::wrong_data);
  bytes key = random_bytes(sym::sm4_key_length);
  auto w = sm2_wrap(c.data.data() + 4, key, r);
  if (!w) return OPENSSL_cleanse(key.data(), key.size());
  new_exported_slot(t, c, r, alg, std::move(key), std::move(*w), false);
}

// App ID, container ID, key ID (2), SM2 public key (68): the cipher. P1 0
// and 1 do the same here.
void ecc_export_session_key_ex(token& t, const command& c, response& r) {
  if (!export_container(t, c, r)) return;
  if (c.data.size() != sym::key_header + wire::sm2_public_size) return r.fail(sw::wrong_length);
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return;
  auto w = sm2_wrap(c.data.data() + sym::key_header, s->key, r);
  if (w) r.data = std::move(*w);
}

}  // namespace

void register_agreement_commands(dispatcher& d) {
  d.add_state(agreement_tag, [] { return std::make_unique<agreement_state>(); });
  d.add(0x80, 0x5A, rsa_export_session_key);           // "RSAExportSessionKey"
  d.add(0x80, 0x5C, rsa_export_session_key_ex);        // "RSAExportSessionKeyEx"
  d.add(0x80, 0x78, ecc_export_session_key);           // "ECCExportSessionKey"
  d.add(0x80, 0x80, ecc_export_session_key_ex);        // "ECCExportSessionKeyEx"
  d.add(0x80, 0x82, generate_agreement_data);          // "GenerateAgreementDataWithECC"
  d.add(0x80, 0x84, generate_agreement_data_and_key);  // "GenerateAgreementDataAndKeyWithECC"
  d.add(0x80, 0x86, generate_key);                     // "GenerateKeyWithECC"
}

}  // namespace vtoken
