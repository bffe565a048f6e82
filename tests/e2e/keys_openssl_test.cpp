// RSA and SM2 key pairs through the exported functions against a virtual
// token, with OpenSSL as the independent reference: signatures made through
// the library verify with OpenSSL using the key SKF_ExportPublicKey gives,
// data OpenSSL encrypts decrypts through the library and the reverse,
// enveloped and plain imports of keys OpenSSL made, the published SM2
// example, and the logged-out refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/sm2_blobs.h"
#include "support/virtual_bus.h"

using ref::bytes;

namespace {

char* text(const char* s) { return const_cast<char*>(s); }

uint32_t u32_at(const void* blob, size_t offset) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t*>(blob) + offset, 4);
  return v;
}

class keys_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = skf_test::connect_first();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(SKF_CreateApplication(dev, text("KEYAPP"), text("admin-pin-1"), 10,
                                    text("user-pin-1"), 10, 0xFF, &app),
              SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text("user-pin-1"), &retry), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(app, text("keys"), &cont), SAR_OK);
  }

  // The public key the container exports, as bytes of its blob.
  bytes exported(BOOL sign, ULONG expect_size) {
    ULONG n = 0;
    EXPECT_EQ(SKF_ExportPublicKey(cont, sign, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, expect_size);
    bytes blob(n);
    EXPECT_EQ(SKF_ExportPublicKey(cont, sign, blob.data(), &n), SAR_OK);
    return blob;
  }

  // OpenSSL keys from the exported blobs, read field by field at their
  // offsets.
  ref::pkey_ptr sm2_from_blob(const bytes& blob) {
    EXPECT_EQ(u32_at(blob.data(), 0), 256u);
    EXPECT_EQ(bytes(blob.begin() + 4, blob.begin() + 36), bytes(32, 0));
    EXPECT_EQ(bytes(blob.begin() + 68, blob.begin() + 100), bytes(32, 0));
    return ref::sm2_key(bytes(blob.begin() + 36, blob.begin() + 68),
                        bytes(blob.begin() + 100, blob.begin() + 132));
  }
  ref::pkey_ptr rsa_from_blob(const bytes& blob, uint32_t bits) {
    EXPECT_EQ(u32_at(blob.data(), 0), 0x00010000u);
    EXPECT_EQ(u32_at(blob.data(), 4), bits);
    size_t w = bits / 8;
    EXPECT_EQ(bytes(blob.begin() + 8, blob.begin() + 8 + static_cast<long>(256 - w)),
              bytes(256 - w, 0));
    return ref::rsa_public_key(
        bytes(blob.begin() + 8 + static_cast<long>(256 - w), blob.begin() + 264),
        bytes(blob.begin() + 264, blob.begin() + 268));
  }
  static bytes xy_of(const bytes& blob) {
    bytes xy(blob.begin() + 36, blob.begin() + 68);
    xy.insert(xy.end(), blob.begin() + 100, blob.begin() + 132);
    return xy;
  }

  skf_test::virtual_bus bus;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
};

// --- SM2 ------------------------------------------------------------------------

TEST_F(keys_e2e, Sm2SignatureVerifiesWithOpenSsl) {
  ECCPUBLICKEYBLOB gen;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &gen), SAR_OK);
  bytes blob = exported(TRUE, 132);
  EXPECT_EQ(memcmp(&gen, blob.data(), 132), 0);
  ref::pkey_ptr key = sm2_from_blob(blob);
  ASSERT_TRUE(key);

  bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
  bytes xy = xy_of(blob);
  bytes e = ref::sm2_e(bytes(xy.begin(), xy.begin() + 32), bytes(xy.begin() + 32, xy.end()),
                       "1234567812345678", msg);
  for (int i = 0; i < 8; ++i) {
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0xFF, sizeof sig);
    ASSERT_EQ(SKF_ECCSignData(cont, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(bytes(sig.r, sig.r + 32), bytes(32, 0));
    EXPECT_EQ(bytes(sig.s, sig.s + 32), bytes(32, 0));
    bytes r(sig.r + 32, sig.r + 64), s(sig.s + 32, sig.s + 64);
    EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", msg, r, s));
    EXPECT_EQ(SKF_ECCVerify(dev, &gen, e.data(), 32, &sig), SAR_OK);
    sig.s[63] ^= 1;
    EXPECT_EQ(SKF_ECCVerify(dev, &gen, e.data(), 32, &sig), SAR_HASHNOTEQUALERR);
  }
  // The signature key pair also signs through the Ex form.
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ECCSignDataEx(cont, 1, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", msg,
                                      bytes(sig.r + 32, sig.r + 64),
                                      bytes(sig.s + 32, sig.s + 64)));
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(cont, &type), SAR_OK);
  EXPECT_EQ(type, 2u);
}

// An ECCCIPHERBLOB (with its ciphertext) from OpenSSL's DER and back.
ref::sm2_parts parts_of(const bytes& b) {
  uint32_t n = u32_at(b.data(), 160);
  return {bytes(b.begin() + 32, b.begin() + 64), bytes(b.begin() + 96, b.begin() + 128),
          bytes(b.begin() + 128, b.begin() + 160), bytes(b.begin() + 164, b.begin() + 164 + n)};
}

// An OpenSSL key from the bytes of an ECCPUBLICKEYBLOB.
ref::pkey_ptr sm2_key_from(const bytes& blob) {
  return ref::sm2_key(bytes(blob.begin() + 36, blob.begin() + 68),
                      bytes(blob.begin() + 100, blob.begin() + 132));
}

// An ENVELOPEDKEYBLOB (and its 16 ciphertext bytes) carrying `d` for the
// container whose signature public key is `sign_pub`.
bytes envelope_for(const bytes& sign_pub, const bytes& d, const bytes& x, const bytes& y) {
  ref::pkey_ptr wrap = sm2_key_from(sign_pub);
  return ref::enveloped_key_blob(wrap.get(), ref::hex("8899AABBCCDDEEFF0011223344556677"), d, x, y);
}

TEST_F(keys_e2e, Sm2EncryptionInteroperatesWithOpenSsl) {
  ECCPUBLICKEYBLOB sign_pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &sign_pub), SAR_OK);
  // An exchange key pair made by OpenSSL, imported in an envelope.
  ref::pkey_ptr exch = ref::generate("SM2");
  bytes d = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  bytes x = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
  bytes y = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  bytes env = envelope_for(
      bytes(reinterpret_cast<uint8_t*>(&sign_pub), reinterpret_cast<uint8_t*>(&sign_pub) + 132), d,
      x, y);
  ASSERT_EQ(SKF_ImportECCKeyPair(cont, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);
  bytes exch_blob = exported(FALSE, 132);
  bytes want_xy = x;
  want_xy.insert(want_xy.end(), y.begin(), y.end());
  EXPECT_EQ(xy_of(exch_blob), want_xy);

  for (size_t len : {1u, 16u, 32u, 100u, 256u}) {
    SCOPED_TRACE(len);
    bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(3 * i + 11);
    // OpenSSL encrypts, the library decrypts with the exchange key pair.
    auto der = ref::pkey_encrypt(exch.get(), plain);
    ASSERT_TRUE(der);
    bytes cb = ref::ecc_cipher_blob(*der);
    ULONG n = 0;
    ASSERT_EQ(SKF_ECCDecrypt(cont, reinterpret_cast<ECCCIPHERBLOB*>(cb.data()), nullptr, &n),
              SAR_OK);
    EXPECT_EQ(n, len);
    bytes out(len + 10);
    n = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ECCDecrypt(cont, reinterpret_cast<ECCCIPHERBLOB*>(cb.data()), out.data(), &n),
              SAR_OK);
    EXPECT_EQ(bytes(out.begin(), out.begin() + n), plain);

    // The library encrypts to the exported key, OpenSSL decrypts.
    bytes room(164 + len, 0xEE);
    ASSERT_EQ(
        SKF_ExtECCEncrypt(dev, reinterpret_cast<ECCPUBLICKEYBLOB*>(exch_blob.data()), plain.data(),
                          static_cast<ULONG>(len), reinterpret_cast<ECCCIPHERBLOB*>(room.data())),
        SAR_OK);
    EXPECT_EQ(bytes(room.begin(), room.begin() + 32), bytes(32, 0));
    EXPECT_EQ(u32_at(room.data(), 160), len);
    auto back = ref::pkey_decrypt(exch.get(), ref::join_sm2_der(parts_of(room)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  // The signature key pair decrypts through the shortcut that names the key pair by its kind.
  bytes plain = {1, 2, 3, 4, 5, 6, 7, 8};
  bytes room(164 + plain.size());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev, &sign_pub, plain.data(), 8,
                              reinterpret_cast<ECCCIPHERBLOB*>(room.data())),
            SAR_OK);
  bytes out(8);
  ULONG n = 8;
  ASSERT_EQ(
      SKFEX_ECCDecrypt(cont, 2, reinterpret_cast<ECCCIPHERBLOB*>(room.data()), out.data(), &n),
      SAR_OK);
  EXPECT_EQ(out, plain);
  n = 8;
  EXPECT_NE(SKF_ECCDecrypt(cont, reinterpret_cast<ECCCIPHERBLOB*>(room.data()), out.data(), &n),
            SAR_OK)
      << "the exchange key pair cannot decrypt what went to the signature key";
}

// The example of GM/T 0003.5: its private key imported as the exchange key
// pair gives the published public key; the published signature of "message
// digest" with the default user ID verifies; the token's own signature with
// that key verifies with OpenSSL.
TEST_F(keys_e2e, PublishedSm2Example) {
  ECCPUBLICKEYBLOB sign_pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &sign_pub), SAR_OK);
  bytes x = sm2_ref::example_x, y = sm2_ref::example_y;
  bytes env = envelope_for(
      bytes(reinterpret_cast<uint8_t*>(&sign_pub), reinterpret_cast<uint8_t*>(&sign_pub) + 132),
      sm2_ref::example_d, x, y);
  ASSERT_EQ(SKF_ImportECCKeyPair(cont, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);
  bytes blob = exported(FALSE, 132);
  ECCPUBLICKEYBLOB want;
  memset(&want, 0, sizeof want);
  want.BitLen = 256;
  memcpy(want.XCoordinate + 32, x.data(), 32);
  memcpy(want.YCoordinate + 32, y.data(), 32);
  EXPECT_EQ(memcmp(blob.data(), &want, 132), 0);

  bytes msg(sm2_ref::example_message.begin(), sm2_ref::example_message.end());
  EXPECT_EQ(sm2_ref::z_of(x, y, sm2_ref::example_id), sm2_ref::example_z);
  bytes e = ref::sm2_e(x, y, sm2_ref::example_id, msg);
  ASSERT_EQ(e, sm2_ref::example_e);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  bytes r = sm2_ref::example_r, s = sm2_ref::example_s;
  memcpy(sig.r + 32, r.data(), 32);
  memcpy(sig.s + 32, s.data(), 32);
  EXPECT_EQ(
      SKF_ECCVerify(dev, reinterpret_cast<ECCPUBLICKEYBLOB*>(blob.data()), e.data(), 32, &sig),
      SAR_OK);
  sig.r[63] ^= 1;
  EXPECT_NE(
      SKF_ECCVerify(dev, reinterpret_cast<ECCPUBLICKEYBLOB*>(blob.data()), e.data(), 32, &sig),
      SAR_OK);

  ECCSIGNATUREBLOB mine;
  ASSERT_EQ(SKF_ECCSignDataEx(cont, 0, e.data(), 32, &mine), SAR_OK);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), sm2_ref::example_id, msg, bytes(mine.r + 32, mine.r + 64),
                                      bytes(mine.s + 32, mine.s + 64)));
}

// --- RSA ------------------------------------------------------------------------

bytes digest_info_sha256(const bytes& msg) {
  bytes v = ref::hex("3031300d060960864801650304020105000420");
  bytes h = ref::digest(EVP_sha256(), msg);
  v.insert(v.end(), h.begin(), h.end());
  return v;
}

TEST_F(keys_e2e, RsaSignaturesVerifyWithOpenSsl) {
  struct {
    uint32_t bits;
    bool ex;
  } cases[] = {{1024, false}, {2048, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    RSAPUBLICKEYBLOB gen;
    ASSERT_EQ(
        c.ex ? SKF_GenRSAKeyPairEx(cont, 1, c.bits, &gen) : SKF_GenRSAKeyPair(cont, c.bits, &gen),
        SAR_OK);
    bytes blob = exported(TRUE, 268);
    EXPECT_EQ(memcmp(&gen, blob.data(), 268), 0);
    ref::pkey_ptr key = rsa_from_blob(blob, c.bits);
    ASSERT_TRUE(key);
    bytes msg(777, 0x4D);
    bytes info = digest_info_sha256(msg);
    ULONG n = 0;
    ASSERT_EQ(SKF_RSASignData(cont, info.data(), static_cast<ULONG>(info.size()), nullptr, &n),
              SAR_OK);
    ASSERT_EQ(n, c.bits / 8);
    bytes sig(n);
    ASSERT_EQ(SKF_RSASignData(cont, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n),
              SAR_OK);
    EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, sig));
    // The token verifies it with the exported key and with its own.
    EXPECT_EQ(SKF_RSAVerify(dev, reinterpret_cast<RSAPUBLICKEYBLOB*>(blob.data()), info.data(),
                            static_cast<ULONG>(info.size()), sig.data(), n),
              SAR_OK);
    bytes h = ref::digest(EVP_sha256(), msg);
    EXPECT_EQ(SKF_RSAVerifyEx(cont, 1, SGD_SHA256, h.data(), 32, sig.data(), n), SAR_OK);
    sig[3] ^= 1;
    EXPECT_EQ(SKF_RSAVerify(dev, reinterpret_cast<RSAPUBLICKEYBLOB*>(blob.data()), info.data(),
                            static_cast<ULONG>(info.size()), sig.data(), n),
              SAR_HASHNOTEQUALERR);
    // SKF_RSASignEx with a hash identifier signs the digest in its DigestInfo.
    bytes sig2(n);
    ASSERT_EQ(SKF_RSASignEx(cont, 1, SGD_SHA256, h.data(), 32, sig2.data(), &n), SAR_OK);
    EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, sig2));
  }
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(cont, &type), SAR_OK);
  EXPECT_EQ(type, 1u);
}

// The RSAPRIVATEKEYBLOB of an OpenSSL key, built through the structure.
RSAPRIVATEKEYBLOB private_blob(EVP_PKEY* k, uint32_t bits) {
  RSAPRIVATEKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.AlgID = SGD_RSA;
  b.BitLen = bits;
  size_t w = bits / 8, h = w / 2;
  auto put = [&](BYTE* field, size_t size, const char* name, size_t width) {
    bytes v = ref::bn_param(k, name, width);
    memcpy(field + size - width, v.data(), width);
  };
  put(b.Modulus, 256, OSSL_PKEY_PARAM_RSA_N, w);
  put(b.PublicExponent, 4, OSSL_PKEY_PARAM_RSA_E, 4);
  put(b.PrivateExponent, 256, OSSL_PKEY_PARAM_RSA_D, w);
  put(b.Prime1, 128, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
  put(b.Prime2, 128, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
  put(b.Prime1Exponent, 128, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
  put(b.Prime2Exponent, 128, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
  put(b.Coefficient, 128, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
  return b;
}

// A key OpenSSL made, imported plainly: PKCS#1 v1.5 signatures are
// deterministic, so the token's signature equals OpenSSL's own; encryption
// works both ways.
TEST_F(keys_e2e, ImportedRsaKeyAgreesWithOpenSsl) {
  ref::pkey_ptr k = ref::generate("RSA", 2048);
  RSAPRIVATEKEYBLOB blob = private_blob(k.get(), 2048);
  ASSERT_EQ(SKF_ImportExtRSAKeyPair(cont, 0, &blob), SAR_OK);
  bytes pub = exported(FALSE, 268);
  EXPECT_EQ(bytes(pub.begin() + 8, pub.begin() + 264),
            ref::bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, 256));
  ASSERT_EQ(SKF_ImportExtRSAKeyPair(cont, 1, &blob), SAR_OK);

  bytes msg = {'a', 'b', 'c'};
  bytes info = digest_info_sha256(msg);
  bytes sig(256);
  ULONG n = 256;
  ASSERT_EQ(SKF_RSASignData(cont, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n),
            SAR_OK);
  ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
  bytes want(256);
  size_t wn = want.size();
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), want.data(), &wn, msg.data(), msg.size()), 1);
  EXPECT_EQ(sig, want);

  bytes secret = ref::hex("CAFEBABE00112233");
  bytes ct(256);
  n = 256;
  ASSERT_EQ(SKF_RSAEncrypt(cont, 0, secret.data(), 8, ct.data(), &n), SAR_OK);
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(ref::pkey_decrypt(k.get(), ct, true), secret);
  auto by_openssl = ref::pkey_encrypt(k.get(), secret, true);
  bytes out(256);
  n = 256;
  ASSERT_EQ(SKF_RSAPrvKeyDecrypt(cont, by_openssl->data(), 256, out.data(), &n), SAR_OK);
  EXPECT_EQ(bytes(out.begin(), out.begin() + n), secret);

  // Raw operations: the public one undoes the private one.
  bytes m(256, 0x21);
  m[0] = 0x00;
  bytes c(256), back(256);
  n = 256;
  ASSERT_EQ(SKFEX_RSADecrypt(cont, m.data(), 256, c.data(), &n, 2), SAR_OK);
  n = 256;
  ASSERT_EQ(SKF_RSAPublicOperation(cont, 1, c.data(), 256, back.data(), &n), SAR_OK);
  EXPECT_EQ(back, m);

  ASSERT_EQ(SKF_DeleteKeyPair(cont, 0), SAR_OK);
  n = 0;
  EXPECT_EQ(SKF_ExportPublicKey(cont, FALSE, nullptr, &n), SAR_KEYNOTFOUNTERR);
}

// --- Login ----------------------------------------------------------------------

TEST_F(keys_e2e, LoggedOutOperationsAreRefused) {
  ECCPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_OK);
  HCONTAINER rsa_cont = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, text("rsa"), &rsa_cont), SAR_OK);
  RSAPUBLICKEYBLOB rpub;
  ASSERT_EQ(SKF_GenRSAKeyPairEx(rsa_cont, 1, 1024, &rpub), SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);

  bytes e(32, 7), in(128, 1), out(300);
  ULONG n = 300;
  ECCSIGNATUREBLOB sig;
  bytes cb(164 + 16, 0);
  uint32_t sixteen = 16;
  memcpy(cb.data() + 160, &sixteen, 4);
  auto run_all = [&]() {
    std::vector<std::pair<const char*, ULONG>> got;
    n = 300;
    got.push_back({"RSASignData", SKF_RSASignData(rsa_cont, e.data(), 32, out.data(), &n)});
    n = 300;
    got.push_back(
        {"RSASignEx", SKF_RSASignEx(rsa_cont, 1, SGD_SHA256, e.data(), 32, out.data(), &n)});
    n = 300;
    got.push_back({"RSAPrivateOperation",
                   SKF_RSAPrivateOperation(rsa_cont, 1, in.data(), 128, out.data(), &n)});
    n = 300;
    got.push_back({"RSADecrypt", SKF_RSADecrypt(rsa_cont, 1, in.data(), 128, out.data(), &n)});
    got.push_back({"GenRSAKeyPair", SKF_GenRSAKeyPair(rsa_cont, 1024, &rpub)});
    got.push_back({"DeleteKeyPair", SKF_DeleteKeyPair(rsa_cont, 1)});
    got.push_back({"ECCSignData", SKF_ECCSignData(cont, e.data(), 32, &sig)});
    got.push_back({"ECCSignDataEx", SKF_ECCSignDataEx(cont, 1, e.data(), 32, &sig)});
    n = 300;
    got.push_back({"ECCDecrypt", SKF_ECCDecrypt(cont, reinterpret_cast<ECCCIPHERBLOB*>(cb.data()),
                                                out.data(), &n)});
    n = 300;
    got.push_back({"ECCPrvKeyDecryptEx",
                   SKF_ECCPrvKeyDecryptEx(cont, 1, reinterpret_cast<ECCCIPHERBLOB*>(cb.data()),
                                          out.data(), &n)});
    return got;
  };
  for (const auto& [name, r] : run_all()) EXPECT_EQ(r, SAR_USER_NOT_LOGGED_IN) << name;
  EXPECT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), 0x0B000033u);

  // The handle claims a login the token does not have: the token refuses.
  ASSERT_EQ(VKF_SetApplicationExtAtttr(app, 0x80002003), SAR_OK);
  for (const auto& [name, r] : run_all())
    EXPECT_EQ(r, SAR_USER_NOT_LOGGED_IN) << name << " (token)";
  EXPECT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_USER_NOT_LOGGED_IN);

  // Public operations need no login; the key pairs are still there.
  EXPECT_EQ(exported(TRUE, 132).size(), 132u);
  n = 300;
  EXPECT_EQ(SKF_RSAEncrypt(rsa_cont, 1, in.data(), 16, out.data(), &n), SAR_OK);
}

// A login made through another handle: the signing state check asks the
// token and records the login on this handle.
TEST_F(keys_e2e, SigningHonoursALoginMadeElsewhere) {
  ECCPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_OK);
  HAPPLICATION other = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev, text("KEYAPP"), &other), SAR_OK);
  HCONTAINER c2 = nullptr;
  ASSERT_EQ(SKF_OpenContainer(other, text("keys"), &c2), SAR_OK);
  bytes e(32, 0x42);
  ECCSIGNATUREBLOB sig;
  // Not recorded on this handle: functions that check the handle refuse...
  ECCPUBLICKEYBLOB again;
  EXPECT_EQ(SKF_GenECCKeyPair(c2, SGD_SM2_1, &again), 0x0B000033u);
  // ...the signing function asks the token, which has the login.
  ASSERT_EQ(SKF_ECCSignData(c2, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ECCVerify(dev, &pub, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_GenECCKeyPair(c2, SGD_SM2_1, &again), SAR_OK) << "the login is now recorded";
}

}  // namespace
