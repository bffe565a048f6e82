// External keys: key pairs in the token's working memory ("EXTK" section,
// memory only, never written to the store; shared by all connections, the
// next load or generation replaces the pair), raw RSA and SM2 operations
// with them, public-key operations with a key the host sends, and the
// imports of a host's key pair into a container: an SM2 pair in plain, an
// RSA pair enciphered under a session key wrapped with the container's
// signature key.
//
// Working-memory keys need no login (the host holds them anyway); the
// container imports need the user logged in (0x6982).
//
// Status words: 0x6700 lengths, 0x6A80 data that do not form a key, an
// input or a ciphertext, 0x6A86 P1/P2, 0x6985 no working-memory key of the
// kind the operation needs, 0x6A95 no signature key pair to unwrap with,
// 0x6A81 a symmetric algorithm the import does not know.
#include <openssl/crypto.h>

#include <optional>

#include "vtoken/dispatcher.h"
#include "vtoken/key_store.h"
#include "vtoken/key_wire.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr const char* ext_tag = "EXTK";
constexpr uint8_t kind_rsa = 1, kind_sm2 = 2;  // P1 of the working-memory commands
constexpr size_t number_field = 256;           // Modulus and PrivateExponent fields
constexpr size_t half_field = 128;             // primes, CRT exponents, coefficient
constexpr size_t sm2_field = 64;
constexpr size_t sm2_ram_key = 200;
constexpr uint16_t sw_no_key_pair = 0x6A95;

struct ext_state : family_state {
  std::optional<asym::rsa_private> rsa;
  std::optional<asym::sm2_private> sm2;
  ~ext_state() override { clear_rsa(), clear_sm2(); }
  void clear_rsa() {
    if (rsa) rsa->wipe();
    rsa.reset();
  }
  void clear_sm2() {
    if (sm2) sm2->wipe();
    sm2.reset();
  }
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader&, uint16_t) override {}
};

ext_state& ext(token& t) { return t.state<ext_state>(ext_tag); }

// A number right-aligned in a zero-filled field.
void put_field(bytes& out, const bytes& v, size_t field) {
  out.insert(out.end(), field - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
}

// "GenExtRSAKeyPair" / "GenExtSM2KeyPair" (P2 1): the private part.
void gen_ext_key_pair(token& t, const command& c, response& r) {
  if (c.p2 != 1 || (c.p1 != kind_rsa && c.p1 != kind_sm2)) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 2) return r.fail(sw::wrong_length);
  uint32_t bits = get_be16(c.data.data());
  ext_state& st = ext(t);
  if (c.p1 == kind_sm2) {
    if (bits != 256) return r.fail(sw::wrong_data);
    st.clear_sm2();
    st.sm2 = asym::sm2_generate();
    put_field(r.data, st.sm2->d, sm2_field);
    return;
  }
  if (!asym::rsa_bits_supported(bits)) return r.fail(sw::wrong_data);
  st.clear_rsa();
  st.rsa = asym::rsa_generate(bits);
  const asym::rsa_private& k = *st.rsa;
  put_field(r.data, k.d, number_field);
  for (const bytes* v : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) put_field(r.data, *v, half_field);
}

// "ExportExtRSAPubKey": the blob's public part (AlgID slot, bit length
// big-endian, Modulus, PublicExponent). "ExportExtSM2PubKey": 8 bytes
// (bit length twice), X, Y in 64-byte fields.
void export_ext_public(token& t, const command& c, response& r) {
  if (c.p2 != 0 || (c.p1 != kind_rsa && c.p1 != kind_sm2)) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  ext_state& st = ext(t);
  if (c.p1 == kind_sm2) {
    if (!st.sm2) return r.fail(sw::conditions_not_satisfied);
    append_be32(r.data, 256);
    append_be32(r.data, 256);
    put_field(r.data, st.sm2->x, sm2_field);
    put_field(r.data, st.sm2->y, sm2_field);
    return;
  }
  if (!st.rsa) return r.fail(sw::conditions_not_satisfied);
  append_be32(r.data, 0x00010000);
  append_be32(r.data, st.rsa->bits);
  put_field(r.data, st.rsa->n, number_field);
  r.data.insert(r.data.end(), st.rsa->e.begin(), st.rsa->e.end());
}

// "ImportExtRsaKeyPairToRam" (both pieces together: the RSAPRIVATEKEYBLOB)
// and "ImportExtECCKeyPairToRam" (00 01 02 00, BitLen, 128 zero bytes, the
// private key in a 64-byte field).
void import_ext_to_ram(token& t, const command& c, response& r) {
  if (c.p2 != 0 || (c.p1 != kind_rsa && c.p1 != kind_sm2)) return r.fail(sw::wrong_p1p2);
  ext_state& st = ext(t);
  const uint8_t* d = c.data.data();
  if (c.p1 == kind_rsa) {
    if (c.data.size() != wire::rsa_blob_size) return r.fail(sw::wrong_length);
    auto k = wire::read_rsa_blob(d);
    if (!k) return r.fail(sw::wrong_data);
    st.clear_rsa();
    st.rsa = std::move(*k);
    k->wipe();
    return;
  }
  if (c.data.size() != sm2_ram_key) return r.fail(sw::wrong_length);
  bool zeros = true;
  for (size_t i = 8; i < 136 + 32; ++i) zeros = zeros && d[i] == 0;
  if (get_be32(d) != 0x00010200 || get_le32(d + 4) != 256 || !zeros) return r.fail(sw::wrong_data);
  auto k = asym::sm2_from_private(d + 136 + 32);
  if (!k) return r.fail(sw::wrong_data);
  st.clear_sm2();
  st.sm2 = std::move(*k);
  k->wipe();
}

// "RSAOperation": the raw private operation with the working-memory key.
void rsa_operation(token& t, const command& c, response& r) {
  if (c.p1 != kind_rsa || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  ext_state& st = ext(t);
  if (!st.rsa) return r.fail(sw::conditions_not_satisfied);
  auto out = asym::rsa_raw_private(*st.rsa, c.data.data(), c.data.size());
  if (!out) return r.fail(sw::wrong_data);
  r.data = std::move(*out);
}

// "ECCOperation": P1 0 signs a 32-byte digest (00 00 01 00, r, s); P1 1
// decrypts (length of the cipher (4), the token's cipher layout).
void ecc_operation(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  ext_state& st = ext(t);
  if (!st.sm2) return r.fail(sw::conditions_not_satisfied);
  const bytes& d = c.data;
  if (c.p1 == 0) {
    if (d.size() != asym::sm2_bytes) return r.fail(sw::wrong_length);
    asym::sm2_signature sig = asym::sm2_sign_digest(*st.sm2, d.data());
    append_be32(r.data, 256);
    r.data.insert(r.data.end(), sig.r.begin(), sig.r.end());
    r.data.insert(r.data.end(), sig.s.begin(), sig.s.end());
    return;
  }
  if (d.size() < 4 || get_be32(d.data()) != d.size() - 4) return r.fail(sw::wrong_length);
  auto ct = wire::read_cipher(d.data() + 4, d.size() - 4);
  if (!ct) return r.fail(sw::wrong_data);
  auto plain = asym::sm2_decrypt(*st.sm2, *ct);
  if (!plain) return r.fail(sw::wrong_data);
  r.data = std::move(*plain);
}

// "ExRSAPubKeyOperation" (P1 0, raw) and "ExRSAPubKeyEncrypt" (P1 1,
// PKCS#1 v1.5): public key, input length (4), input.
void ex_rsa_public(token&, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  const bytes& d = c.data;
  size_t at = 0;
  auto k = wire::read_rsa_public(d.data(), d.size(), &at);
  if (!k) return r.fail(sw::wrong_data);
  if (d.size() - at < 4 || get_be32(d.data() + at) != d.size() - at - 4)
    return r.fail(sw::wrong_length);
  const uint8_t* in = d.data() + at + 4;
  size_t n = d.size() - at - 4;
  std::optional<bytes> out;
  if (c.p1 == 0) {
    out = asym::rsa_raw_public(*k, in, n);
  } else {
    if (n == 0 || n + 11 > k->n.size()) return r.fail(sw::wrong_length);
    out = asym::rsa_encrypt(*k, in, n);
  }
  if (!out) return r.fail(sw::wrong_data);
  r.data = std::move(*out);
}

// "ImportExtECCKeyPair" (P1 usage byte): app ID, container ID, the
// ECCPUBLICKEYBLOB as the host stores it (BitLen little-endian, X, Y in
// 64-byte fields), the private key in a 64-byte field. The private key must
// belong to the public key.
void import_ext_ecc_key_pair(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  auto tg = wire::container_of(t, c, r, true);
  if (!tg) return;
  constexpr size_t pub_size = 132;
  if (c.data.size() != 4 + pub_size + sm2_field) return r.fail(sw::wrong_length);
  const uint8_t* pub = c.data.data() + 4;
  const uint8_t* pri = pub + pub_size;
  bool zeros = true;
  for (size_t i = 0; i < 32; ++i)
    zeros = zeros && pub[4 + i] == 0 && pub[68 + i] == 0 && pri[i] == 0;
  if (get_le32(pub) != 256 || !zeros) return r.fail(sw::wrong_data);
  auto k = asym::sm2_from_private(pri + 32);
  if (!k || k->x != bytes(pub + 36, pub + 68) || k->y != bytes(pub + 100, pub + 132)) {
    if (k) k->wipe();
    return r.fail(sw::wrong_data);
  }
  key_store::stored_key sk;
  sk.kind = key_store::kind_sm2;
  sk.sm2 = std::move(*k);
  k->wipe();
  if (!key_store::put(*tg->c, c.p1 == 1, sk)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
}

// "ImportRSAKeyPair" (chained): app ID, container ID, symmetric algorithm
// (4), wrapped-key length (4), the wrapped key (the session key under the
// container's RSA signature public key, PKCS#1 v1.5), four zero bytes, the
// length (4) and the RSAPRIVATEKEYBLOB enciphered with the session key in
// SM4-ECB or SM4-CBC with a zero IV (whole blocks; what follows the 1164
// blob bytes is padding). The pair becomes the exchange key pair.
void import_rsa_key_pair(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  auto tg = wire::container_of(t, c, r, true);
  if (!tg) return;
  const bytes& d = c.data;
  if (d.size() < 12) return r.fail(sw::wrong_length);
  uint32_t alg = get_be32(d.data() + 4);
  size_t wrapped_length = get_be32(d.data() + 8);
  if (wrapped_length > d.size() - 12 || d.size() - 12 - wrapped_length < 8)
    return r.fail(sw::wrong_length);
  const uint8_t* wrapped = d.data() + 12;
  const uint8_t* tail = wrapped + wrapped_length;
  size_t enc_length = get_be32(tail + 4);
  if (get_be32(tail) != 0 || enc_length != d.size() - 20 - wrapped_length)
    return r.fail(sw::wrong_length);
  if (enc_length < wire::rsa_blob_size || enc_length % sym::block != 0)
    return r.fail(sw::wrong_length);
  auto m = sym::sm4_mode_of(alg);
  if (!m || (*m != sym::mode::ecb && *m != sym::mode::cbc))
    return r.fail(sw::function_not_supported);
  auto wrap = key_store::load(*tg->c, true);
  if (!wrap || wrap->kind != key_store::kind_rsa) return r.fail(sw_no_key_pair);
  auto session_key = asym::rsa_decrypt(wrap->rsa, wrapped, wrapped_length);
  if (!session_key || session_key->size() != sym::sm4_key_length) {
    if (session_key) OPENSSL_cleanse(session_key->data(), session_key->size());
    return r.fail(sw::wrong_data);
  }
  bytes plain;
  {
    sym::cipher dec(*m, false, *session_key, bytes(sym::block, 0));
    plain = dec.update(tail + 8, enc_length);
  }
  OPENSSL_cleanse(session_key->data(), session_key->size());
  auto key = wire::read_rsa_blob(plain.data());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!key) return r.fail(sw::wrong_data);
  key_store::stored_key sk;
  sk.kind = key_store::kind_rsa;
  sk.rsa = std::move(*key);
  key->wipe();
  if (!key_store::put(*tg->c, false, sk)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
}

}  // namespace

void register_ext_commands(dispatcher& d) {
  d.add_state(ext_tag, [] { return std::make_unique<ext_state>(); });
  d.add(0xC0, 0x80, gen_ext_key_pair);         // "GenExtRSAKeyPair", "GenExtSM2KeyPair"
  d.add(0xC0, 0x82, export_ext_public);        // "ExportExtRSAPubKey", "ExportExtSM2PubKey"
  d.add(0xC0, 0x84, import_ext_to_ram);        // "ImportExt...KeyPairToRam" (RSA chained)
  d.add(0xC0, 0x86, rsa_operation);            // "RSAOperation"
  d.add(0xC0, 0x88, ecc_operation);            // "ECCOperation"
  d.add(0x80, 0x60, ex_rsa_public);            // "ExRSAPubKeyOperation", "ExRSAPubKeyEncrypt"
  d.add(0xC0, 0x2C, import_ext_ecc_key_pair);  // "ImportExtECCKeyPair"
  d.add(0x80, 0x56, import_rsa_key_pair);      // "ImportRSAKeyPair" (chained)
}

}  // namespace vtoken
