// Key-pair commands: RSA and SM2 key pairs of a container (signature and
// exchange), generated or imported on the token, used for signing,
// verification, encryption and decryption, exported as public keys, deleted;
// verification and encryption with a public key the host sends.
//
// The key pairs live in the container's objects (vtoken/key_store.h).
// Private numbers never leave the token.
//
// Status words: 0x6A88 application not found or not open, 0x6A8B no such
// container, 0x6A95 no key pair (of the kind needed) in the slot, 0x6A96 no
// certificate to delete, 0x6982 no user logged in to the application, 0x6A80 data that do not form a valid key,
// ciphertext or input, 0x6A98 a signature that does not verify, 0x6985 a key
// pair of the other kind than the container holds, 0x6700 lengths that do
// not match, 0x6A86 a usage byte other than 0 or 1.
#include <openssl/crypto.h>

#include <optional>

#include "vtoken/app_model.h"
#include "vtoken/asym.h"
#include "vtoken/dispatcher.h"
#include "vtoken/key_store.h"
#include "vtoken/key_wire.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr uint16_t sw_key_not_found = 0x6A95;
constexpr uint16_t sw_verify_failed = 0x6A98;

using key_store::kind_rsa;
using key_store::kind_sm2;
using key_store::stored_key;
using wire::cipher_fixed;
using wire::container_of;
using wire::read_cipher;
using wire::read_sm2_public;
using wire::rsa_blob_size;
using wire::signature_input;
using wire::target;
using wire::write_cipher;

// Certificates of the container family, removed by "DeleteCertificate".
constexpr const char* sign_cert_object = "cert.sign";
constexpr const char* exch_cert_object = "cert.exch";

constexpr uint32_t sgd_sm2_3 = 0x00020400;
constexpr uint32_t sgd_sm4_ecb = 0x00000401;
constexpr size_t envelope_fixed = 217;
constexpr size_t envelope_cipher_max = 64;

// Wipes a byte string that held secrets when it goes out of scope.
struct wipe_on_exit {
  bytes& b;
  ~wipe_on_exit() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// --- Request parsing ------------------------------------------------------------

// The usage byte: 1 the signature key pair, 0 the exchange key pair.
std::optional<bool> usage(uint8_t v, response& r) {
  if (v > 1) {
    r.fail(sw::wrong_p1p2);
    return std::nullopt;
  }
  return v == 1;
}

// The usage byte in P1 (P2 zero), then the container: the checks of the
// commands that work on one key-pair slot, in this order.
std::optional<target> slot_of(token& t, const command& c, response& r, bool needs_login) {
  auto sign = usage(c.p1, r);
  if (!sign) return std::nullopt;
  if (c.p2 != 0) {
    r.fail(sw::wrong_p1p2);
    return std::nullopt;
  }
  auto tg = container_of(t, c, r, needs_login);
  if (tg) tg->sign = *sign;
  return tg;
}

// The key pair of a slot, of the given kind.
std::optional<stored_key> key_of(const container_record& c, bool sign, uint8_t kind, response& r) {
  auto k = key_store::load(c, sign);
  if (!k || k->kind != kind) {
    r.fail(sw_key_not_found);
    return std::nullopt;
  }
  return k;
}

void reply_or(response& r, std::optional<bytes> out, uint16_t failure) {
  if (!out) return r.fail(failure);
  r.data = std::move(*out);
}

// --- RSA ------------------------------------------------------------------------

bytes rsa_public_reply(const asym::rsa_private& k) {
  bytes out = k.n;
  out.insert(out.end(), k.e.begin(), k.e.end());
  return out;
}

void generate_rsa(token& t, const command& c, response& r, bool sign) {
  auto tg = container_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 6) return r.fail(sw::wrong_length);
  uint32_t bits = get_be16(c.data.data() + 4);
  if (!asym::rsa_bits_supported(bits)) return r.fail(sw::wrong_data);
  stored_key k;
  k.kind = kind_rsa;
  k.rsa = asym::rsa_generate(bits);
  if (!key_store::put(*tg->c, sign, k)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
  r.data = rsa_public_reply(k.rsa);
}

void gen_rsa_key_pair(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  generate_rsa(t, c, r, true);
}

void gen_rsa_key_pair_ex(token& t, const command& c, response& r) {
  auto sign = usage(c.p1, r);
  if (!sign) return;
  if (c.p2 != 0) return r.fail(sw::wrong_p1p2);
  generate_rsa(t, c, r, *sign);
}

// A plain RSAPRIVATEKEYBLOB as the host laid it out: AlgID and BitLen in
// the host's (little-endian) order, numbers right-aligned in their fields.
void import_ext_rsa_key_pair(token& t, const command& c, response& r) {
  auto tg = slot_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 4 + rsa_blob_size) return r.fail(sw::wrong_length);
  auto key = wire::read_rsa_blob(c.data.data() + 4);
  if (!key) return r.fail(sw::wrong_data);
  stored_key k;
  k.kind = kind_rsa;
  k.rsa = std::move(*key);
  key->wipe();
  if (!key_store::put(*tg->c, tg->sign, k)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
}

void rsa_sign(token& t, const command& c, response& r, bool sign, uint8_t hash_code) {
  auto tg = container_of(t, c, r, true);
  if (!tg) return;
  auto k = key_of(*tg->c, sign, kind_rsa, r);
  if (!k) return;
  auto input = signature_input(hash_code, c.data.data() + 4, c.data.size() - 4, r);
  if (!input) return;
  if (input->empty() || input->size() + 11 > k->rsa.n.size()) return r.fail(sw::wrong_length);
  reply_or(r, asym::rsa_sign(k->rsa, input->data(), input->size()), sw::wrong_data);
}

void rsa_sign_data(token& t, const command& c, response& r) {
  if (c.p1 != 0x02 || c.p2 != 0x80) return r.fail(sw::wrong_p1p2);
  rsa_sign(t, c, r, true, 0);
}

void rsa_sign_ex(token& t, const command& c, response& r) {
  auto sign = usage(c.p1, r);
  if (!sign) return;
  rsa_sign(t, c, r, *sign, c.p2);
}

void rsa_verify(token&, const command& c, response& r) {
  // P2 0x80: the bytes are verified as given; a hash code (the form of the
  // external-key verification): a digest that is wrapped in its DigestInfo.
  if (c.p1 != 0x02) return r.fail(sw::wrong_p1p2);
  uint8_t hash_code = c.p2 == 0x80 ? 0 : c.p2;
  size_t at = 0;
  auto k = wire::read_rsa_public(c.data.data(), c.data.size(), &at);
  if (!k) return r.fail(sw::wrong_data);
  const bytes& d = c.data;
  if (d.size() < at + 4) return r.fail(sw::wrong_length);
  size_t n = get_be32(d.data() + at);
  at += 4;
  if (d.size() - at < n + 2) return r.fail(sw::wrong_length);
  const uint8_t* data = d.data() + at;
  at += n;
  size_t sig_len = get_be16(d.data() + at);
  at += 2;
  if (d.size() - at != sig_len) return r.fail(sw::wrong_length);
  auto input = signature_input(hash_code, data, n, r);
  if (!input) return;
  if (!asym::rsa_verify(*k, input->data(), input->size(), d.data() + at, sig_len))
    return r.fail(sw_verify_failed);
}

void rsa_verify_ex(token& t, const command& c, response& r) {
  auto sign = usage(c.p1, r);
  if (!sign) return;
  auto tg = container_of(t, c, r, false);
  if (!tg) return;
  auto k = key_of(*tg->c, *sign, kind_rsa, r);
  if (!k) return;
  const bytes& d = c.data;
  if (d.size() < 8) return r.fail(sw::wrong_length);
  size_t n = get_be32(d.data() + 4);
  if (d.size() - 8 < n) return r.fail(sw::wrong_length);
  auto input = signature_input(c.p2, d.data() + 8, n, r);
  if (!input) return;
  const uint8_t* sig = d.data() + 8 + n;
  size_t sig_len = d.size() - 8 - n;
  if (!asym::rsa_verify(k->rsa.pub(), input->data(), input->size(), sig, sig_len))
    return r.fail(sw_verify_failed);
}

enum class rsa_op { raw_public, raw_private, encrypt, decrypt };

void rsa_operation(token& t, const command& c, response& r, rsa_op op) {
  bool private_key = op == rsa_op::raw_private || op == rsa_op::decrypt;
  auto tg = slot_of(t, c, r, private_key);
  if (!tg) return;
  auto k = key_of(*tg->c, tg->sign, kind_rsa, r);
  if (!k) return;
  const uint8_t* in = c.data.data() + 4;
  size_t n = c.data.size() - 4;
  switch (op) {
    case rsa_op::raw_public:
      return reply_or(r, asym::rsa_raw_public(k->rsa.pub(), in, n), sw::wrong_data);
    case rsa_op::raw_private:
      return reply_or(r, asym::rsa_raw_private(k->rsa, in, n), sw::wrong_data);
    case rsa_op::encrypt:
      if (n == 0 || n + 11 > k->rsa.n.size()) return r.fail(sw::wrong_length);
      return reply_or(r, asym::rsa_encrypt(k->rsa.pub(), in, n), sw::wrong_data);
    case rsa_op::decrypt:
      return reply_or(r, asym::rsa_decrypt(k->rsa, in, n), sw::wrong_data);
  }
}

void rsa_public_op(token& t, const command& c, response& r) {
  rsa_operation(t, c, r, rsa_op::raw_public);
}
void rsa_private_op(token& t, const command& c, response& r) {
  rsa_operation(t, c, r, rsa_op::raw_private);
}
void rsa_encrypt_op(token& t, const command& c, response& r) {
  rsa_operation(t, c, r, rsa_op::encrypt);
}
void rsa_decrypt_op(token& t, const command& c, response& r) {
  rsa_operation(t, c, r, rsa_op::decrypt);
}

// --- Both kinds -------------------------------------------------------------------

void delete_key_pair(token& t, const command& c, response& r) {
  auto tg = slot_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  if (!key_store::remove(*tg->c, tg->sign)) return r.fail(sw_key_not_found);
  apps::commit(t);
}

void delete_certificate(token& t, const command& c, response& r) {
  auto tg = slot_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  if (tg->c->objects.erase(tg->sign ? sign_cert_object : exch_cert_object) == 0)
    return r.fail(app_sw::cert_not_found);
  apps::commit(t);
}

// RSA: bit length (4 bytes), modulus, exponent. SM2: 00 00 01 00, x, y.
void export_public_key(token& t, const command& c, response& r) {
  auto tg = slot_of(t, c, r, false);
  if (!tg) return;
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  auto k = key_store::load(*tg->c, tg->sign);
  if (!k) return r.fail(sw_key_not_found);
  bytes out;
  if (k->kind == kind_rsa) {
    append_be32(out, k->rsa.bits);
    bytes pub = rsa_public_reply(k->rsa);
    out.insert(out.end(), pub.begin(), pub.end());
  } else {
    append_be32(out, 256);
    out.insert(out.end(), k->sm2.x.begin(), k->sm2.x.end());
    out.insert(out.end(), k->sm2.y.begin(), k->sm2.y.end());
  }
  r.data = std::move(out);
}

// --- SM2 --------------------------------------------------------------------------

void gen_ecc_key_pair(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  auto tg = container_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 8) return r.fail(sw::wrong_length);
  if (get_be32(c.data.data() + 4) != 256) return r.fail(sw::wrong_data);
  stored_key k;
  k.kind = kind_sm2;
  k.sm2 = asym::sm2_generate();
  if (!key_store::put(*tg->c, true, k)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
  r.data = k.sm2.x;
  r.data.insert(r.data.end(), k.sm2.y.begin(), k.sm2.y.end());
}

// An enveloped SM2 key pair: the session key is SM2-encrypted to the
// container's signature public key, the private key is enciphered with the
// session key (SM4-ECB); the pair becomes the exchange key pair. Layout
// (4-byte values big-endian): 00 02 04 00, symmetric algorithm, bits, 04,
// C1 x, C1 y, C3, cipher length, C2 (when at most 64 bytes), bits, public
// x, public y, bits / 8, enciphered private key (32).
void import_ecc_key_pair(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  auto tg = container_of(t, c, r, true);
  if (!tg) return;
  const uint8_t* e = c.data.data() + 4;
  size_t n = c.data.size() - 4;
  if (n < envelope_fixed) return r.fail(sw::wrong_length);
  uint32_t cipher_len = get_be32(e + 109);
  size_t carried = cipher_len <= envelope_cipher_max ? cipher_len : 0;
  if (n != envelope_fixed + carried) return r.fail(sw::wrong_length);
  const uint8_t* rest = e + 113 + carried;
  if (get_be32(e) != sgd_sm2_3 || get_be32(e + 8) != 256 || e[12] != 0x04 ||
      get_be32(rest) != 256 || get_be32(rest + 68) != 32 || carried == 0)
    return r.fail(sw::wrong_data);
  if (get_be32(e + 4) != sgd_sm4_ecb) return r.fail(sw::function_not_supported);
  auto wrap = key_of(*tg->c, true, kind_sm2, r);
  if (!wrap) return;

  asym::sm2_cipher cipher{bytes(e + 13, e + 45), bytes(e + 45, e + 77), bytes(e + 77, e + 109),
                          bytes(e + 113, e + 113 + carried)};
  auto session = asym::sm2_decrypt(wrap->sm2, cipher);
  if (!session || session->size() != 16) {
    if (session) OPENSSL_cleanse(session->data(), session->size());
    return r.fail(sw::wrong_data);
  }
  wipe_on_exit w1{*session};
  bytes d = apps::sm4_ecb(*session, bytes(rest + 72, rest + 104), false);
  wipe_on_exit w2{d};
  auto pair = asym::sm2_from_private(d.data());
  if (!pair || pair->x != bytes(rest + 4, rest + 36) || pair->y != bytes(rest + 36, rest + 68)) {
    if (pair) pair->wipe();
    return r.fail(sw::wrong_data);
  }
  stored_key k;
  k.kind = kind_sm2;
  k.sm2 = std::move(*pair);
  if (!key_store::put(*tg->c, false, k)) return r.fail(sw::conditions_not_satisfied);
  apps::commit(t);
}

void ecc_sign(token& t, const command& c, response& r, bool sign) {
  auto tg = container_of(t, c, r, true);
  if (!tg) return;
  if (c.data.size() != 4 + asym::sm2_bytes) return r.fail(sw::wrong_length);
  auto k = key_of(*tg->c, sign, kind_sm2, r);
  if (!k) return;
  asym::sm2_signature sig = asym::sm2_sign_digest(k->sm2, c.data.data() + 4);
  bytes out;
  append_be32(out, 256);
  out.insert(out.end(), sig.r.begin(), sig.r.end());
  out.insert(out.end(), sig.s.begin(), sig.s.end());
  r.data = std::move(out);
}

void ecc_sign_data(token& t, const command& c, response& r) {
  if (c.p1 != 0x02 || c.p2 != 0x00) return r.fail(sw::wrong_p1p2);
  ecc_sign(t, c, r, true);
}

void ecc_sign_data_ex(token& t, const command& c, response& r) {
  if (c.p1 != 0x02) return r.fail(sw::wrong_p1p2);
  auto sign = usage(c.p2, r);
  if (!sign) return;
  ecc_sign(t, c, r, *sign);
}

void ecc_verify(token&, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  const bytes& d = c.data;
  if (d.size() < 72) return r.fail(sw::wrong_length);
  size_t n = get_be32(d.data() + 68);
  if (n != asym::sm2_bytes || d.size() != 72 + n + 64) return r.fail(sw::wrong_length);
  auto k = read_sm2_public(d.data());
  if (!k) return r.fail(sw::wrong_data);
  const uint8_t* sig = d.data() + 72 + n;
  asym::sm2_signature s{bytes(sig, sig + 32), bytes(sig + 32, sig + 64)};
  if (!asym::sm2_verify_digest(*k, d.data() + 72, s)) return r.fail(sw_verify_failed);
}

void ecc_pri_decrypt(token& t, const command& c, response& r) {
  auto tg = slot_of(t, c, r, true);
  if (!tg) return;
  const bytes& d = c.data;
  if (d.size() < 8 || get_be32(d.data() + 4) != d.size() - 8) return r.fail(sw::wrong_length);
  auto ct = read_cipher(d.data() + 8, d.size() - 8);
  if (!ct) return r.fail(sw::wrong_data);
  auto k = key_of(*tg->c, tg->sign, kind_sm2, r);
  if (!k) return;
  reply_or(r, asym::sm2_decrypt(k->sm2, *ct), sw::wrong_data);
}

void ex_ecc_encrypt(token&, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  const bytes& d = c.data;
  if (d.size() < 72) return r.fail(sw::wrong_length);
  size_t n = get_be32(d.data() + 68);
  if (n == 0 || d.size() != 72 + n) return r.fail(sw::wrong_length);
  auto k = read_sm2_public(d.data());
  if (!k) return r.fail(sw::wrong_data);
  auto ct = asym::sm2_encrypt(*k, d.data() + 72, n);
  if (!ct) return r.fail(sw::wrong_data);
  r.data = write_cipher(*ct);
}

}  // namespace

void register_key_commands(dispatcher& d) {
  d.add(0x80, 0x54, gen_rsa_key_pair);         // "GenRSAKeyPair"
  d.add(0xC0, 0x26, gen_rsa_key_pair_ex);      // "GenRSAKeyPairEx"
  d.add(0xC0, 0x20, import_ext_rsa_key_pair);  // "ImportExtRSAKeyPair" (chained)
  d.add(0x80, 0x58, rsa_sign_data);            // "RSASignData"
  d.add(0xC0, 0x1C, rsa_sign_ex);              // "RSASignEx"
  d.add(0x80, 0x5E, rsa_verify);               // "RSAVerify"
  d.add(0xC0, 0x1E, rsa_verify_ex);            // "RSAVerifyEx"
  d.add(0xC0, 0x14, rsa_public_op);            // "RSAPublic"
  d.add(0xC0, 0x16, rsa_private_op);           // "RSAPrivate"
  d.add(0xC0, 0x18, rsa_encrypt_op);           // "RSAEncrypt"
  d.add(0xC0, 0x1A, rsa_decrypt_op);           // "RSADecrypt"
  d.add(0xC0, 0x22, delete_key_pair);          // "DeleteKeyPair"
  d.add(0xC0, 0x24, delete_certificate);       // "DeleteCertificate"
  d.add(0x80, 0x88, export_public_key);        // "ExportPublicKey"
  d.add(0x80, 0x70, gen_ecc_key_pair);         // "GenECCKeyPair"
  d.add(0x80, 0x72, import_ecc_key_pair);      // "ImportECCKeyPair"
  d.add(0x80, 0x74, ecc_sign_data);            // "ECCSignData"
  d.add(0xC0, 0x2A, ecc_sign_data_ex);         // "ECCSignDataEx"
  d.add(0x80, 0x76, ecc_verify);               // "ECCVerify"
  d.add(0xC0, 0x28, ecc_pri_decrypt);          // "ECCPriDecrypt"
  d.add(0x80, 0x7A, ex_ecc_encrypt);           // "ExECCEncrypt"
}

}  // namespace vtoken
