// External-key operations through skf.h against a virtual token, OpenSSL as
// the reference: the pairs the token generates in working memory are whole
// keys OpenSSL accepts, OpenSSL keys loaded into working memory sign,
// decrypt and run raw operations that OpenSSL checks, and the public-key
// operations interoperate with OpenSSL; the listed argument refusals.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/sm2_blobs.h"
#include "support/virtual_bus.h"

using namespace skf_test;

namespace {

// Raw RSA with OpenSSL (no padding).
bytes raw_rsa(EVP_PKEY* k, const bytes& in, bool private_key) {
  ossl::pkey_ctx_ptr owner(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  EVP_PKEY_CTX* ctx = owner.get();
  bytes out(512);
  size_t n = out.size();
  bool ok = private_key ? (EVP_PKEY_sign_init(ctx) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                           EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size()) == 1)
                        : (EVP_PKEY_verify_recover_init(ctx) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                           EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size()) == 1);
  EXPECT_TRUE(ok);
  out.resize(ok ? n : 0);
  return out;
}

bytes below_modulus(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  b[0] = 0x01;
  return b;
}

class ext_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
  }
  virtual_bus bus;
  DEVHANDLE dev = nullptr;
};

TEST_F(ext_e2e, GeneratedRsaPairIsAKeyOpenSslAccepts) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPRIVATEKEYBLOB blob;
    memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(SKF_GenExtRSAKey(dev, bits, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, bits);
    // The numbers make a key: the token's import check accepts the blob
    // back into working memory, and OpenSSL's public operation undoes the
    // private operation with it.
    RSAPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    pub.AlgID = blob.AlgID;
    pub.BitLen = blob.BitLen;
    memcpy(pub.Modulus, blob.Modulus, 256);
    memcpy(pub.PublicExponent, blob.PublicExponent, 4);
    ref::pkey_ptr k = rsa_key_of(pub);
    ASSERT_TRUE(k);
    bytes in = below_modulus(bits / 8);
    bytes out(bits / 8);
    ULONG n = static_cast<ULONG>(out.size());
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &blob, in.data(), bits / 8, out.data(), &n), SAR_OK);
    EXPECT_EQ(raw_rsa(k.get(), out, false), in);
  }
}

TEST_F(ext_e2e, RsaOperationsWithCallerKeys) {
  ref::pkey_ptr k = ref::generate("RSA", 2048);
  RSAPRIVATEKEYBLOB pri = rsa_private_blob(k.get(), 2048);
  RSAPUBLICKEYBLOB pub = rsa_public_blob(k.get(), 2048);
  bytes in = below_modulus(256);

  // Private operation in working memory, checked by OpenSSL's public one.
  bytes out(256);
  ULONG n = 0;
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &pri, in.data(), 256, nullptr, &n),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &pri, in.data(), 256, nullptr, &n), SAR_OK)
      << "a null output with room enough gives the length only";
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &pri, in.data(), 256, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, raw_rsa(k.get(), in, true));

  // Public operation with the caller's key; OpenSSL's private one undoes it.
  n = 0;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), 256, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 256u);
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), 256, out.data(), &n), SAR_OK);
  EXPECT_EQ(raw_rsa(k.get(), out, true), in);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), 255, out.data(), &n),
            SAR_INVALIDPARAMERR);

  // PKCS#1 v1.5 encryption that OpenSSL decrypts.
  bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
  n = static_cast<ULONG>(out.size());
  ASSERT_EQ(
      SKF_ExtRSAEncrypt(dev, &pub, msg.data(), static_cast<ULONG>(msg.size()), out.data(), &n),
      SAR_OK);
  EXPECT_EQ(ref::pkey_decrypt(k.get(), bytes(out.begin(), out.begin() + n), true), msg);

  // A SHA-256 signature OpenSSL made verifies; a changed one does not.
  bytes h = ref::digest(EVP_sha256(), msg);
  ossl::pkey_ctx_ptr owner(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  EVP_PKEY_CTX* ctx = owner.get();
  bytes sig(256);
  size_t sl = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sl, h.data(), h.size()), 1);
  EXPECT_EQ(SKF_ExtRSAVerify(dev, &pub, SGD_SHA256, h.data(), 32, sig.data(), 256), SAR_OK);
  sig[10] ^= 1;
  EXPECT_EQ(SKF_ExtRSAVerify(dev, &pub, SGD_SHA256, h.data(), 32, sig.data(), 256),
            SAR_HASHNOTEQUALERR);
  EXPECT_EQ(SKF_ExtRSAVerify(dev, &pub, SGD_SHA256, h.data(), 32, sig.data(), 255),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAVerify(nullptr, &pub, SGD_SHA256, h.data(), 32, sig.data(), 256),
            SAR_INVALIDPARAMERR);
}

TEST_F(ext_e2e, Sm2OperationsWithGeneratedAndCallerKeys) {
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  ASSERT_EQ(SKF_GenExtECCKeyPair(dev, &pub, &pri), SAR_OK);
  EXPECT_EQ(pub.BitLen, 256u);
  EXPECT_EQ(pri.BitLen, 256u);
  bytes d = tail32(pri.PrivateKey);
  // OpenSSL accepts the pair (the private key belongs to the public one).
  ref::pkey_ptr k = ref::sm2_key(tail32(pub.XCoordinate), tail32(pub.YCoordinate), &d);
  ASSERT_TRUE(k);
  ossl::pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);

  // Signing with the caller's private key; OpenSSL verifies with the ID.
  bytes msg = {'e', 'x', 't'};
  bytes e = ref::sm2_e(tail32(pub.XCoordinate), tail32(pub.YCoordinate), "1234567812345678", msg);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  ASSERT_EQ(SKF_ExtECCSign(dev, &pri, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(
      ref::sm2_verify_message(k.get(), "1234567812345678", msg, tail32(sig.r), tail32(sig.s)));
  EXPECT_EQ(SKF_ExtECCSign(dev, &pri, e.data(), 31, &sig), SAR_INDATALENERR);

  // Decryption of what OpenSSL encrypted to that key.
  bytes plain = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  auto der = ref::pkey_encrypt(k.get(), plain);
  ASSERT_TRUE(der);
  bytes cb = ref::ecc_cipher_blob(*der);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cb.data());
  ULONG n = 0;
  ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, blob, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, plain.size());
  bytes out(plain.size());
  n = static_cast<ULONG>(plain.size() - 1);
  EXPECT_EQ(SKF_ExtECCDecrypt(dev, &pri, blob, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, plain.size() - 1) << "the length is left as it was";
  n = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, blob, out.data(), &n), SAR_OK);
  EXPECT_EQ(out, plain);
}

TEST_F(ext_e2e, Sm2PairImportedIntoAContainerSigns) {
  logged_container c = open_logged_container(dev, "ext");
  ref::pkey_ptr k = ref::generate("SM2");
  sm2_numbers nums = numbers_of(k.get());
  ECCPUBLICKEYBLOB pub = sm2_public_blob(nums.x, nums.y);
  ECCPRIVATEKEYBLOB pri = sm2_private_blob(nums.d);
  ASSERT_EQ(SKF_ImportExtECCKeyPair(c.cont, 1, &pub, &pri), SAR_OK);
  bytes msg = {'c'};
  bytes e = ref::sm2_e(nums.x, nums.y, "1234567812345678", msg);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ECCSignData(c.cont, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(
      ref::sm2_verify_message(k.get(), "1234567812345678", msg, tail32(sig.r), tail32(sig.s)));
  // A private key of another pair is refused.
  ref::pkey_ptr other = ref::generate("SM2");
  ECCPRIVATEKEYBLOB wrong = sm2_private_blob(numbers_of(other.get()).d);
  EXPECT_NE(SKF_ImportExtECCKeyPair(c.cont, 0, &pub, &wrong), SAR_OK);
  EXPECT_EQ(SKF_ImportExtECCKeyPair(c.cont, 0, nullptr, &pri), SAR_INVALIDPARAMERR);
}

}  // namespace
