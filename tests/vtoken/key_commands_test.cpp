// The token's key-pair commands through its APDU interface: results checked
// with OpenSSL, the login and lookup rules, imports (plain RSA in chained
// pieces, enveloped SM2), the container type, and the stored form.
#include <gtest/gtest.h>

#include <cstring>

#include "support/openssl_ref.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

constexpr uint16_t app_id = 7;
constexpr uint16_t cont_id = 9;
constexpr uint16_t other_cont = 10;

bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes ids(uint16_t c = cont_id) {
  return {static_cast<uint8_t>(app_id >> 8), static_cast<uint8_t>(app_id),
          static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes sub(const bytes& b, size_t at, size_t n) {
  return bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

class key_commands : public ::testing::Test {
 protected:
  void SetUp() override {
    open();
    ASSERT_NE(apps::find_container(*t, app_id, cont_id), nullptr);
    ASSERT_NE(apps::find_container(*t, app_id, other_cont), nullptr);
  }

  void open() {
    t.reset();
    // A buffer that takes a whole key blob in one command.
    vtoken::token_settings large_buffer;
    large_buffer.buffer_size = 0xFFFF;
    t = vtoken::token::open(dir / "t", "KEYS0001", large_buffer, vtoken::dispatcher::standard(),
                            vtoken::store_options{false});
    vtoken::app_state& s = apps::state(*t);
    if (apps::find(*t, app_id) == nullptr) {
      vtoken::application_record a;
      a.id = app_id;
      a.name = "APP";
      const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
      apps::set_pin(a.admin_pin, pin, sizeof pin);
      apps::set_pin(a.user_pin, pin, sizeof pin);
      for (uint16_t c : {cont_id, other_cont}) {
        vtoken::container_record r;
        r.id = c;
        r.name = "C" + std::to_string(c);
        a.containers.push_back(r);
      }
      s.apps.push_back(a);
      apps::commit(*t);
    }
    login(true);
  }
  void login(bool user) { apps::state(*t).security[app_id] = {true, user, false, 1}; }

  bytes send(const bytes& apdu) { return t->transmit(apdu); }
  // Case 4 (reply expected) or 3 commands with data.
  bytes cmd4(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data) {
    return send(apdu4e(cla, ins, p1, p2, data, 0));
  }
  bytes cmd3(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data) {
    return send(apdu3e(cla, ins, p1, p2, data));
  }
  vtoken::container_record& container(uint16_t c = cont_id) {
    return *apps::find_container(*t, app_id, c);
  }

  // Helpers for the usual sequences; each expects success.
  bytes gen_rsa(uint8_t usage, uint16_t bits, uint16_t c = cont_id) {
    bytes r = cmd4(0xC0, 0x26, usage, 0,
                   cat({ids(c), {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}}));
    EXPECT_EQ(sw_of(r), 0x9000);
    return data_of(r);
  }
  bytes gen_sm2(uint16_t c = cont_id) {
    bytes r = cmd4(0x80, 0x70, 0, 0, cat({ids(c), be32(256)}));
    EXPECT_EQ(sw_of(r), 0x9000);
    return data_of(r);
  }
  bytes export_key(uint8_t usage, uint16_t c = cont_id) {
    bytes r = cmd4(0x80, 0x88, usage, 0, ids(c));
    EXPECT_EQ(sw_of(r), 0x9000);
    return data_of(r);
  }

  temp_dir dir;
  std::unique_ptr<vtoken::token> t;
};

// --- RSA ------------------------------------------------------------------------

TEST_F(key_commands, RsaSignaturesVerifyWithOpenSsl) {
  bytes pub = gen_rsa(1, 1024);
  ASSERT_EQ(pub.size(), 132u);
  EXPECT_EQ(sub(pub, 128, 4), (bytes{0, 1, 0, 1}));
  EXPECT_EQ(export_key(1), cat({be32(1024), pub}));
  ref::pkey_ptr key = ref::rsa_public_key(sub(pub, 0, 128), sub(pub, 128, 4));
  ASSERT_TRUE(key);

  bytes msg(300, 0x61);
  bytes info =
      cat({ref::hex("3031300d060960864801650304020105000420"), ref::digest(EVP_sha256(), msg)});
  // "RSASignData": the DigestInfo is signed as given.
  bytes r = cmd3(0x80, 0x58, 0x02, 0x80, cat({ids(), info}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, data_of(r)));
  // "RSASignEx" with hash code 3: the token wraps the SHA-256 digest itself.
  r = cmd4(0xC0, 0x1C, 1, 3, cat({ids(), ref::digest(EVP_sha256(), msg)}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, data_of(r)));
  r = cmd4(0xC0, 0x1C, 1, 2, cat({ids(), ref::digest(EVP_sha1(), msg)}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha1(), msg, data_of(r)));
  bytes sig = data_of(r);
  // A digest of the wrong length for the hash code.
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x1C, 1, 3, cat({ids(), ref::digest(EVP_sha1(), msg)}))), 0x6700);

  // "RSAVerifyEx" with the container's key, and "RSAVerify" with the key sent.
  bytes h1 = ref::digest(EVP_sha1(), msg);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x1E, 1, 2, cat({ids(), be32(20), h1, sig}))), 0x9000);
  bytes bad = sig;
  bad[7] ^= 1;
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x1E, 1, 2, cat({ids(), be32(20), h1, bad}))), 0x6A98);
  bytes info1 = cat({ref::hex("3021300906052b0e03021a05000414"), h1});
  bytes verify =
      cat({be32(1024), pub, be32(static_cast<uint32_t>(info1.size())), info1, {0, 128}, sig});
  EXPECT_EQ(sw_of(cmd3(0x80, 0x5E, 0x02, 0x80, verify)), 0x9000);
  verify.back() ^= 1;
  EXPECT_EQ(sw_of(cmd3(0x80, 0x5E, 0x02, 0x80, verify)), 0x6A98);
}

TEST_F(key_commands, RsaEncryptionBothWays) {
  bytes pub = gen_rsa(0, 2048);
  ref::pkey_ptr key = ref::rsa_public_key(sub(pub, 0, 256), sub(pub, 256, 4));
  bytes secret = ref::hex("00112233445566778899AABBCCDDEEFF");
  auto ct = ref::pkey_encrypt(key.get(), secret, true);
  ASSERT_TRUE(ct);
  bytes r = cmd4(0xC0, 0x1A, 0, 0, cat({ids(), *ct}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(data_of(r), secret);

  // The token's own encryption decrypts on the token; raw operations invert.
  r = cmd4(0xC0, 0x18, 0, 0, cat({ids(), secret}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(data_of(r).size(), 256u);
  EXPECT_EQ(data_of(cmd4(0xC0, 0x1A, 0, 0, cat({ids(), data_of(r)}))), secret);
  bytes m(256, 0x05);
  m[0] = 0;
  bytes c = data_of(cmd4(0xC0, 0x14, 0, 0, cat({ids(), m})));
  ASSERT_EQ(c.size(), 256u);
  EXPECT_EQ(data_of(cmd4(0xC0, 0x16, 0, 0, cat({ids(), c}))), m);
  // The signature slot is empty.
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x14, 1, 0, cat({ids(), m}))), 0x6A95);
  // A corrupted block does not decrypt.
  bytes broken = *ct;
  broken[0] ^= 0x80;
  EXPECT_NE(data_of(cmd4(0xC0, 0x1A, 0, 0, cat({ids(), broken}))), secret);
}

// The RSAPRIVATEKEYBLOB of an OpenSSL key: header in little-endian host
// order, numbers right-aligned.
bytes private_blob(EVP_PKEY* k, uint32_t bits) {
  bytes b(1164, 0);
  b[0] = 0x00;
  b[1] = 0x00;
  b[2] = 0x01;
  b[3] = 0x00;  // AlgID 0x00010000, little-endian
  b[4] = static_cast<uint8_t>(bits);
  b[5] = static_cast<uint8_t>(bits >> 8);
  size_t w = bits / 8, h = w / 2;
  auto put = [&](size_t off, size_t field, const char* name, size_t width) {
    bytes v = ref::bn_param(k, name, width);
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(off + field - width));
  };
  put(8, 256, OSSL_PKEY_PARAM_RSA_N, w);
  put(264, 4, OSSL_PKEY_PARAM_RSA_E, 4);
  put(268, 256, OSSL_PKEY_PARAM_RSA_D, w);
  put(524, 128, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
  put(652, 128, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
  put(780, 128, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
  put(908, 128, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
  put(1036, 128, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
  return b;
}

TEST_F(key_commands, PlainRsaImportInChainedPieces) {
  ref::pkey_ptr k = ref::generate("RSA", 1024);
  bytes blob = private_blob(k.get(), 1024);
  // Header with the chaining bit, then pieces; the last without it.
  EXPECT_EQ(sw_of(send(apdu3e(0xD0, 0x20, 0, 0, ids()))), 0x9000);
  EXPECT_EQ(sw_of(send(apdu3e(0xD0, 0x20, 0, 0, sub(blob, 0, 600)))), 0x9000);
  EXPECT_EQ(sw_of(send(apdu3e(0xC0, 0x20, 0, 0, sub(blob, 600, 564)))), 0x9000);
  bytes pub = export_key(0);
  EXPECT_EQ(pub,
            cat({be32(1024), ref::bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, 128), {0, 1, 0, 1}}));
  // The imported key decrypts what OpenSSL encrypted to it.
  bytes secret = {1, 2, 3};
  auto ct = ref::pkey_encrypt(k.get(), secret, true);
  EXPECT_EQ(data_of(cmd4(0xC0, 0x1A, 0, 0, cat({ids(), *ct}))), secret);
  EXPECT_EQ(container().type, 1);
  EXPECT_EQ(container().exch_key_bits, 1024u);
  EXPECT_EQ(container().sign_key_bits, 0u);
}

TEST_F(key_commands, RsaImportRefusesBadBlobs) {
  ref::pkey_ptr k = ref::generate("RSA", 1024);
  bytes good = private_blob(k.get(), 1024);
  struct {
    const char* what;
    size_t at;
    uint8_t x;
  } cases[] = {
      {"prime changed", 524 + 100, 0x01},         {"modulus changed", 8 + 200, 0x10},
      {"byte ahead of the modulus", 8 + 3, 0x01}, {"bit length 1023", 4, 0x01},
      {"coefficient changed", 1036 + 127, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = good;
    b[c.at] ^= c.x;
    EXPECT_EQ(sw_of(cmd3(0xC0, 0x20, 1, 0, cat({ids(), b}))), 0x6A80);
  }
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x20, 1, 0, cat({ids(), sub(good, 0, 1163)}))), 0x6700);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x20, 2, 0, cat({ids(), good}))), 0x6A86);
  EXPECT_EQ(container().objects.count("key.sign"), 0u);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x20, 1, 0, cat({ids(), good}))), 0x9000);
}

// --- SM2 ------------------------------------------------------------------------

TEST_F(key_commands, Sm2SignatureVerifiesAsAMessageSignature) {
  bytes xy = gen_sm2();
  ASSERT_EQ(xy.size(), 64u);
  EXPECT_EQ(export_key(1), cat({be32(256), xy}));
  bytes x = sub(xy, 0, 32), y = sub(xy, 32, 32);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  ASSERT_TRUE(key);
  bytes msg = {'h', 'e', 'l', 'l', 'o'};
  bytes e = ref::sm2_e(x, y, "1234567812345678", msg);
  bytes r = cmd3(0x80, 0x74, 0x02, 0x00, cat({ids(), e}));
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes sig = data_of(r);
  ASSERT_EQ(sig.size(), 68u);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", msg, sub(sig, 4, 32),
                                      sub(sig, 36, 32)));

  // "ECCSignDataEx" with the usage byte in P2; "ECCVerify" with the key sent.
  r = cmd3(0xC0, 0x2A, 0x02, 0x01, cat({ids(), e}));
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes rs = sub(data_of(r), 4, 64);
  EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, cat({be32(256), xy, be32(32), e, rs}))), 0x9000);
  rs[40] ^= 1;
  EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, cat({be32(256), xy, be32(32), e, rs}))), 0x6A98);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x2A, 0x02, 0x00, cat({ids(), e}))), 0x6A95) << "no exchange key pair";
  EXPECT_EQ(sw_of(cmd3(0x80, 0x74, 0x02, 0x00, cat({ids(), sub(e, 0, 20)}))), 0x6700);
  bytes off_curve = xy;
  off_curve[63] ^= 1;
  EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, cat({be32(256), off_curve, be32(32), e, rs}))), 0x6A80);
}

TEST_F(key_commands, PublishedSm2SignatureVerifies) {
  bytes ok = cat({be32(256), sm2_ref::example_x, sm2_ref::example_y, be32(32), sm2_ref::example_e,
                  sm2_ref::example_r, sm2_ref::example_s});
  EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, ok)), 0x9000);
  ok[ok.size() - 40] ^= 1;
  EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, ok)), 0x6A98);
}

// Token cipher layout from OpenSSL's DER and back.
bytes token_cipher(const ref::sm2_parts& p) {
  return cat({be32(256), {0x04}, p.x, p.y, p.hash, be32(static_cast<uint32_t>(p.c.size())), p.c});
}

TEST_F(key_commands, Sm2EncryptionBothWays) {
  bytes xy = gen_sm2();
  bytes x = sub(xy, 0, 32), y = sub(xy, 32, 32);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  bytes secret(40, 0x3C);
  auto der = ref::pkey_encrypt(key.get(), secret);
  ASSERT_TRUE(der);
  auto parts = ref::split_sm2_der(*der);
  ASSERT_TRUE(parts);
  bytes enc = token_cipher(*parts);
  bytes r = cmd4(0xC0, 0x28, 1, 0, cat({ids(), be32(static_cast<uint32_t>(enc.size())), enc}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(data_of(r), secret);
  enc[80] ^= 1;  // the hash
  EXPECT_EQ(
      sw_of(cmd4(0xC0, 0x28, 1, 0, cat({ids(), be32(static_cast<uint32_t>(enc.size())), enc}))),
      0x6A80);
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x28, 1, 0, cat({ids(), be32(10), enc}))), 0x6700);

  // "ExECCEncrypt" to the exported key; the container decrypts it.
  r = cmd4(0x80, 0x7A, 0, 0, cat({be32(256), xy, be32(40), secret}));
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes c = data_of(r);
  ASSERT_EQ(c.size(), 105u + 40);
  EXPECT_EQ(sub(c, 0, 5), (bytes{0, 0, 1, 0, 4}));
  EXPECT_EQ(sub(c, 101, 4), be32(40));
  EXPECT_EQ(data_of(cmd4(0xC0, 0x28, 1, 0, cat({ids(), be32(145), c}))), secret);
  EXPECT_EQ(sw_of(cmd4(0x80, 0x7A, 0, 0, cat({be32(256), xy, be32(0)}))), 0x6700);
  EXPECT_EQ(sw_of(cmd4(0x80, 0x7A, 0, 0, cat({be32(256), xy, be32(41), secret}))), 0x6700);
}

// An enveloped key pair for the container: the session key SM2-encrypted to
// the signature key, the private key SM4-ECB under the session key.
struct envelope {
  bytes d, x, y, session;
  bytes encoding;
};

envelope make_envelope(const bytes& sign_x, const bytes& sign_y) {
  envelope e;
  ref::pkey_ptr pair = ref::generate("SM2");
  e.d = ref::bn_param(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  e.x = ref::bn_param(pair.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
  e.y = ref::bn_param(pair.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  e.session = ref::hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  ref::pkey_ptr wrap = ref::sm2_key(sign_x, sign_y);
  auto parts = ref::split_sm2_der(*ref::pkey_encrypt(wrap.get(), e.session));
  bytes enc_d = ref::sm4_ecb_encrypt(e.session, e.d);
  e.encoding = cat({be32(0x00020400),
                    be32(0x00000401),
                    be32(256),
                    {0x04},
                    parts->x,
                    parts->y,
                    parts->hash,
                    be32(16),
                    parts->c,
                    be32(256),
                    e.x,
                    e.y,
                    be32(32),
                    enc_d});
  return e;
}

TEST_F(key_commands, EnvelopedSm2ImportBecomesTheExchangeKeyPair) {
  bytes xy = gen_sm2();
  envelope env = make_envelope(sub(xy, 0, 32), sub(xy, 32, 32));
  ASSERT_EQ(env.encoding.size(), 233u);
  ASSERT_EQ(sw_of(cmd3(0x80, 0x72, 0, 0, cat({ids(), env.encoding}))), 0x9000);
  EXPECT_EQ(export_key(0), cat({be32(256), env.x, env.y}));
  EXPECT_EQ(container().exch_key_bits, 256u);
  EXPECT_EQ(container().type, 2);
  // The exchange key decrypts what OpenSSL encrypted to the imported key.
  ref::pkey_ptr imported = ref::sm2_key(env.x, env.y);
  bytes secret = {5, 4, 3, 2, 1};
  bytes enc = token_cipher(*ref::split_sm2_der(*ref::pkey_encrypt(imported.get(), secret)));
  EXPECT_EQ(
      data_of(cmd4(0xC0, 0x28, 0, 0, cat({ids(), be32(static_cast<uint32_t>(enc.size())), enc}))),
      secret);
}

TEST_F(key_commands, EnvelopedSm2ImportRefusals) {
  bytes xy = gen_sm2();
  envelope env = make_envelope(sub(xy, 0, 32), sub(xy, 32, 32));
  struct {
    const char* what;
    size_t at;
    uint8_t x;
    uint16_t sw;
  } cases[] = {
      {"public key does not match", 233 - 32 - 4 - 1, 0x01, 0x6A80},
      {"enciphered private key changed", 232, 0x01, 0x6A80},
      {"session-key hash changed", 80, 0x01, 0x6A80},
      {"not SM2 encryption", 2, 0x01, 0x6A80},
      {"bits not 256", 10, 0x02, 0x6A80},
      {"symmetric algorithm not SM4-ECB", 7, 0x03, 0x6A81},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = env.encoding;
    b[c.at] ^= c.x;
    EXPECT_EQ(sw_of(cmd3(0x80, 0x72, 0, 0, cat({ids(), b}))), c.sw);
  }
  // A session-key ciphertext over 64 bytes travels without its bytes.
  bytes no_cipher = cat({sub(env.encoding, 0, 109), be32(65), sub(env.encoding, 129, 104)});
  ASSERT_EQ(no_cipher.size(), 217u);
  EXPECT_EQ(sw_of(cmd3(0x80, 0x72, 0, 0, cat({ids(), no_cipher}))), 0x6A80);
  EXPECT_EQ(sw_of(cmd3(0x80, 0x72, 0, 0, cat({ids(), sub(env.encoding, 0, 232)}))), 0x6700);
  EXPECT_EQ(container().objects.count("key.exch"), 0u);
  // Without an SM2 signature key pair there is nothing to unwrap with.
  EXPECT_EQ(sw_of(cmd3(0x80, 0x72, 0, 0, cat({ids(other_cont), env.encoding}))), 0x6A95);
}

// --- Rules common to both kinds --------------------------------------------------

TEST_F(key_commands, LoggedOutOperationsAnswer6982) {
  gen_sm2();
  gen_rsa(1, 1024, other_cont);
  login(false);
  bytes e(32, 1);
  struct {
    const char* what;
    bytes apdu;
  } refused[] = {
      {"GenRSAKeyPair", apdu4e(0x80, 0x54, 0, 0, cat({ids(other_cont), {4, 0}}), 0)},
      {"GenRSAKeyPairEx", apdu4e(0xC0, 0x26, 0, 0, cat({ids(other_cont), {4, 0}}), 0)},
      {"ImportExtRSAKeyPair", apdu3e(0xC0, 0x20, 0, 0, cat({ids(other_cont), bytes(1164)}))},
      {"RSASignData", apdu3e(0x80, 0x58, 2, 0x80, cat({ids(other_cont), e}))},
      {"RSASignEx", apdu4e(0xC0, 0x1C, 1, 0, cat({ids(other_cont), e}), 0)},
      {"RSAPrivate", apdu4e(0xC0, 0x16, 1, 0, cat({ids(other_cont), bytes(128, 1)}), 0)},
      {"RSADecrypt", apdu4e(0xC0, 0x1A, 1, 0, cat({ids(other_cont), bytes(128, 1)}), 0)},
      {"DeleteKeyPair", apdu3e(0xC0, 0x22, 1, 0, ids(other_cont))},
      {"DeleteCertificate", apdu3e(0xC0, 0x24, 1, 0, ids(other_cont))},
      {"GenECCKeyPair", apdu4e(0x80, 0x70, 0, 0, cat({ids(), be32(256)}), 0)},
      {"ImportECCKeyPair", apdu3e(0x80, 0x72, 0, 0, cat({ids(), bytes(217)}))},
      {"ECCSignData", apdu3e(0x80, 0x74, 2, 0, cat({ids(), e}))},
      {"ECCSignDataEx", apdu3e(0xC0, 0x2A, 2, 1, cat({ids(), e}))},
      {"ECCPriDecrypt", apdu4e(0xC0, 0x28, 1, 0, cat({ids(), be32(106), bytes(106)}), 0)},
  };
  for (const auto& c : refused) EXPECT_EQ(sw_of(send(c.apdu)), 0x6982) << c.what;
  // Public operations need no login.
  EXPECT_EQ(export_key(1).size(), 68u);
  EXPECT_EQ(export_key(1, other_cont).size(), 136u);
  bytes m(128, 0);
  m[127] = 2;
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x14, 1, 0, cat({ids(other_cont), m}))), 0x9000);
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x18, 1, 0, cat({ids(other_cont), {1, 2, 3}}))), 0x9000);
  // An administrator login is not a user login.
  apps::state(*t).security[app_id] = {true, false, true, 1};
  EXPECT_EQ(sw_of(send(refused[11].apdu)), 0x6982);
}

TEST_F(key_commands, UnknownContainersAndEmptySlots) {
  bytes e(32, 1);
  EXPECT_EQ(sw_of(cmd4(0x80, 0x88, 1, 0, ids(77))), 0x6A8B) << "no such container";
  EXPECT_EQ(sw_of(cmd4(0x80, 0x88, 1, 0, ids())), 0x6A95) << "empty slot";
  EXPECT_EQ(sw_of(cmd3(0x80, 0x74, 2, 0, cat({ids(), e}))), 0x6A95);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x22, 1, 0, ids())), 0x6A95);
  gen_rsa(1, 1024);
  EXPECT_EQ(sw_of(cmd3(0x80, 0x74, 2, 0, cat({ids(), e}))), 0x6A95) << "an RSA key cannot sign SM2";
  EXPECT_EQ(sw_of(cmd4(0x80, 0x88, 2, 0, ids())), 0x6A86);
  // A closed application has no containers.
  apps::state(*t).security[app_id] = {false, false, false, 0};
  EXPECT_EQ(sw_of(cmd4(0x80, 0x70, 0, 0, cat({ids(), be32(256)}))), 0x6A88);
}

TEST_F(key_commands, ContainerTypeFollowsTheKeyPairs) {
  EXPECT_EQ(container().type, 0);
  gen_rsa(1, 1024);
  EXPECT_EQ(container().type, 1);
  EXPECT_EQ(container().sign_key_bits, 1024u);
  gen_rsa(0, 2048);
  EXPECT_EQ(container().exch_key_bits, 2048u);
  // An SM2 key pair does not go into a container with an RSA key pair.
  EXPECT_EQ(sw_of(cmd4(0x80, 0x70, 0, 0, cat({ids(), be32(256)}))), 0x6985);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x22, 1, 0, ids())), 0x9000);
  EXPECT_EQ(container().type, 1);
  EXPECT_EQ(container().sign_key_bits, 0u);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x22, 0, 0, ids())), 0x9000);
  EXPECT_EQ(container().type, 0);
  EXPECT_TRUE(container().objects.empty());
  gen_sm2();
  EXPECT_EQ(container().type, 2);
  EXPECT_EQ(container().sign_key_bits, 256u);
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x26, 0, 0, cat({ids(), {4, 0}}))), 0x6985);
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x26, 0, 0, cat({ids(), {6, 0}}))), 0x6A80) << "1536 bits";
}

TEST_F(key_commands, DeleteCertificateRemovesOnlyThatCertificate) {
  container().objects["cert.sign"] = bytes(100, 0x30);
  container().objects["cert.exch"] = bytes(90, 0x30);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x24, 1, 0, ids())), 0x9000);
  EXPECT_EQ(container().objects.count("cert.sign"), 0u);
  EXPECT_EQ(container().objects.count("cert.exch"), 1u);
  EXPECT_EQ(sw_of(cmd3(0xC0, 0x24, 1, 0, ids())), 0x6A96);
}

// Key pairs survive a reopen of the token in their stored form.
TEST_F(key_commands, KeyPairsPersistInTheirStoredForm) {
  bytes xy = gen_sm2();
  bytes pub = gen_rsa(1, 1024, other_cont);
  const bytes& stored = container().objects.at("key.sign");
  ASSERT_EQ(stored.size(), 2u + 96);
  EXPECT_EQ(stored[0], 1);
  EXPECT_EQ(stored[1], 2);
  EXPECT_EQ(sub(stored, 2 + 32, 64), xy);
  const bytes& rsa = container(other_cont).objects.at("key.sign");
  EXPECT_EQ(rsa.size(), 6u + 128 + 4 + 128 + 5 * 64);
  EXPECT_EQ(sub(rsa, 0, 6), (bytes{1, 1, 0, 0, 4, 0}));
  EXPECT_EQ(sub(rsa, 6, 132), pub);

  open();
  EXPECT_EQ(export_key(1), cat({be32(256), xy}));
  bytes e(32, 9);
  bytes r = cmd3(0x80, 0x74, 0x02, 0x00, cat({ids(), e}));
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(
      sw_of(cmd3(0x80, 0x76, 0, 0, cat({be32(256), xy, be32(32), e, sub(data_of(r), 4, 64)}))),
      0x9000);
  EXPECT_EQ(export_key(1, other_cont), cat({be32(1024), pub}));
}

}  // namespace

// --- Key objects and the store ----------------------------------------------------

// A container whose key pair is generated again signs with the new pair at
// once: nothing of the old key is reused.
TEST_F(key_commands, NewKeyPairInTheContainerSignsAtOnce) {
  const bytes e(32, 0x4E);
  bytes info = cat({ref::hex("3031300d060960864801650304020105000420"), bytes(32, 0x21)});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bytes xy = gen_sm2();
    bytes r = cmd3(0x80, 0x74, 0x02, 0x00, cat({ids(), e}));
    ASSERT_EQ(sw_of(r), 0x9000);
    bytes rs = sub(data_of(r), 4, 64);
    EXPECT_EQ(sw_of(cmd3(0x80, 0x76, 0, 0, cat({be32(256), xy, be32(32), e, rs}))), 0x9000);

    bytes pub = gen_rsa(1, 1024, other_cont);
    r = cmd3(0x80, 0x58, 0x02, 0x80, cat({ids(other_cont), info}));
    ASSERT_EQ(sw_of(r), 0x9000);
    // OpenSSL checks the signature with the new public key.
    ref::pkey_ptr key = ref::rsa_public_key(sub(pub, 0, 128), sub(pub, 128, 4));
    ASSERT_TRUE(key);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    ASSERT_NE(ctx, nullptr);
    bytes sig = data_of(r);
    EXPECT_TRUE(EVP_PKEY_verify_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_verify(ctx, sig.data(), sig.size(), info.data(), info.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
  }
}

// Commands that only read the state never write the store: with every write
// failing, they still succeed, while a command that changes the state fails.
TEST_F(key_commands, ReadOnlyCommandsDoNotWriteTheStore) {
  gen_sm2();
  gen_rsa(1, 1024, other_cont);
  t->fail_next_writes(1000);
  const bytes e(32, 0x33);
  EXPECT_EQ(sw_of(cmd3(0x80, 0x74, 0x02, 0x00, cat({ids(), e}))), 0x9000) << "ECCSignData";
  EXPECT_EQ(sw_of(cmd4(0x80, 0x88, 1, 0, ids())), 0x9000) << "ExportPublicKey";
  bytes info = cat({ref::hex("3031300d060960864801650304020105000420"), bytes(32, 0x21)});
  EXPECT_EQ(sw_of(cmd3(0x80, 0x58, 0x02, 0x80, cat({ids(other_cont), info}))), 0x9000)
      << "RSASignData";
  EXPECT_EQ(sw_of(cmd4(0xC0, 0x60, 0, 0, {0, static_cast<uint8_t>(app_id)})), 0x9000)
      << "GetAppExtendedInfo";
  EXPECT_EQ(sw_of(cmd4(0x80, 0x70, 0, 0, cat({ids(), be32(256)}))), 0x6581)
      << "GenECCKeyPair writes";
}
