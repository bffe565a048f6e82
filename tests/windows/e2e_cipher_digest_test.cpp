// skf.dll against skf-vtoken.exe: SM4 in ECB and CBC as streams (Init,
// Update over pieces that do not fall on block edges, Final) agrees with
// OpenSSL and deciphers back; SM3 through SKF_Digest agrees with OpenSSL.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "windows/e2e_support.h"

namespace {

using ref::bytes;

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// SM4 through OpenSSL, PKCS#7 padding when `padded`.
bytes openssl_sm4(const EVP_CIPHER* c, bool encrypt, const bytes& key, const bytes& iv,
                  const bytes& in, bool padded) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  bytes out(in.size() + 32);
  int a = 0, b = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                     encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1;
  EXPECT_TRUE(ok);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

BLOCKCIPHERPARAM param(ULONG padding, const bytes& iv) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  return p;
}

// One stream through the token: Init, Update for each piece of `in` (each
// asked for its output size first), Final. Empty after a failed expectation.
bytes token_stream(bool encrypt, HANDLE key, const BLOCKCIPHERPARAM& p, const bytes& in,
                   const std::vector<size_t>& pieces) {
  bytes out;
  if ((encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p)) != SAR_OK) {
    ADD_FAILURE() << "Init refused";
    return {};
  }
  // A call with a null output only asks for the size: the output buffer is
  // never null, even for a piece that gives nothing yet.
  auto step = [&](const char* what, auto call) {
    ULONG room = 0;
    ULONG rc = call(nullptr, &room);
    if (rc != SAR_OK) {
      ADD_FAILURE() << what << " size query: 0x" << std::hex << rc;
      return false;
    }
    bytes chunk(room + 1);
    rc = call(chunk.data(), &room);
    if (rc != SAR_OK) {
      ADD_FAILURE() << what << ": 0x" << std::hex << rc;
      return false;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + std::min<size_t>(room, chunk.size()));
    return true;
  };
  size_t at = 0;
  for (size_t i = 0; at < in.size(); ++i) {
    ULONG n = static_cast<ULONG>(std::min(pieces[i % pieces.size()], in.size() - at));
    BYTE* data = const_cast<BYTE*>(in.data() + at);
    bool ok = step("Update", [&](BYTE* o, ULONG* len) {
      return encrypt ? SKF_EncryptUpdate(key, data, n, o, len) : SKF_DecryptUpdate(key, data, n, o, len);
    });
    if (!ok) return {};
    at += n;
  }
  bool ok = step("Final", [&](BYTE* o, ULONG* len) {
    return encrypt ? SKF_EncryptFinal(key, o, len) : SKF_DecryptFinal(key, o, len);
  });
  return ok ? out : bytes{};
}

class Streams : public skf_wtest::served_tokens {};

TEST_F(Streams, Sm4EcbAndCbcStreamsAgreeWithOpenSslAndDecipherBack) {
  DEVHANDLE dev = connect(0);
  ASSERT_NE(dev, nullptr);
  const bytes key = pattern(16, 0x42), iv = pattern(16, 0x17);
  const struct {
    const char* name;
    ULONG alg;
    const EVP_CIPHER* cipher;
    ULONG padding;
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {
      {"ECB padded", SGD_SM4_ECB, EVP_sm4_ecb(), 1, 1000, {1, 15, 100, 333}},
      {"ECB whole blocks", SGD_SM4_ECB, EVP_sm4_ecb(), 0, 4096, {16, 1000, 2000}},
      {"CBC padded", SGD_SM4_CBC, EVP_sm4_cbc(), 1, 3001, {7, 600, 1500}},
      {"CBC padded, a block exactly", SGD_SM4_CBC, EVP_sm4_cbc(), 1, 16, {5, 11}},
      {"CBC whole blocks", SGD_SM4_CBC, EVP_sm4_cbc(), 0, 2048, {17, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), c.alg, &h), SAR_OK);
    const bytes data = pattern(c.length, static_cast<uint8_t>(c.length));
    const bytes civ = c.alg == SGD_SM4_CBC ? iv : bytes{};
    const bytes expect = openssl_sm4(c.cipher, true, key, civ, data, c.padding == 1);
    ASSERT_FALSE(expect.empty());

    const bytes ct = token_stream(true, h, param(c.padding, civ), data, c.pieces);
    EXPECT_EQ(ct.size(), expect.size());
    EXPECT_TRUE(ct == expect) << "ciphertext differs from OpenSSL's";
    // Deciphered in other pieces than it was enciphered.
    std::vector<size_t> back_pieces(c.pieces.rbegin(), c.pieces.rend());
    const bytes back = token_stream(false, h, param(c.padding, civ), expect, back_pieces);
    EXPECT_TRUE(back == data) << "deciphered text differs";
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
}

TEST_F(Streams, Sm3DigestsAgreeWithOpenSsl) {
  DEVHANDLE dev = connect(1);
  ASSERT_NE(dev, nullptr);
  auto token_sm3 = [&](const bytes& msg) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
    BYTE out[64];
    ULONG len = sizeof out;
    EXPECT_EQ(SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), out, &len),
              SAR_OK);
    SKF_CloseHandle(h);
    return bytes(out, out + std::min<ULONG>(len, sizeof out));
  };
  for (const bytes& msg : {pattern(1, 3), pattern(64, 1), pattern(5000, 9)}) {
    SCOPED_TRACE(msg.size());
    EXPECT_EQ(token_sm3(msg), ref::digest(EVP_sm3(), msg));
  }
  // The published example: SM3("abc").
  EXPECT_EQ(token_sm3(bytes{'a', 'b', 'c'}),
            ref::hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
}

}  // namespace
