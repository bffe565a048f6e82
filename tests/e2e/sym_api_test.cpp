// Session keys, cipher streams and MACs through the shared library against
// a virtual token on a private bus. OpenSSL, computed here, is the reference
// for every ciphertext and MAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/sm2_blobs.h"
#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::virtual_bus;

namespace {

using bytes = std::vector<uint8_t>;

// The step 29 is odd, so the bytes run through all 256 values before repeating, and i >> 8 shifts
// each further run of 256 by one. Blocks swapped or repeated in a long message therefore change
// the result. pattern(16, 0x42) starts 0x42, 0x5F, 0x7C.
bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 8));
  return b;
}

// SM4 in a mode through OpenSSL, PKCS#7 padding on request.
bytes openssl_cipher(const EVP_CIPHER* c, bool encrypt, const bytes& key, const bytes& iv, const bytes& data,
                     bool padded) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  // Room for up to 16 bytes of padding added by hand, or for the final block OpenSSL writes.
  bytes out(data.size() + 32);
  int a = 0, b = 0;
  // OpenSSL pads only the block modes; the stream modes get it here.
  bool stream = EVP_CIPHER_get_mode(c) == EVP_CIPH_CFB_MODE || EVP_CIPHER_get_mode(c) == EVP_CIPH_OFB_MODE;
  bytes in = data;
  if (stream && padded && encrypt) {
    // Between 1 and 16 bytes are added, each holding the count: 45 bytes get three bytes of 3, and
    // 16 bytes get a whole extra block of 16s.
    size_t n = 16 - in.size() % 16;
    in.insert(in.end(), n, static_cast<uint8_t>(n));
  }
  // The calls stop at the first failure. An empty iv becomes a null pointer, as ECB takes none,
  // and the hand-padded stream modes run with OpenSSL's padding off so that nothing is padded
  // twice.
  bool ok = EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), padded && !stream ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1;
  // An empty result means failure, so a caller that could mistake it for a real answer has to
  // check for it.
  if (!ok) return {};
  out.resize(static_cast<size_t>(a + b));
  if (stream && padded && !encrypt && !out.empty()) out.resize(out.size() - out.back());
  return out;
}

// The MAC expected of the token is the last ciphertext block of a padded CBC encryption. Padding
// is added even to whole blocks, so 3001 bytes are enciphered as 3008, and 102400 bytes as 102416.
bytes openssl_cbc_mac(const bytes& key, const bytes& iv, const bytes& data) {
  bytes ct = openssl_cipher(EVP_sm4_cbc(), true, key, iv, data, true);
  return bytes(ct.end() - 16, ct.end());
}

// Everything not set here stays zero, including the unused tail of the IV. The iv has to fit in
// p.IV, as the copy takes its full length; the tests pass 16 bytes or none, and none leaves IVLen
// at 0.
BLOCKCIPHERPARAM param(uint32_t padding, const bytes& iv = {}) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if (!iv.empty()) memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// Each test gets its own bus, application and container, with the user logged in. The cases build
// session keys in that container or on the device, and compare what the token computes with the
// OpenSSL helpers above.
class SymApi : public ::testing::Test {
 protected:
  // The order matters: the application hangs on the connection, the login and the container on the
  // application. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    char name[] = "SYMAPP", admin[] = "admin123", user[] = "user1234";
    ASSERT_EQ(SKF_CreateApplication(dev, name, admin, 10, user, 10, SECURE_EVERYONE_ACCOUNT, &app), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user, &retry), SAR_OK);
    char cname[] = "SYMCON";
    ASSERT_EQ(SKF_CreateContainer(app, cname, &cont), SAR_OK);
  }
  void TearDown() override {
    // dev is null when SetUp failed to connect. The bus is a member, so it is still alive at this
    // point and the disconnect can reach it.
    if (dev) SKF_DisConnectDev(dev);
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded by EXPECT
  // and h is returned as it stands. Callers that go on to use the handle at length check it for
  // null.
  HANDLE set_key(const bytes& key, ULONG alg) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSessionKey(cont, const_cast<BYTE*>(key.data()), alg, &h), SAR_OK);
    return h;
  }

  // Built before SetUp runs, which the connection made there depends on.
  virtual_bus bus{1, vtoken::report_class::large};
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
};

TEST_F(SymApi, EveryModeAndPaddingAgreesWithOpenSsl) {
  const bytes key = pattern(16, 0x42);
  const bytes iv = pattern(16, 0x17);
  const struct {
    const char* name;
    ULONG alg;
    const EVP_CIPHER* c;
    bool uses_iv;
  } modes[] = {{"ECB", SGD_SM4_ECB, EVP_sm4_ecb(), false},
               {"CBC", SGD_SM4_CBC, EVP_sm4_cbc(), true},
               {"CFB", SGD_SM4_CFB, EVP_sm4_cfb128(), true},
               {"OFB", SGD_SM4_OFB, EVP_sm4_ofb(), true}};
  for (const auto& m : modes) {
    HANDLE h = set_key(key, m.alg);
    ASSERT_NE(h, nullptr);
    // ECB gets an empty IV, which gives IVLen 0 for the token and a null pointer for OpenSSL.
    bytes civ = m.uses_iv ? iv : bytes{};
    for (uint32_t padding : {0u, 1u}) {
      bool stream = m.c == EVP_sm4_cfb128() || m.c == EVP_sm4_ofb();
      // One exact block, a short odd length, a long run of whole blocks (2000 is 125 of them) and
      // a long odd length.
      for (size_t n : {size_t{16}, size_t{45}, size_t{2000}, size_t{3000}}) {
        // Without padding a block mode takes whole blocks only, so 45 and 3000 are left out for
        // ECB and CBC; CFB and OFB run them.
        if (padding == 0 && !stream && n % 16 != 0) continue;
        SCOPED_TRACE(std::string(m.name) + " padding " + std::to_string(padding) + " n " + std::to_string(n));
        bytes data = pattern(n, static_cast<uint8_t>(n));
        bytes expect = openssl_cipher(m.c, true, key, civ, data, padding == 1);
        ASSERT_FALSE(expect.empty());

        ASSERT_EQ(SKF_EncryptInit(h, param(padding, civ)), SAR_OK);
        ULONG len = 0;
        // A null output asks for the size only and consumes nothing: the same data is passed again
        // below, and the ciphertext must still match.
        ASSERT_EQ(SKF_Encrypt(h, data.data(), static_cast<ULONG>(n), nullptr, &len), SAR_OK);
        bytes ct(len);
        ASSERT_EQ(SKF_Encrypt(h, data.data(), static_cast<ULONG>(n), ct.data(), &len), SAR_OK);
        // len is now what was written, which may be less than the size query allowed for.
        ct.resize(len);
        EXPECT_EQ(ct, expect);

        // The reverse: OpenSSL's ciphertext deciphered by the token.
        ASSERT_EQ(SKF_DecryptInit(h, param(padding, civ)), SAR_OK);
        // The plaintext is never longer than the ciphertext. With padding it shrinks: 48 bytes of
        // ciphertext give back 45.
        bytes plain(expect.size());
        len = static_cast<ULONG>(plain.size());
        ASSERT_EQ(SKF_Decrypt(h, expect.data(), static_cast<ULONG>(expect.size()), plain.data(), &len), SAR_OK);
        plain.resize(len);
        EXPECT_EQ(plain, data);
      }
    }
  }
}

TEST_F(SymApi, MegabyteInStreamingCallsAndAMac) {
  const bytes key = pattern(16, 0x99);
  const bytes iv = pattern(16, 0x33);
  HANDLE h = set_key(key, SGD_SM4_CBC);
  ASSERT_NE(h, nullptr);
  const bytes data = pattern(1 << 20, 5);
  // 65537 is 4096 blocks and one byte, so after k pieces the stream holds k mod 16 bytes of an
  // unfinished block. The 16 pieces of the megabyte thus try the carry at every offset but one
  // twice over.
  const size_t step = 65537;  // pieces that never fill whole blocks

  ASSERT_EQ(SKF_EncryptInit(h, param(1, iv)), SAR_OK);
  bytes ct;
  for (size_t at = 0; at < data.size(); at += step) {
    ULONG n = static_cast<ULONG>(std::min(step, data.size() - at));
    ULONG len = 0;
    ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data() + at), n, nullptr, &len), SAR_OK);
    size_t was = ct.size();
    // Grow first and take the pointer afterwards, since resize may move the buffer. The second
    // resize cuts it back to the bytes written.
    ct.resize(was + len);
    ASSERT_EQ(SKF_EncryptUpdate(h, const_cast<BYTE*>(data.data() + at), n, ct.data() + was, &len), SAR_OK);
    ct.resize(was + len);
  }
  ULONG len = 0;
  // The size query must leave the stream open, because the next call still has to deliver the last
  // block.
  ASSERT_EQ(SKF_EncryptFinal(h, nullptr, &len), SAR_OK);
  size_t was = ct.size();
  ct.resize(was + len);
  ASSERT_EQ(SKF_EncryptFinal(h, ct.data() + was, &len), SAR_OK);
  ct.resize(was + len);
  // A megabyte is a whole number of blocks, so the padding is a full block of its own.
  ASSERT_EQ(ct.size(), data.size() + 16);
  EXPECT_TRUE(ct == openssl_cipher(EVP_sm4_cbc(), true, key, iv, data, true)) << "ciphertext differs";

  ASSERT_EQ(SKF_DecryptInit(h, param(1, iv)), SAR_OK);
  bytes back;
  // The ciphertext is 1048592 bytes, exactly 16 pieces of 65537, so the last piece ends on a block
  // boundary.
  for (size_t at = 0; at < ct.size(); at += step) {
    ULONG n = static_cast<ULONG>(std::min(step, ct.size() - at));
    ULONG room = 0;
    ASSERT_EQ(SKF_DecryptUpdate(h, ct.data() + at, n, nullptr, &room), SAR_OK);
    size_t w = back.size();
    back.resize(w + room);
    ASSERT_EQ(SKF_DecryptUpdate(h, ct.data() + at, n, back.data() + w, &room), SAR_OK);
    back.resize(w + room);
  }
  ULONG room = 0;
  ASSERT_EQ(SKF_DecryptFinal(h, nullptr, &room), SAR_OK);
  EXPECT_EQ(room, 16u);  // the block kept back for the padding
  size_t w = back.size();
  back.resize(w + room);
  ASSERT_EQ(SKF_DecryptFinal(h, back.data() + w, &room), SAR_OK);
  // The kept block is all padding here, so the final call writes nothing and this resize drops the
  // 16 bytes of room again.
  back.resize(w + room);
  EXPECT_TRUE(back == data) << "plaintext differs";

  // A MAC of 100 KiB with the same key.
  HANDLE mac = nullptr;
  BLOCKCIPHERPARAM mp = param(1, iv);
  ASSERT_EQ(SKF_MacInit(h, &mp, &mac), SAR_OK);
  // 100 KiB is a multiple of 16, so the MAC also covers a whole block of padding.
  bytes part(data.begin(), data.begin() + 100 * 1024);
  bytes tag(16);
  ULONG tag_len = 16;
  ASSERT_EQ(SKF_Mac(mac, part.data(), static_cast<ULONG>(part.size()), tag.data(), &tag_len), SAR_OK);
  EXPECT_EQ(tag_len, 16u);
  EXPECT_EQ(tag, openssl_cbc_mac(key, iv, part));
}

// The key is set for SM4-ECB, yet its MAC has to equal the CBC one: the MAC does not follow the
// mode of the key.
TEST_F(SymApi, MacInStepsAndTheKeyOutlivesItsMacHandle) {
  const bytes key = pattern(16, 0x11);
  HANDLE h = set_key(key, SGD_SM4_ECB);
  BLOCKCIPHERPARAM mp = param(1, bytes(16, 0));
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(h, &mp, &mac), SAR_OK);
  bytes data = pattern(3001, 7);
  // 1000 bytes are 62 blocks and 8 bytes, so the second update has to complete a block begun by
  // the first.
  ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 1000), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, data.data() + 1000, 2001), SAR_OK);
  bytes tag(16);
  ULONG len = 16;
  ASSERT_EQ(SKF_MacFinal(mac, tag.data(), &len), SAR_OK);
  EXPECT_EQ(tag, openssl_cbc_mac(key, bytes(16, 0), data));

  // Closing the MAC handle leaves the key handle's slot alone.
  ASSERT_EQ(SKF_CloseHandle(mac), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(h, param(0)), SAR_OK);
  bytes block = pattern(16), ct(16);
  len = 16;
  ASSERT_EQ(SKF_Encrypt(h, block.data(), 16, ct.data(), &len), SAR_OK);
  EXPECT_EQ(ct, openssl_cipher(EVP_sm4_ecb(), true, key, {}, block, false));
  ASSERT_EQ(SKF_CloseHandle(h), SAR_OK);
  // The first close ended the handle, so a second one reports it as invalid.
  EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
}

TEST_F(SymApi, GeneratedKeysRecoveryAndClearing) {
  // Eight keys fill the container. A ninth finds no room: slot 8 is named
  // by a live handle, which keeps its key.
  std::vector<HANDLE> keys(8);
  for (HANDLE& k : keys) ASSERT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &k), SAR_OK);
  HANDLE ninth = nullptr;
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &ninth), SAR_NO_ROOM);
  EXPECT_EQ(ninth, nullptr);
  // The refused request must not have disturbed the eighth key, which still starts a stream.
  ASSERT_EQ(SKF_EncryptInit(keys[7], param(0)), SAR_OK);
  // Once that handle is closed, the ninth key gets the slot.
  ASSERT_EQ(SKF_CloseHandle(keys[7]), SAR_OK);
  ASSERT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &ninth), SAR_OK);
  ASSERT_EQ(SKF_EncryptInit(ninth, param(0)), SAR_OK);
  // Two streams are open at once on different keys; starting one must not reset the other.
  ASSERT_EQ(SKF_EncryptInit(keys[0], param(0)), SAR_OK);
  bytes block = pattern(16), a(16), b(16);
  ULONG len = 16;
  ASSERT_EQ(SKF_Encrypt(keys[0], block.data(), 16, a.data(), &len), SAR_OK);
  len = 16;
  ASSERT_EQ(SKF_Encrypt(ninth, block.data(), 16, b.data(), &len), SAR_OK);
  // Generated keys are not given out, so there is no OpenSSL reference. One block enciphered in
  // ECB under both keys shows that they differ.
  EXPECT_NE(a, b);  // two random keys

  // Clearing takes every key and MAC of the device.
  HANDLE mac = nullptr;
  BLOCKCIPHERPARAM mp = param(1, bytes(16, 0));
  ASSERT_EQ(SKF_MacInit(keys[1], &mp, &mac), SAR_OK);
  ASSERT_EQ(SKF_ClearSymmKey(dev), SAR_OK);
  EXPECT_EQ(SKF_EncryptInit(keys[0], param(0)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacUpdate(mac, block.data(), 16), SAR_INVALIDHANDLEERR);
  HANDLE fresh = nullptr;
  // Eight keys filled the container before the clearing, so this succeeds only if their slots were
  // really freed.
  ASSERT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &fresh), SAR_OK);
}

TEST_F(SymApi, DeviceKeysAndFileKeys) {
  const bytes key = pattern(16, 0x61);
  HANDLE h1 = nullptr, h2 = nullptr;
  // These keys are set on the device, without the container. The same key bytes are given twice
  // with different algorithms, and both must be accepted side by side.
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &h1), SAR_OK);
  ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), SGD_SM4_OFB, &h2), SAR_OK);
  // 40 bytes are padded to 48, which is the size of the output.
  bytes data = pattern(40), ct(48);
  ASSERT_EQ(SKF_EncryptInit(h1, param(1)), SAR_OK);
  ULONG len = 48;
  ASSERT_EQ(SKF_Encrypt(h1, data.data(), 40, ct.data(), &len), SAR_OK);
  ct.resize(len);
  EXPECT_EQ(ct, openssl_cipher(EVP_sm4_ecb(), true, key, {}, data, true));

  // A key kept in a file of the application, from an offset.
  bytes file = pattern(64, 0x70);
  char fname[] = "keyfile";
  ASSERT_EQ(SKF_CreateFile(app, fname, 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(app, fname, 0, file.data(), 64), SAR_OK);
  HANDLE hf = nullptr;
  // The key is the 16 bytes from offset 32 of the file, so fkey below is bytes 32 to 47 of what
  // was written.
  ASSERT_EQ(SKF_SetSessionKeyFromFile(app, fname, 32, 0, SGD_SM4_CBC, &hf), SAR_OK);
  bytes fkey(file.begin() + 32, file.begin() + 48);
  bytes iv = pattern(16, 3);
  ASSERT_EQ(SKF_EncryptInit(hf, param(1, iv)), SAR_OK);
  bytes fct(48);
  len = 48;
  ASSERT_EQ(SKF_Encrypt(hf, data.data(), 40, fct.data(), &len), SAR_OK);
  fct.resize(len);
  EXPECT_EQ(fct, openssl_cipher(EVP_sm4_cbc(), true, fkey, iv, data, true));
  char missing[] = "nofile";
  HANDLE none = nullptr;
  EXPECT_EQ(SKF_SetSessionKeyFromFile(app, missing, 0, 0, SGD_SM4_CBC, &none), SAR_FILE_NOT_EXIST);
}

TEST_F(SymApi, StreamsRefuseWhatWouldLoseData) {
  HANDLE h = set_key(pattern(16, 1), SGD_SM4_ECB);
  bytes data = pattern(64), out(64);
  ULONG len = 64;
  // A key handle has no stream until an Init call opens one.
  EXPECT_EQ(SKF_EncryptUpdate(h, data.data(), 64, out.data(), &len), SAR_NOTINITIALIZEERR);
  ASSERT_EQ(SKF_EncryptInit(h, param(0)), SAR_OK);
  len = 64;
  // 20 bytes without padding would leave 4 that fit no block. The refusal keeps the stream open:
  // the next call works without a new Init.
  EXPECT_EQ(SKF_Encrypt(h, data.data(), 20, out.data(), &len), SAR_INVALIDPARAMERR);
  len = 64;
  ASSERT_EQ(SKF_Encrypt(h, data.data(), 64, out.data(), &len), SAR_OK);
  len = 64;
  // The single-call SKF_Encrypt above finished its stream, so there is nothing left to end.
  EXPECT_EQ(SKF_EncryptFinal(h, out.data(), &len), SAR_NOTINITIALIZEERR);

  // A small buffer for a decryption update is refused before the token
  // sees the ciphertext; the retry gets all of it.
  bytes ct = out;
  ASSERT_EQ(SKF_DecryptInit(h, param(0)), SAR_OK);
  bytes plain(64);
  len = 32;
  EXPECT_EQ(SKF_DecryptUpdate(h, ct.data(), 64, plain.data(), &len), SAR_BUFFER_TOO_SMALL);
  // The refusal reports the size needed, and the retry with that size goes on in the same stream.
  EXPECT_EQ(len, 64u);
  len = 64;
  ASSERT_EQ(SKF_DecryptUpdate(h, ct.data(), 64, plain.data(), &len), SAR_OK);
  EXPECT_EQ(plain, data);
  // Without padding no block is held back: the update returned all 64 bytes and the final call
  // adds none.
  len = 0;
  ASSERT_EQ(SKF_DecryptFinal(h, plain.data(), &len), SAR_OK);
  EXPECT_EQ(len, 0u);
}

// An ECCCIPHERBLOB with its ciphertext, from OpenSSL's SM2 DER.
// Encrypts one block with a key handle (SM4-ECB, no padding).
bytes one_block(HANDLE h, const bytes& block) {
  bytes out(16);
  ULONG len = 16;
  // Each call opens its own stream, so a handle can be used repeatedly. On failure the result is
  // empty and cannot equal the 16 bytes the tests expect.
  if (SKF_EncryptInit(h, param(0)) != SAR_OK) return {};
  if (SKF_Encrypt(h, const_cast<BYTE*>(block.data()), 16, out.data(), &len) != SAR_OK) return {};
  return out;
}

TEST_F(SymApi, KeysUnwrappedFromRsaEnvelopes) {
  RSAPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenRSAKeyPairEx(cont, FALSE, 1024, &pub), SAR_OK);  // the exchange key pair
  // The modulus field holds 256 bytes with the number at its end, so a 1024-bit modulus is the
  // last 128.
  ref::pkey_ptr rsa = ref::rsa_public_key(bytes(pub.Modulus + 128, pub.Modulus + 256),
                                          bytes(pub.PublicExponent, pub.PublicExponent + 4));
  ASSERT_TRUE(rsa);
  const bytes key = pattern(16, 0x5C);
  auto wrapped = ref::pkey_encrypt(rsa.get(), key, true);
  ASSERT_TRUE(wrapped);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, wrapped->data(), static_cast<ULONG>(wrapped->size()), &h),
            SAR_OK);
  bytes block = pattern(16, 1);
  // The unwrapped key stays behind its handle, so it is judged by what it enciphers: the block
  // must come out as under the key that was wrapped.
  EXPECT_EQ(one_block(h, block), openssl_cipher(EVP_sm4_ecb(), true, key, {}, block, false));

  // Wrapped to the signature key pair: the import flags choose it.
  ASSERT_EQ(SKF_GenRSAKeyPairEx(cont, TRUE, 1024, &pub), SAR_OK);
  ref::pkey_ptr sign = ref::rsa_public_key(bytes(pub.Modulus + 128, pub.Modulus + 256),
                                           bytes(pub.PublicExponent, pub.PublicExponent + 4));
  auto to_sign = ref::pkey_encrypt(sign.get(), key, true);
  ASSERT_TRUE(to_sign);
  HANDLE hs = nullptr;
  EXPECT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, to_sign->data(), static_cast<ULONG>(to_sign->size()), &hs),
            SAR_INVALIDPARAMERR);  // the exchange key pair cannot open it
  ASSERT_EQ(SKF_ImportSessionKeyEx(cont, 1, SGD_SM4_ECB, to_sign->data(), static_cast<ULONG>(to_sign->size()), &hs),
            SAR_OK);
  EXPECT_EQ(one_block(hs, block), openssl_cipher(EVP_sm4_ecb(), true, key, {}, block, false));

  // Unwrapping uses a private key: the user must be logged in.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  HANDLE none = nullptr;
  // The same envelope was opened earlier in this test, so only the missing login can account for
  // the refusal.
  EXPECT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, wrapped->data(), static_cast<ULONG>(wrapped->size()), &none),
            SAR_USER_NOT_LOGGED_IN);
}

TEST_F(SymApi, KeysUnwrappedFromSm2Envelopes) {
  // An exchange key pair made by OpenSSL, brought in with an envelope to the
  // signature key pair the token generated.
  ECCPUBLICKEYBLOB sign_pub;
  // The signature pair has to exist first, since the exchange pair is brought in under its public
  // key.
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &sign_pub), SAR_OK);
  ref::pkey_ptr exch = ref::generate("SM2");
  bytes d = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  bytes x = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
  bytes y = ref::bn_param(exch.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  // Each coordinate field is 64 bytes with the 32-byte value at its end.
  ref::pkey_ptr wrap = ref::sm2_key(bytes(sign_pub.XCoordinate + 32, sign_pub.XCoordinate + 64),
                                    bytes(sign_pub.YCoordinate + 32, sign_pub.YCoordinate + 64));
  bytes env = ref::enveloped_key_blob(wrap.get(), pattern(16, 0x2B), d, x, y);
  ASSERT_FALSE(env.empty());
  // After this the token holds the private half of exch, and the envelopes below, made with its
  // public half, can be opened.
  ASSERT_EQ(SKF_ImportECCKeyPair(cont, reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data())), SAR_OK);

  bytes block = pattern(16, 9);
  // CipherLen 16: the token unwraps the key itself.
  const bytes key = pattern(16, 0x71);
  auto der = ref::pkey_encrypt(exch.get(), key);
  ASSERT_TRUE(der);
  bytes blob = ref::ecc_cipher_blob(*der);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h), SAR_OK);
  EXPECT_EQ(one_block(h, block), openssl_cipher(EVP_sm4_ecb(), true, key, {}, block, false));

  // CipherLen 32: deciphered on the token, its first 16 bytes set as the key.
  bytes longer = pattern(32, 0x44);
  der = ref::pkey_encrypt(exch.get(), longer);
  ASSERT_TRUE(der);
  blob = ref::ecc_cipher_blob(*der);
  HANDLE h2 = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &h2), SAR_OK);
  // Only the first half of the 32 bytes counts, so the reference key is longer cut to 16.
  EXPECT_EQ(one_block(h2, block),
            openssl_cipher(EVP_sm4_ecb(), true, bytes(longer.begin(), longer.begin() + 16), {}, block, false));

  // A blob whose CipherLen claims more than was given is refused.
  HANDLE none = nullptr;
  // The blob still says CipherLen 32. Its fixed fields take 164 bytes, so 180 leaves only 16 of
  // ciphertext, and the length given has to win over the one claimed.
  EXPECT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob.data(), 180, &none), SAR_INDATALENERR);
}

}  // namespace
