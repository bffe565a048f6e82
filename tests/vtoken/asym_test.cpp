// The token's asymmetric cryptography on its own, checked against OpenSSL's
// standard interfaces: RSA signatures verify with a digest-aware verifier,
// SM2 signatures of a digest verify as signatures of the message with the
// user ID, ciphertexts decrypt, values with leading zero bytes keep their
// width, and the published SM2 example holds.
#include "vtoken/asym.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "vt_helpers.h"

using namespace vt_test;
namespace asym = vtoken::asym;

namespace {

using ref::hex;
using ref::pkey_ptr;

bytes digest(const EVP_MD* md, const bytes& in) {
  bytes out = ref::digest(md, in);
  EXPECT_FALSE(out.empty());
  return out;
}

// OpenSSL's own key objects built from public numbers, for the reference
// checks.
pkey_ptr rsa_reference(const asym::rsa_public& k) { return ref::rsa_public_key(k.n, k.e); }

pkey_ptr sm2_reference(const asym::sm2_public& k, const bytes* d = nullptr) {
  return ref::sm2_key(k.x, k.y, d);
}

// OpenSSL's verification of an SM2 signature over a message with a user ID:
// it computes Z and e itself.
bool sm2_verify_message(const asym::sm2_public& k, const std::string& id, const bytes& msg,
                        const asym::sm2_signature& s) {
  pkey_ptr key = sm2_reference(k);
  if (!key) return false;
  return ref::sm2_verify_message(key.get(), id, msg, s.r, s.s);
}

// Z of GB/T 32918.2 with the recommended curve's parameters.
bytes sm2_z(const asym::sm2_public& k, const std::string& id) { return sm2_ref::z_of(k.x, k.y, id); }

// --- RSA ------------------------------------------------------------------------

class rsa_keys : public ::testing::TestWithParam<uint32_t> {
 protected:
  static asym::rsa_private& key(uint32_t bits) {
    static asym::rsa_private k1 = asym::rsa_generate(1024);
    static asym::rsa_private k2 = asym::rsa_generate(2048);
    return bits == 1024 ? k1 : k2;
  }
};

TEST_P(rsa_keys, GeneratedKeyHasFixedWidthNumbers) {
  const asym::rsa_private& k = key(GetParam());
  size_t w = GetParam() / 8;
  EXPECT_EQ(k.n.size(), w);
  EXPECT_NE(k.n[0] & 0x80, 0);
  EXPECT_EQ(k.e, (bytes{0, 1, 0, 1}));
  EXPECT_EQ(k.d.size(), w);
  for (const bytes* b : {&k.p, &k.q, &k.dp, &k.dq, &k.qinv}) EXPECT_EQ(b->size(), w / 2);
  EXPECT_TRUE(asym::rsa_valid(k));
}

// The token signs the bytes it is given: a DigestInfo signed by it verifies
// with OpenSSL as a signature of the message with that digest.
TEST_P(rsa_keys, SignatureOfADigestInfoVerifiesAsAStandardSignature) {
  const asym::rsa_private& k = key(GetParam());
  bytes msg(1000, 0x42);
  for (uint8_t code : {uint8_t{2}, uint8_t{3}}) {
    const EVP_MD* md = code == 2 ? EVP_sha1() : EVP_sha256();
    bytes input = asym::digest_info_prefix(code);
    bytes h = digest(md, msg);
    ASSERT_EQ(h.size(), asym::digest_length(code));
    input.insert(input.end(), h.begin(), h.end());
    auto sig = asym::rsa_sign(k, input.data(), input.size());
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), k.n.size());

    pkey_ptr ref = rsa_reference(k.pub());
    ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, ref.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), msg.data(), msg.size()), 1);

    EXPECT_TRUE(asym::rsa_verify(k.pub(), input.data(), input.size(), sig->data(), sig->size()));
    input.back() ^= 1;
    EXPECT_FALSE(asym::rsa_verify(k.pub(), input.data(), input.size(), sig->data(), sig->size()));
  }
}

TEST_P(rsa_keys, SignInputLimit) {
  const asym::rsa_private& k = key(GetParam());
  bytes big(k.n.size() - 11, 0x33);
  EXPECT_TRUE(asym::rsa_sign(k, big.data(), big.size()));
  big.push_back(0);
  EXPECT_FALSE(asym::rsa_sign(k, big.data(), big.size()));
}

TEST_P(rsa_keys, EncryptionByOpenSslDecryptsOnTheToken) {
  const asym::rsa_private& k = key(GetParam());
  pkey_ptr ref = rsa_reference(k.pub());
  bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ref.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  size_t n = k.n.size();
  bytes ct(n);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ct.data(), &n, secret.data(), secret.size()), 1);
  auto pt = asym::rsa_decrypt(k, ct.data(), ct.size());
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, secret);
  ct[5] ^= 0x40;
  auto bad = asym::rsa_decrypt(k, ct.data(), ct.size());
  EXPECT_TRUE(!bad || *bad != secret);

  auto mine = asym::rsa_encrypt(k.pub(), secret.data(), secret.size());
  ASSERT_TRUE(mine);
  EXPECT_EQ(asym::rsa_decrypt(k, mine->data(), mine->size()), secret);
}

TEST_P(rsa_keys, RawOperationsAreInverse) {
  const asym::rsa_private& k = key(GetParam());
  bytes m(k.n.size(), 0);
  m[0] = 0x01;  // below the modulus
  m.back() = 0x77;
  auto c = asym::rsa_raw_public(k.pub(), m.data(), m.size());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), k.n.size());
  auto back = asym::rsa_raw_private(k, c->data(), c->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Inputs of the wrong length or not below the modulus are refused.
  bytes too_big(k.n.size(), 0xFF);
  EXPECT_FALSE(asym::rsa_raw_public(k.pub(), too_big.data(), too_big.size()));
  EXPECT_FALSE(asym::rsa_raw_private(k, too_big.data(), too_big.size()));
  EXPECT_FALSE(asym::rsa_raw_public(k.pub(), m.data(), m.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, rsa_keys, ::testing::Values(1024u, 2048u));

TEST(RsaImportCheck, InconsistentNumbersAreRefused) {
  asym::rsa_private k = asym::rsa_generate(1024);
  ASSERT_TRUE(asym::rsa_valid(k));
  for (bytes asym::rsa_private::*field : {&asym::rsa_private::n, &asym::rsa_private::d,
                                          &asym::rsa_private::p, &asym::rsa_private::qinv}) {
    asym::rsa_private bad = k;
    (bad.*field)[10] ^= 0x01;
    EXPECT_FALSE(asym::rsa_valid(bad));
  }
  asym::rsa_private short_key = k;
  short_key.p.pop_back();
  EXPECT_FALSE(asym::rsa_valid(short_key));
  asym::rsa_private wrong_bits = k;
  wrong_bits.bits = 2048;
  EXPECT_FALSE(asym::rsa_valid(wrong_bits));
}

// --- SM2 ------------------------------------------------------------------------

// The SM2 example of GM/T 0003.5 (sm2_reference.h).
TEST(Sm2, PublishedExample) {
  auto k = asym::sm2_from_private(sm2_ref::example_d.data());
  ASSERT_TRUE(k);
  EXPECT_EQ(k->x, sm2_ref::example_x);
  EXPECT_EQ(k->y, sm2_ref::example_y);
  EXPECT_EQ(sm2_z(k->pub(), sm2_ref::example_id), sm2_ref::example_z);
  bytes msg = sm2_ref::example_z;
  const std::string& m = sm2_ref::example_message;
  msg.insert(msg.end(), m.begin(), m.end());
  bytes e = digest(EVP_sm3(), msg);
  ASSERT_EQ(e, sm2_ref::example_e);
  asym::sm2_signature published{sm2_ref::example_r, sm2_ref::example_s};
  EXPECT_TRUE(asym::sm2_verify_digest(k->pub(), e.data(), published));
  EXPECT_TRUE(sm2_verify_message(k->pub(), sm2_ref::example_id, bytes(m.begin(), m.end()), published));
  published.s.back() ^= 1;
  EXPECT_FALSE(asym::sm2_verify_digest(k->pub(), e.data(), published));
}

// The token signs e as given: OpenSSL, computing Z and e from the message
// itself, accepts the signature; a signature of SM3(message) alone (what a
// signer that skipped or repeated the Z step would give) does not match.
TEST(Sm2, SignsTheDigestAsGiven) {
  asym::sm2_private k = asym::sm2_generate();
  bytes msg = {'a', 'b', 'c'};
  bytes z = sm2_z(k.pub(), "1234567812345678");
  bytes zm = z;
  zm.insert(zm.end(), msg.begin(), msg.end());
  bytes e = digest(EVP_sm3(), zm);
  asym::sm2_signature s = asym::sm2_sign_digest(k, e.data());
  EXPECT_EQ(s.r.size(), 32u);
  EXPECT_EQ(s.s.size(), 32u);
  EXPECT_TRUE(sm2_verify_message(k.pub(), "1234567812345678", msg, s));
  EXPECT_TRUE(asym::sm2_verify_digest(k.pub(), e.data(), s));
  EXPECT_FALSE(sm2_verify_message(k.pub(), "1234567812345679", msg, s));
  bytes plain = digest(EVP_sm3(), msg);
  EXPECT_FALSE(asym::sm2_verify_digest(k.pub(), plain.data(), s));
}

// OpenSSL's check of a signature of the bytes as given (RSA: PKCS#1 v1.5
// padding; SM2: the DER signature of a digest, no Z).
bool openssl_verify(EVP_PKEY* k, const bytes& in, const bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  bool rsa = EVP_PKEY_is_a(k, "RSA");
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), in.data(), in.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bytes sm2_der(const asym::sm2_signature& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(s.r.data(), 32, nullptr), BN_bin2bn(s.s.data(), 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Keys used in turn, and a key that changes in place (its numbers replaced,
// as a new pair or an import does): every signature is made with the
// numbers given at that moment, checked by OpenSSL, never with another
// key's object.
TEST(KeyObjects, EachOperationUsesTheKeyItIsGiven) {
  asym::sm2_private a = asym::sm2_generate(), b = asym::sm2_generate();
  asym::rsa_private ra = asym::rsa_generate(1024), rb = asym::rsa_generate(1024);
  const bytes e(32, 0x5C);
  bytes info = asym::digest_info_prefix(3);
  info.insert(info.end(), 32, 0x17);
  asym::sm2_private slot = a;
  asym::rsa_private rslot = ra;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const asym::sm2_private& want = round % 2 ? b : a;
    const asym::rsa_private& rwant = round % 2 ? rb : ra;
    const asym::sm2_private& other = round % 2 ? a : b;
    const asym::rsa_private& rother = round % 2 ? ra : rb;
    slot = want;
    rslot = rwant;
    asym::sm2_signature s = asym::sm2_sign_digest(slot, e.data());
    EXPECT_TRUE(openssl_verify(sm2_reference(want.pub()).get(), e, sm2_der(s)));
    EXPECT_FALSE(openssl_verify(sm2_reference(other.pub()).get(), e, sm2_der(s)));
    auto sig = asym::rsa_sign(rslot, info.data(), info.size());
    ASSERT_TRUE(sig);
    EXPECT_TRUE(openssl_verify(rsa_reference(rwant.pub()).get(), info, *sig));
    EXPECT_FALSE(openssl_verify(rsa_reference(rother.pub()).get(), info, *sig));
  }
}

// Signatures and keys whose numbers have a leading zero byte (1 in 256) are
// still 32 bytes, right-aligned, and still verify.
TEST(Sm2, LeadingZeroBytesKeepTheirWidth) {
  asym::sm2_private k = asym::sm2_generate();
  bytes e(32, 0x5C);
  int zero_r = 0, zero_s = 0;
  for (int i = 0; i < 4000 && (zero_r == 0 || zero_s == 0); ++i) {
    e[0] = static_cast<uint8_t>(i);
    e[1] = static_cast<uint8_t>(i >> 8);
    asym::sm2_signature s = asym::sm2_sign_digest(k, e.data());
    ASSERT_EQ(s.r.size(), 32u);
    ASSERT_EQ(s.s.size(), 32u);
    if (s.r[0] != 0 && s.s[0] != 0) continue;
    zero_r += s.r[0] == 0;
    zero_s += s.s[0] == 0;
    EXPECT_TRUE(asym::sm2_verify_digest(k.pub(), e.data(), s));
  }
  EXPECT_GT(zero_r, 0) << "no signature with a leading zero in r was met";
  EXPECT_GT(zero_s, 0) << "no signature with a leading zero in s was met";

  // A private key with leading zero bytes and a public key from it.
  bytes d(32, 0);
  d[3] = 0x01;
  d[31] = 0x07;
  auto small = asym::sm2_from_private(d.data());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->d, d);
  EXPECT_EQ(small->x.size(), 32u);
  asym::sm2_signature s = asym::sm2_sign_digest(*small, e.data());
  EXPECT_TRUE(asym::sm2_verify_digest(small->pub(), e.data(), s));
}

TEST(Sm2, PrivateKeyRange) {
  bytes zero(32, 0);
  EXPECT_FALSE(asym::sm2_from_private(zero.data()));
  bytes n = hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  EXPECT_FALSE(asym::sm2_from_private(n.data()));
  n.back() = 0x22;  // n - 1
  EXPECT_FALSE(asym::sm2_from_private(n.data()));
  n.back() = 0x21;  // n - 2
  EXPECT_TRUE(asym::sm2_from_private(n.data()));
}

TEST(Sm2, PublicKeyValidity) {
  asym::sm2_private k = asym::sm2_generate();
  EXPECT_TRUE(asym::sm2_valid_public(k.pub()));
  asym::sm2_public off = k.pub();
  off.y.back() ^= 1;
  EXPECT_FALSE(asym::sm2_valid_public(off));
  EXPECT_FALSE(asym::sm2_valid_public({bytes(32, 0), bytes(32, 0)}));
  EXPECT_FALSE(asym::sm2_valid_public({bytes(31, 1), bytes(32, 1)}));
}

// OpenSSL encrypts in its DER form; the token decrypts the converted layout,
// and OpenSSL decrypts what the token encrypted.
TEST(Sm2, EncryptionInteroperatesWithOpenSsl) {
  asym::sm2_private k = asym::sm2_generate();
  for (size_t len : {1u, 16u, 32u, 100u, 1024u}) {
    SCOPED_TRACE(len);
    bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);

    pkey_ptr ref = sm2_reference(k.pub());
    ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ref.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()), 1);
    bytes der(n);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()), 1);
    der.resize(n);

    auto ct = asym::sm2_cipher_from_der(der.data(), der.size());
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->c.size(), len);
    EXPECT_EQ(asym::sm2_cipher_to_der(*ct), der) << "the conversion is exact both ways";
    auto back = asym::sm2_decrypt(k, *ct);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);

    auto mine = asym::sm2_encrypt(k.pub(), plain.data(), plain.size());
    ASSERT_TRUE(mine);
    bytes mine_der = asym::sm2_cipher_to_der(*mine);
    pkey_ptr ref_priv = sm2_reference(k.pub(), &k.d);
    ASSERT_TRUE(ref_priv);
    ossl::pkey_ctx_ptr dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ref_priv.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
    size_t m = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), nullptr, &m, mine_der.data(), mine_der.size()), 1);
    bytes by_openssl(m);
    ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), by_openssl.data(), &m, mine_der.data(), mine_der.size()), 1);
    by_openssl.resize(m);
    EXPECT_EQ(by_openssl, plain);
    EXPECT_EQ(asym::sm2_decrypt(k, *mine), plain);
    mine->hash[0] ^= 1;
    EXPECT_FALSE(asym::sm2_decrypt(k, *mine));
    mine->hash[0] ^= 1;
    mine->x.back() ^= 1;  // C1 off the curve
    EXPECT_FALSE(asym::sm2_decrypt(k, *mine));
  }
}

// C1 coordinates with a leading zero byte: OpenSSL's DER drops it, the
// token layout keeps all 32 bytes.
TEST(Sm2, CipherCoordinatesWithLeadingZeros) {
  asym::sm2_private k = asym::sm2_generate();
  bytes plain = {9, 8, 7};
  int seen = 0;
  for (int i = 0; i < 3000 && seen == 0; ++i) {
    auto ct = asym::sm2_encrypt(k.pub(), plain.data(), plain.size());
    ASSERT_TRUE(ct);
    ASSERT_EQ(ct->x.size(), 32u);
    ASSERT_EQ(ct->y.size(), 32u);
    if (ct->x[0] != 0 && ct->y[0] != 0) continue;
    ++seen;
    EXPECT_EQ(asym::sm2_decrypt(k, *ct), plain);
    bytes der = asym::sm2_cipher_to_der(*ct);
    auto again = asym::sm2_cipher_from_der(der.data(), der.size());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->x, ct->x);
    EXPECT_EQ(again->y, ct->y);
  }
  EXPECT_GT(seen, 0);
}

TEST(Sm2, MalformedDerIsRefused) {
  asym::sm2_private k = asym::sm2_generate();
  bytes plain = {1, 2, 3, 4};
  auto ct = asym::sm2_encrypt(k.pub(), plain.data(), plain.size());
  ASSERT_TRUE(ct);
  bytes der = asym::sm2_cipher_to_der(*ct);
  ASSERT_TRUE(asym::sm2_cipher_from_der(der.data(), der.size()));
  for (size_t cut = 0; cut < der.size(); ++cut)
    EXPECT_FALSE(asym::sm2_cipher_from_der(der.data(), cut)) << cut;
  bytes extra = der;
  extra.push_back(0);
  EXPECT_FALSE(asym::sm2_cipher_from_der(extra.data(), extra.size()));
  bytes wrong_tag = der;
  wrong_tag[0] = 0x31;
  EXPECT_FALSE(asym::sm2_cipher_from_der(wrong_tag.data(), wrong_tag.size()));
  asym::sm2_cipher short_hash = *ct;
  short_hash.hash.pop_back();
  bytes d2 = asym::sm2_cipher_to_der(short_hash);
  EXPECT_FALSE(asym::sm2_cipher_from_der(d2.data(), d2.size()));
}

}  // namespace
