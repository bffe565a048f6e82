// RSA key-pair import through skf.h against a virtual token, with keys
// OpenSSL made: the DER conversion gives the blob OpenSSL's numbers make;
// an enciphered blob takes the token path, an enciphered DER key (PKCS#1 or
// PKCS#8, 1024 and 2048 bits) the DER path; afterwards the encryption key
// pair signs what the original OpenSSL key verifies. Keys above 2048 bits
// and keys of another type are refused before any key is imported.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/virtual_bus.h"

using namespace skf_test;

namespace {

// Covers the import in two layers: the DER-to-blob conversion is compared byte for byte with a
// blob built from OpenSSL's numbers, then whole imports run against the virtual token. The fixture
// makes a signature key pair in a container; a test enciphers a private key under a fixed SM4
// session key and wraps that session key with the signature public key. The path an import took is
// read from the INS bytes in the token's history, so the history is cleared before such an import.
// A signature checked with the original key then proves that the right key arrived.
enum class der_form { pkcs1, pkcs8 };

bytes der_of(EVP_PKEY* k, der_form f) {
  // Must start as null: OpenSSL then allocates the buffer and leaves p at its start, whereas a
  // non-null pointer would be written through and advanced past the data.
  unsigned char* p = nullptr;
  int n = 0;
  if (f == der_form::pkcs1) {
    n = i2d_PrivateKey(k, &p);
  } else {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        EVP_PKEY2PKCS8(k), PKCS8_PRIV_KEY_INFO_free);
    n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) : -1;
  }
  // Takes the buffer before the length is checked, so it is released on the failure path too.
  ossl::openssl_bytes_ptr owner(p);
  EXPECT_GT(n, 0);
  bytes out;
  // A failed encoding gives an empty result and a non-fatal failure; the calling test carries on.
  if (n > 0) out.assign(p, p + n);
  return out;
}

// Copies the whole structure, including the bytes a short key leaves unused, so comparing two
// results also checks where each number sits in its field.
bytes blob_bytes(const RSAPRIVATEKEYBLOB& b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  return bytes(p, p + sizeof b);
}

// Whether the token received a command with this INS.
bool saw(vtoken::token& t, uint8_t ins) {
  // Looks at everything recorded since the last clear_history(), and skips records that did not
  // parse.
  for (const auto& r : t.history())
    if (r.parsed && r.ins == ins) return true;
  return false;
}
constexpr uint8_t ins_import_rsa_key_pair = 0x56;
constexpr uint8_t ins_import_ext_rsa_key_pair = 0x20;
constexpr uint8_t ins_destroy_session_key = 0xC4;

TEST(DerConversion, BlobHoldsOpenSslNumbersRightAligned) {
  for (uint32_t bits : {1024u, 2048u}) {
    ref::pkey_ptr k = ref::generate("RSA", static_cast<int>(bits));
    for (der_form f : {der_form::pkcs1, der_form::pkcs8}) {
      SCOPED_TRACE(std::to_string(bits) + (f == der_form::pkcs1 ? " PKCS#1" : " PKCS#8"));
      bytes der = der_of(k.get(), f);
      RSAPRIVATEKEYBLOB blob;
      // The comparison covers every byte of the blob, so leftover stack contents must not show
      // through where the conversion writes nothing.
      memset(&blob, 0, sizeof blob);
      ASSERT_EQ(VKF_X509Der2RSAPRIVATEKEYBLOB(der.data(), static_cast<ULONG>(der.size()), &blob),
                0u);
      EXPECT_EQ(blob_bytes(blob), blob_bytes(rsa_private_blob(k.get(), bits)));
    }
  }
}

TEST(DerConversion, RefusesWhatIsNoRsaKeyOfAtMost2048Bits) {
  ref::pkey_ptr big = ref::generate("RSA", 3072);
  ref::pkey_ptr ec = ref::generate("SM2");
  bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  for (const bytes& der :
       {der_of(big.get(), der_form::pkcs8), der_of(ec.get(), der_form::pkcs8), garbage}) {
    RSAPRIVATEKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    EXPECT_EQ(VKF_X509Der2RSAPRIVATEKEYBLOB(const_cast<BYTE*>(der.data()),
                                            static_cast<ULONG>(der.size()), &blob),
              1u);
    EXPECT_EQ(blob_bytes(blob), bytes(sizeof blob, 0)) << "nothing is placed into the blob";
  }
  EXPECT_EQ(VKF_X509Der2RSAPRIVATEKEYBLOB(nullptr, 5, nullptr), 1u);
}

class import_e2e : public ::testing::Test {
 protected:
  // The order matters: the container needs the device, the key pair needs the container, and wrap
  // is built from the public key just generated. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    c = open_logged_container(dev, "import");
    ASSERT_EQ(SKF_GenRSAKeyPair(c.cont, 2048, &sign_pub), SAR_OK);
    wrap = rsa_key_of(sign_pub);
  }
  // The session key wrapped with the container's signature public key.
  bytes wrapped() {
    auto w = ref::pkey_encrypt(wrap.get(), session, true);
    EXPECT_TRUE(w);
    return w ? *w : bytes();
  }
  // The imported encryption key pair signs; the original key verifies.
  void expect_signs_as(EVP_PKEY* original) {
    bytes msg = {'i', 'm', 'p', 'o', 'r', 't', 'e', 'd'};
    bytes h = ref::digest(EVP_sha256(), msg);
    bytes sig(256);
    // Goes in as the buffer's capacity and comes back as the signature length: 256 for a 2048-bit
    // key, 128 for a 1024-bit one, hence the resize before verifying.
    ULONG n = static_cast<ULONG>(sig.size());
    ASSERT_EQ(SKF_RSASignEx(c.cont, 0, SGD_SHA256, h.data(), 32, sig.data(), &n), SAR_OK);
    sig.resize(n);
    EXPECT_TRUE(ref::rsa_verify_message(original, EVP_sha256(), msg, sig));
  }
  // Both functions take the same arguments. By default the general one is called and has to choose
  // the path itself; via_der_function calls the DER one directly.
  ULONG import(const bytes& w, const bytes& enc, bool via_der_function = false) {
    auto f = via_der_function ? SKF_ImportRSAKeyPairDER : SKF_ImportRSAKeyPair;
    return f(c.cont, SGD_SM4_ECB, const_cast<BYTE*>(w.data()), static_cast<ULONG>(w.size()),
             const_cast<BYTE*>(enc.data()), static_cast<ULONG>(enc.size()));
  }

  // Declared first, so it is built before the other members and destroyed after them; the token
  // outlives the container held in c.
  virtual_bus bus;
  DEVHANDLE dev = nullptr;
  logged_container c;
  RSAPUBLICKEYBLOB sign_pub;
  ref::pkey_ptr wrap;
  bytes session = ref::hex("00112233445566778899AABBCCDDEEFF");
};

TEST_F(import_e2e, EncipheredBlobTakesTheTokenPath) {
  ref::pkey_ptr k = ref::generate("RSA", 2048);
  bytes blob = blob_bytes(rsa_private_blob(k.get(), 2048));
  bytes enc = sm4(true, EVP_sm4_ecb(), session, blob, true);
  // Padding fills the last 16-byte block: the 1164-byte blob ends 12 bytes into a block, and 4
  // more bytes make 1168.
  ASSERT_EQ(enc.size(), 1168u);
  bus.token().clear_history();
  ASSERT_EQ(import(wrapped(), enc), SAR_OK);
  EXPECT_TRUE(saw(bus.token(), ins_import_rsa_key_pair));
  EXPECT_FALSE(saw(bus.token(), ins_import_ext_rsa_key_pair));
  expect_signs_as(k.get());
  // Not logged in: the token path's own status, before anything is sent.
  ASSERT_EQ(SKF_ClearSecureState(c.app), SAR_OK);
  // Cleared after the logout, so that an empty history speaks for the refused import alone.
  bus.token().clear_history();
  EXPECT_EQ(import(wrapped(), enc), SKF_SAR_LOGIN_REQUIRED);
  EXPECT_TRUE(bus.token().history().empty());
}

TEST_F(import_e2e, EncipheredDerTakesTheDerPath) {
  for (uint32_t bits : {1024u, 2048u}) {
    ref::pkey_ptr k = ref::generate("RSA", static_cast<int>(bits));
    for (der_form f : {der_form::pkcs1, der_form::pkcs8}) {
      for (bool direct : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + (f == der_form::pkcs1 ? " PKCS#1" : " PKCS#8") +
                     (direct ? " SKF_ImportRSAKeyPairDER" : " SKF_ImportRSAKeyPair"));
        bytes enc = sm4(true, EVP_sm4_ecb(), session, der_of(k.get(), f), true);
        // Keeps this input distinct by length from an enciphered blob, which is 1168 bytes.
        ASSERT_NE(enc.size(), 1168u);
        // Without this, commands from the previous round would satisfy the checks below.
        bus.token().clear_history();
        ASSERT_EQ(import(wrapped(), enc, direct), SAR_OK);
        EXPECT_FALSE(saw(bus.token(), ins_import_rsa_key_pair));
        EXPECT_TRUE(saw(bus.token(), ins_import_ext_rsa_key_pair));
        EXPECT_TRUE(saw(bus.token(), ins_destroy_session_key)) << "the session key is closed";
        expect_signs_as(k.get());
      }
    }
  }
}

TEST_F(import_e2e, LargeAndNonRsaKeysAreRefusedBeforeTheImport) {
  ref::pkey_ptr big = ref::generate("RSA", 3072);
  ref::pkey_ptr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  const struct {
    const char* what;
    bytes der;
    ULONG status;
  } rows[] = {
      {"3072 bits", der_of(big.get(), der_form::pkcs8), SAR_MODULUSLENERR},
      {"a P-256 key", der_of(ec.get(), der_form::pkcs8), SAR_KEYINFOTYPEERR},
      {"no key at all", bytes(64, 0x5A), SAR_INDATAERR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row is enciphered correctly under the right session key, so the expected status comes
    // from what the deciphered bytes hold, not from a failed unwrapping.
    bytes enc = sm4(true, EVP_sm4_ecb(), session, row.der, true);
    bus.token().clear_history();
    EXPECT_EQ(import(wrapped(), enc), row.status);
    EXPECT_FALSE(saw(bus.token(), ins_import_ext_rsa_key_pair));
    // The session key is already on the token when the key is refused, so the error path has to
    // destroy it as well.
    EXPECT_TRUE(saw(bus.token(), ins_destroy_session_key)) << "the session key is closed";
  }
  // A plain blob with algorithm 0 and no wrapped key goes in as it is.
  ref::pkey_ptr k = ref::generate("RSA", 1024);
  RSAPRIVATEKEYBLOB plain = rsa_private_blob(k.get(), 1024);
  ASSERT_EQ(SKF_ImportRSAKeyPair(c.cont, 0, nullptr, 0, reinterpret_cast<BYTE*>(&plain), 7),
            SAR_OK);
  expect_signs_as(k.get());
}

}  // namespace
