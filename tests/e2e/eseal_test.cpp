// E-seal functions through skf.h against a virtual token: a key imported
// enciphered to the container's SM2 key lands in its key file, seal data
// written and read back deciphers with it, and ZAL_Encrypt, ZAL_Decrypt and
// ZAL_Mac with 0 and 2 diversification passes equal the same computation
// done here with OpenSSL; the bounds on IVs and diversification blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/sm2_blobs.h"
#include "support/virtual_bus.h"

using namespace skf_test;

namespace {

constexpr ULONG key_index = 12;

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 29 * i);
  return b;
}

class eseal_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVHANDLE dev = connect_first();
    ASSERT_NE(dev, nullptr);
    c = open_logged_container(dev, "seal");
    ref::pkey_ptr k = ref::generate("SM2");
    sm2_numbers n = numbers_of(k.get());
    ECCPUBLICKEYBLOB pub = sm2_public_blob(n.x, n.y);
    ECCPRIVATEKEYBLOB pri = sm2_private_blob(n.d);
    ASSERT_EQ(SKF_ImportExtECCKeyPair(c.cont, 0, &pub, &pri), SAR_OK);
    auto der = ref::pkey_encrypt(k.get(), key);
    ASSERT_TRUE(der);
    bytes blob = ref::ecc_cipher_blob(*der);
    ASSERT_EQ(ZAL_ImportSymmKey(c.cont, key_index, reinterpret_cast<ECCCIPHERBLOB*>(blob.data())),
              SAR_OK);
  }

  // The key after `passes` diversification passes, computed with OpenSSL:
  // each pass enciphers block i with the current key, the output becomes
  // the start of the next key.
  bytes diversified(const EVP_CIPHER* c, const bytes& iv, const bytes& div, size_t passes) {
    bytes k = key;
    for (size_t i = 0; i < passes; ++i)
      k = sm4(true, c, k,
              bytes(div.begin() + 16 * static_cast<long>(i),
                    div.begin() + 16 * static_cast<long>(i + 1)),
              false, iv);
    return k;
  }

  ULONG zal(decltype(&ZAL_Encrypt) f, ULONG alg, bytes iv, ULONG passes, bytes div, const bytes& in,
            bytes* out, ULONG block = 16) {
    out->assign(in.size() + 32, 0);
    ULONG n = static_cast<ULONG>(out->size());
    ULONG r = f(c.app, key_index, alg, iv.empty() ? nullptr : iv.data(),
                static_cast<ULONG>(iv.size()), passes, div.empty() ? nullptr : div.data(), block,
                const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out->data(), &n);
    out->resize(r == SAR_OK ? n : 0);
    return r;
  }

  virtual_bus bus;
  logged_container c;
  bytes key = ref::hex("0123456789ABCDEFFEDCBA9876543210");
};

TEST_F(eseal_e2e, KeyFileAndSealDataRoundTrip) {
  FILEATTRIBUTE info;
  ASSERT_EQ(SKF_GetFileInfo(c.app, text("12"), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, 64u);
  EXPECT_EQ(info.ReadRights, 0x10u);

  for (size_t size : {48u, 32u}) {
    SCOPED_TRACE(size);
    bytes seal = pattern(size, static_cast<uint8_t>(size));
    bytes sealed = sm4(true, EVP_sm4_ecb(), key, seal, false);
    ASSERT_EQ(ZAL_WriteESealData(c.app, sealed.data(), static_cast<ULONG>(sealed.size())), SAR_OK);
    ULONG n = 0;
    ASSERT_EQ(ZAL_ReadESealData(c.app, key_index, 0, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, size) << "the file's size, which is the plaintext's";
    bytes out(size);
    n = static_cast<ULONG>(size - 1);
    EXPECT_EQ(ZAL_ReadESealData(c.app, key_index, 0, out.data(), &n),
              SKF_SAR_ESEAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, size);
    ASSERT_EQ(ZAL_ReadESealData(c.app, key_index, 0, out.data(), &n), SAR_OK);
    EXPECT_EQ(out, seal);
  }
  // Another key index reads another (missing) key file.
  bytes out(32);
  ULONG n = 32;
  EXPECT_EQ(ZAL_ReadESealData(c.app, 13, 0, out.data(), &n), SAR_FILE_NOT_EXIST);
}

TEST_F(eseal_e2e, CiphersAndMacsEqualOpenSslWithAndWithoutDiversification) {
  bytes input = pattern(48, 7);
  bytes div = pattern(32, 99);
  bytes iv = pattern(16, 3);
  for (ULONG passes : {0u, 2u}) {
    SCOPED_TRACE(passes);
    bytes out;
    // ECB: the diversification ignores the IV as the cipher does.
    bytes k = diversified(EVP_sm4_ecb(), bytes(16, 0), div, passes);
    ASSERT_EQ(zal(ZAL_Encrypt, SGD_SM4_ECB, {}, passes, div, input, &out), SAR_OK);
    EXPECT_EQ(out, sm4(true, EVP_sm4_ecb(), k, input, false));
    bytes back;
    ASSERT_EQ(zal(ZAL_Decrypt, SGD_SM4_ECB, {}, passes, div, out, &back), SAR_OK);
    EXPECT_EQ(back, input);
    // CBC with the caller's IV in every pass.
    k = diversified(EVP_sm4_cbc(), iv, div, passes);
    ASSERT_EQ(zal(ZAL_Encrypt, SGD_SM4_CBC, iv, passes, div, input, &out), SAR_OK);
    EXPECT_EQ(out, sm4(true, EVP_sm4_cbc(), k, input, false, iv));
    // CBC-MAC with the IV as the first chaining value: the last block of
    // SM4-CBC over the data.
    k = diversified(EVP_sm4_ecb(), iv, div, passes);
    ASSERT_EQ(zal(ZAL_Mac, SGD_SM4_ECB, iv, passes, div, input, &out), SAR_OK);
    bytes cbc = sm4(true, EVP_sm4_cbc(), k, input, false, iv);
    EXPECT_EQ(out, bytes(cbc.end() - 16, cbc.end()));
  }
}

TEST_F(eseal_e2e, Refusals) {
  bytes out;
  bytes input(16, 1);
  EXPECT_EQ(zal(ZAL_Encrypt, SGD_SM4_ECB, bytes(33, 0), 0, {}, input, &out), SAR_INVALIDPARAMERR);
  EXPECT_EQ(zal(ZAL_Encrypt, SGD_SM4_ECB, {}, 1, bytes(33, 0), input, &out, 33),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(zal(ZAL_Encrypt, SGD_SM4_ECB, {}, 1, {}, input, &out), SAR_INVALIDPARAMERR);
  ULONG n = 16;
  bytes o(16);
  EXPECT_EQ(ZAL_Mac(nullptr, key_index, SGD_SM4_ECB, nullptr, 0, 0, nullptr, 0, input.data(), 16,
                    o.data(), &n),
            SKF_SAR_ESEAL_INVALID_APPLICATION);
}

}  // namespace
