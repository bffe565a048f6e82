// skf.dll against skf-vtoken.exe: key pairs made on the token sign, and
// OpenSSL verifies the signatures with the public key the container exports.
#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "windows/e2e_support.h"

namespace {

using ref::bytes;

// Gives each test a new application with the user logged in and one empty container, `cont_`, in
// which the test generates its key pair. Neither test sees the other's keys.
class Keys : public skf_wtest::served_tokens {
 protected:
  void SetUp() override {
    served_tokens::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // code below would go on to connect.
    if (HasFatalFailure()) return;
    DEVHANDLE dev = connect(0);
    ASSERT_NE(dev, nullptr);
    app_ = skf_wtest::create_app(dev, fresh_name("KEY"), "admin-pin-1", "user-pin-1", 5);
    ASSERT_NE(app_, nullptr);
    ULONG retry = 0;
    std::string pin = "user-pin-1", name = "keys";
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(app_, name.data(), &cont_), SAR_OK);
  }
  void TearDown() override {
    // Runs even when SetUp stopped halfway, hence the null checks. The container is closed before
    // the application it belongs to, and the base class is torn down last.
    if (cont_ != nullptr) SKF_CloseContainer(cont_);
    if (app_ != nullptr) SKF_CloseApplication(app_);
    served_tokens::TearDown();
  }

  // The container's signature public key as the bytes of its blob.
  bytes exported(ULONG size) {
    ULONG n = 0;
    EXPECT_EQ(SKF_ExportPublicKey(cont_, TRUE, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, size);
    bytes blob(n);
    EXPECT_EQ(SKF_ExportPublicKey(cont_, TRUE, blob.data(), &n), SAR_OK);
    return blob;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER cont_ = nullptr;
};

TEST_F(Keys, Sm2SignaturesVerifyWithOpenSsl) {
  ECCPUBLICKEYBLOB made;
  ASSERT_EQ(SKF_GenECCKeyPair(cont_, SGD_SM2_1, &made), SAR_OK);
  const bytes blob = exported(sizeof(ECCPUBLICKEYBLOB));
  ASSERT_EQ(blob.size(), sizeof made);
  EXPECT_EQ(memcmp(&made, blob.data(), sizeof made), 0);
  // BitLen, then X and Y right-aligned in 64-byte fields.
  uint32_t bits = 0;
  memcpy(&bits, blob.data(), 4);
  EXPECT_EQ(bits, 256u);
  // X's field starts at 4, after BitLen, and its 32 value bytes fill the second half, 36 to 67.
  // Y's field starts at 68, so its value lies at 100 to 131.
  const bytes x(blob.begin() + 36, blob.begin() + 68), y(blob.begin() + 100, blob.begin() + 132);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  ASSERT_TRUE(key);

  const std::string id = "1234567812345678";
  for (const bytes& msg : {bytes{'a', 'b', 'c'}, bytes(3000, 0x5A)}) {
    SCOPED_TRACE(msg.size());
    // The token signs this digest, not the message. It depends on the public key and the id as
    // well, so the verification must be given the same id.
    bytes e = ref::sm2_e(x, y, id, msg);
    ECCSIGNATUREBLOB sig;
    // Filled with a non-zero byte so that the zero checks on the upper halves of r and s prove the
    // token wrote them.
    memset(&sig, 0xEE, sizeof sig);
    ASSERT_EQ(SKF_ECCSignData(cont_, e.data(), static_cast<ULONG>(e.size()), &sig), SAR_OK);
    EXPECT_EQ(bytes(sig.r, sig.r + 32), bytes(32, 0));
    EXPECT_EQ(bytes(sig.s, sig.s + 32), bytes(32, 0));
    bytes r(sig.r + 32, sig.r + 64), s(sig.s + 32, sig.s + 64);
    EXPECT_TRUE(ref::sm2_verify_message(key.get(), id, msg, r, s));
    // Not some signature that verifies anything: another message fails.
    bytes other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(ref::sm2_verify_message(key.get(), id, other, r, s));
  }
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(cont_, &type), SAR_OK);
  EXPECT_EQ(type, 2u);  // SM2
}

TEST_F(Keys, Rsa2048SignaturesVerifyWithOpenSsl) {
  RSAPUBLICKEYBLOB made;
  ASSERT_EQ(SKF_GenRSAKeyPair(cont_, 2048, &made), SAR_OK);
  const bytes blob = exported(sizeof(RSAPUBLICKEYBLOB));
  ASSERT_EQ(blob.size(), sizeof made);
  EXPECT_EQ(memcmp(&made, blob.data(), sizeof made), 0);
  uint32_t alg = 0, bits = 0;
  memcpy(&alg, blob.data(), 4);
  memcpy(&bits, blob.data() + 4, 4);
  EXPECT_EQ(alg, 0x00010000u);
  EXPECT_EQ(bits, 2048u);
  // The modulus follows the two 4-byte numbers: 256 bytes from 8 to 263, then the 4-byte exponent
  // from 264 to 267.
  ref::pkey_ptr key = ref::rsa_public_key(bytes(blob.begin() + 8, blob.begin() + 264),
                                          bytes(blob.begin() + 264, blob.begin() + 268));
  ASSERT_TRUE(key);

  // The token signs the PKCS#1 DigestInfo of the message's SHA-256.
  const bytes msg(777, 0x4D);
  bytes info = ref::hex("3031300d060960864801650304020105000420");
  const bytes h = ref::digest(EVP_sha256(), msg);
  // The 19-byte prefix and the 32-byte hash make 51 bytes. The signature is 256 bytes long, so
  // padding up to the modulus is left to the token.
  info.insert(info.end(), h.begin(), h.end());
  ULONG n = 0;
  // A null signature buffer only asks for the length: 2048 bits give 256 bytes.
  ASSERT_EQ(SKF_RSASignData(cont_, info.data(), static_cast<ULONG>(info.size()), nullptr, &n), SAR_OK);
  ASSERT_EQ(n, 256u);
  bytes sig(n);
  ASSERT_EQ(SKF_RSASignData(cont_, info.data(), static_cast<ULONG>(info.size()), sig.data(), &n), SAR_OK);
  ASSERT_EQ(n, 256u);
  EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, sig));
  bytes other = msg;
  // One flipped bit changes the hash, so the same signature must now be refused.
  other[10] ^= 1;
  EXPECT_FALSE(ref::rsa_verify_message(key.get(), EVP_sha256(), other, sig));
  ULONG type = 0;
  ASSERT_EQ(SKF_GetContainerType(cont_, &type), SAR_OK);
  EXPECT_EQ(type, 1u);  // RSA
}

}  // namespace
