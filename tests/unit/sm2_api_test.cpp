// SM2 functions against a scripted token: the exact commands and byte
// layouts, argument and login checks, replies of the wrong size, and the
// bounds on ciphertext lengths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "asym_rig.h"
#include "support/thread_probe.h"
#include "skf/skf.h"

namespace skf::test {
namespace {

using sm2 = key_rig;

// An ECCCIPHERBLOB with room for `n` bytes of ciphertext.
struct cipher_buffer {
  // The fixed part is x (64) + y (64) + hash (32) + CipherLen (4) = 164 bytes, with the ciphertext
  // right behind it. One ciphertext byte is kept even for n = 0, and a nonzero fill makes bytes
  // that a call failed to write, or wrongly sent, stand out.
  explicit cipher_buffer(size_t n, uint8_t fill = 0) : room(n), raw(164 + (n == 0 ? 1 : n), fill) {}
  ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(raw.data()); }
  uint8_t* x() { return raw.data(); }
  uint8_t* y() { return raw.data() + 64; }
  uint8_t* hash() { return raw.data() + 128; }
  uint8_t* cipher() { return raw.data() + 164; }
  // CipherLen sits at offset 160 in host byte order, as a caller's struct holds it, while the
  // command carries it through be32. memcpy avoids aliasing the byte vector as an integer.
  void set_len(uint32_t v) { memcpy(raw.data() + 160, &v, 4); }
  uint32_t len() const {
    uint32_t v;
    memcpy(&v, raw.data() + 160, 4);
    return v;
  }
  size_t room;
  bytes raw;
};

// The token cipher encoding of 32-byte x, y, hash and a ciphertext.
bytes token_cipher(const bytes& x, const bytes& y, const bytes& h, const bytes& c) {
  // The fixed part is 5 + 3 * 32 + 4 = 105 bytes, the figure behind the length checks further
  // down: a 20-byte ciphertext encodes to 125 bytes.
  return cat({{0, 0, 1, 0, 4}, x, y, h, be32(static_cast<uint32_t>(c.size())), c});
}

// --- Generation -----------------------------------------------------------------------

TEST_F(sm2, GenerateFillsAZeroedBlob) {
  bytes x = seq(32, 0xA0), y = seq(32, 0x10);
  rig.reply(cat({x, y}));
  ECCPUBLICKEYBLOB blob;
  // Starting from 0xFF shows whether the call clears the upper half of each coordinate or merely
  // leaves what was there.
  memset(&blob, 0xFF, sizeof blob);
  ASSERT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_1, &blob), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x70);
  EXPECT_EQ(a.p1, 0);
  EXPECT_EQ(a.p2, 0);
  EXPECT_EQ(a.data, cat({ids, be32(256)}));
  EXPECT_EQ(rig.dev->timeouts.back(), 2000);

  ECCPUBLICKEYBLOB want;
  memset(&want, 0, sizeof want);
  want.BitLen = 256;
  memcpy(want.XCoordinate + 32, x.data(), 32);
  memcpy(want.YCoordinate + 32, y.data(), 32);
  // The reply has 32 bytes for each coordinate but the blob field has 64, so the value is
  // right-aligned. Comparing the whole struct covers BitLen and the zeroed halves at once.
  EXPECT_EQ(memcmp(&blob, &want, sizeof blob), 0) << "bytes 0-31 of each field must be zero";

  rig.reply(cat({x, y}));
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_2, &blob), SAR_OK);
}

TEST_F(sm2, GenerateChecksInOrder) {
  ECCPUBLICKEYBLOB blob;
  EXPECT_EQ(SKF_GenECCKeyPair(nullptr, SGD_SM2_1, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_1, nullptr), SAR_INVALIDPARAMERR);
  // A device handle where a container handle is expected is a handle error, while a null handle
  // above is a parameter error.
  EXPECT_EQ(SKF_GenECCKeyPair(rig.h, SGD_SM2_1, &blob), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_3, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_RSA, &blob), SAR_INVALIDPARAMERR);
  log_out();
  // Not logged in is checked before the algorithm.
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_3, &blob), 0x0B000033u);
  EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_1, &blob), 0x0B000033u);
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(sm2, GenerateRefusesShortOrLongReplies) {
  // A valid reply is exactly 64 bytes, x then y. 63 and 65 sit on either side of it, 68 has the
  // size of a signature reply, and 128 would be two full-width blob fields.
  for (size_t n : {0u, 32u, 63u, 65u, 68u, 128u}) {
    SCOPED_TRACE(n);
    rig.reply(seq(n));
    ECCPUBLICKEYBLOB blob;
    // The same pattern in a second blob proves that a refused reply leaves the caller's memory as
    // it was, with no partly filled key.
    memset(&blob, 0x5A, sizeof blob);
    EXPECT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_1, &blob), SAR_FAIL);
    ECCPUBLICKEYBLOB untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(memcmp(&blob, &untouched, sizeof blob), 0);
  }
}

// --- Import of an enveloped key pair ------------------------------------------------------

struct envelope_buffer {
  // Offsets in the buffer: a 12-byte header, the encrypted private key at 12, the public key at 76
  // (its BitLen first, so x at 80 and y at 144), then the cipher blob at 208 with x, y at 272,
  // hash at 336, CipherLen at 368 and ciphertext at 372. The last 64 bytes are the largest
  // ciphertext an envelope can hold.
  explicit envelope_buffer(uint32_t cipher_len) : raw(372 + 64, 0) {
    bytes pattern = seq(raw.size(), 0x11);
    // The pattern goes in before the four header values, which it would otherwise overwrite. It
    // gives the fields recognisable contents, so one taken from the wrong offset shows up in the
    // comparison.
    raw = pattern;
    store(0, 1);             // Version
    store(4, SGD_SM4_ECB);   // ulSymmAlgID
    store(8, 256);           // ulBits
    store(368, cipher_len);  // ECCCipherBlob.CipherLen
  }
  void store(size_t at, uint32_t v) { memcpy(raw.data() + at, &v, 4); }
  ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(raw.data()); }
  bytes at(size_t off, size_t n) const {
    return bytes(raw.begin() + static_cast<long>(off), raw.begin() + static_cast<long>(off + n));
  }
  bytes raw;
};

TEST_F(sm2, ImportSendsTheEnvelopedKeyEncoding) {
  struct {
    uint32_t cipher_len;
    uint32_t bits;
    // The encoding is 217 bytes plus the ciphertext: 16 gives 233 and 64 gives 281. The bit count
    // does not change the size, because the key fields are sent as 32 bytes whatever ulBits says.
    size_t encoding;
  } cases[] = {{16, 256, 233}, {64, 256, 281}, {0, 256, 217},
               {16, 512, 233}, {16, 128, 233}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CipherLen " << c.cipher_len << ", ulBits " << c.bits);
    envelope_buffer env(c.cipher_len);
    env.store(8, c.bits);
    rig.reply();
    ASSERT_EQ(SKF_ImportECCKeyPair(hcont, env.get()), SAR_OK);
    sent_apdu a = last();
    EXPECT_EQ(a.cla, 0x80);
    EXPECT_EQ(a.ins, 0x72);
    EXPECT_EQ(a.p1, 0);
    EXPECT_EQ(a.p2, 0);
    // The expected size includes the 4 bytes of ids in front of the encoding. Asserting it first
    // gives a short message before the long byte comparison.
    ASSERT_EQ(a.data.size(), 4 + c.encoding);
    // ulBits above 256 is sent as 256, while smaller values pass unchanged. It appears twice as a
    // bit count and once as a byte count: 512 becomes 256, 256 and 32, and 128 becomes 128, 128
    // and 16.
    uint32_t bits = c.bits > 256 ? 256 : c.bits;
    bytes cipher = env.at(372, c.cipher_len);
    bytes want = cat({ids,
                      be32(0x00020400),
                      be32(SGD_SM4_ECB),
                      be32(bits),
                      {0x04},
                      env.at(208 + 32, 32),
                      env.at(272 + 32, 32),
                      env.at(336, 32),
                      be32(c.cipher_len),
                      cipher,
                      be32(bits),
                      env.at(76 + 4 + 32, 32),
                      env.at(76 + 68 + 32, 32),
                      be32(bits / 8),
                      env.at(12 + 32, 32)});
    EXPECT_EQ(a.data, want);
  }
}

TEST_F(sm2, ImportChecks) {
  envelope_buffer env(16);
  EXPECT_EQ(SKF_ImportECCKeyPair(rig.h, env.get()), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ImportECCKeyPair(hcont, nullptr), SAR_INVALIDPARAMERR);
  log_out();
  EXPECT_EQ(SKF_ImportECCKeyPair(hcont, env.get()), 0x0B000033u);
  EXPECT_EQ(sent_count(), 0u);
  // Login is restored directly in the registry, without a token command, so the next import gets
  // past the login check and its result comes from the status word 0x6A80.
  registry().find_application(happ).app->set_logged_in(1);
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_ImportECCKeyPair(hcont, env.get()), SAR_INVALIDPARAMERR);
  // More ciphertext than the envelope holds: refused, nothing sent.
  rig.dev->sent.clear();
  // 65 is one more than the envelope's 64 bytes. 0xFFFFFFFF guards the arithmetic: added to the
  // fixed 217 in 32 bits it would wrap to 216 and look like a small encoding.
  for (uint32_t len : {65u, 1000u, 0xFFFFFFFFu}) {
    envelope_buffer big(len);
    EXPECT_EQ(SKF_ImportECCKeyPair(hcont, big.get()), SAR_INDATALENERR) << len;
  }
  EXPECT_EQ(sent_count(), 0u);
}

// --- Signing -------------------------------------------------------------------------------

TEST_F(sm2, SignDataChecksTheStateThenSignsTheDigest) {
  log_out();
  // Replies are used in order, so the application info must be queued before the signature. Its
  // nonzero login state is what lets a call that starts logged out go on to sign.
  reply_app_info(0x10000000);
  bytes r = seq(32, 0x40), s = seq(32, 0x80);
  // A signature reply is 68 bytes: a 4-byte prefix, then r and s. The prefix is 00 00 01 00 here
  // and zeros in the SignDataEx tests, and both are accepted.
  rig.reply(cat({{0, 0, 1, 0}, r, s}));
  bytes digest = seq(32, 0xD0);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0xFF, sizeof sig);
  ASSERT_EQ(SKF_ECCSignData(hcont, digest.data(), 32, &sig), SAR_OK);
  // The query result is stored on the host side too, so the application counts as logged in
  // afterwards.
  EXPECT_TRUE(logged_in());
  ASSERT_EQ(sent_count(), 2u);
  EXPECT_EQ(sent(0).ins, 0x60);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x74);
  EXPECT_EQ(a.p1, 0x02);
  EXPECT_EQ(a.p2, 0x00);
  EXPECT_EQ(a.data, cat({ids, digest}));
  ECCSIGNATUREBLOB want;
  memset(&want, 0, sizeof want);
  memcpy(want.r + 32, r.data(), 32);
  memcpy(want.s + 32, s.data(), 32);
  EXPECT_EQ(memcmp(&sig, &want, sizeof sig), 0);

  // No login on the token: refused after the query, nothing else sent.
  log_out();
  reply_app_info(0);
  EXPECT_EQ(SKF_ECCSignData(hcont, digest.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // Two commands from the successful signature plus the one state query of this call.
  EXPECT_EQ(sent_count(), 3u);
}

TEST_F(sm2, SignLengthChecks) {
  bytes digest = seq(32);
  ECCSIGNATUREBLOB sig;
  reply_app_info(1);
  // The two functions report a bad digest length differently. SKF_ECCSignData queries the token
  // first and returns SAR_MODULUSLENERR; SKF_ECCSignDataEx sends nothing and returns
  // SAR_INDATALENERR.
  EXPECT_EQ(SKF_ECCSignData(hcont, digest.data(), 20, &sig), SAR_MODULUSLENERR);
  EXPECT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 20, &sig), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 33, &sig), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ECCSignDataEx(hcont, 1, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 32, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignDataEx(rig.h, 1, digest.data(), 32, &sig), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(sent_count(), 1u);  // the state query only
}

TEST_F(sm2, SignExUsesTheUsageByteAndZeroesTheBlob) {
  log_out();  // no login test
  bytes r = seq(32, 1), s = seq(32, 101);
  rig.reply(cat({{0, 0, 0, 0}, r, s}));
  bytes digest = seq(32);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0xEE, sizeof sig);
  // The second argument is passed on as P2: 0 here, 1 in the call at the end. Unlike
  // SKF_ECCSignData this form makes no state query, so one reply is enough and it works while
  // logged out.
  ASSERT_EQ(SKF_ECCSignDataEx(hcont, 0, digest.data(), 32, &sig), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0xC0);
  EXPECT_EQ(a.ins, 0x2A);
  EXPECT_EQ(a.p1, 0x02);
  EXPECT_EQ(a.p2, 0x00);
  EXPECT_EQ(a.data, cat({ids, digest}));
  ECCSIGNATUREBLOB want;
  memset(&want, 0, sizeof want);
  memcpy(want.r + 32, r.data(), 32);
  memcpy(want.s + 32, s.data(), 32);
  EXPECT_EQ(memcmp(&sig, &want, sizeof sig), 0);
  rig.reply(cat({{0, 0, 0, 0}, r, s}));
  ASSERT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(last().p2, 0x01);
}

TEST_F(sm2, SignaturesOfTheWrongSizeFail) {
  bytes digest = seq(32);
  // The accepted size is 68. 64 is r and s without the prefix, 67 and 69 are one byte off, and 132
  // is the prefix with two full 64-byte fields.
  for (size_t n : {0u, 64u, 67u, 69u, 132u}) {
    SCOPED_TRACE(n);
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0x5A, sizeof sig);
    // SKF_ECCSignData takes two replies, the state and the signature, so the state is queued again
    // for each size. The Ex call below takes just one.
    reply_app_info(1);
    rig.reply(seq(n));
    EXPECT_EQ(SKF_ECCSignData(hcont, digest.data(), 32, &sig), SAR_FAIL);
    rig.reply(seq(n));
    EXPECT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 32, &sig), SAR_FAIL);
    ECCSIGNATUREBLOB untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(memcmp(&sig, &untouched, sizeof sig), 0);
  }
}

// Values with leading zero bytes keep their width: each lands in the last 32
// bytes of its field, its zeros included, and nothing shifts.
TEST_F(sm2, LeadingZeroBytesKeepTheirPlace) {
  struct {
    const char* what;
    size_t zeros_x, zeros_y;
  } cases[] = {{"none", 0, 0},
               {"one in x", 1, 0},
               {"one in y", 0, 1},
               {"five in both", 5, 5},
               {"x all zero", 32, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes x = seq(32, 0x81), y = seq(32, 0xC1);
    // Zeroing the front of a value imitates a small number. Code that trimmed or re-encoded it as
    // an integer would move the remaining bytes, which the comparisons below would catch.
    std::fill(x.begin(), x.begin() + static_cast<long>(c.zeros_x), 0);
    std::fill(y.begin(), y.begin() + static_cast<long>(c.zeros_y), 0);
    rig.reply(cat({x, y}));
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hcont, SGD_SM2_1, &pub), SAR_OK);
    EXPECT_EQ(bytes(pub.XCoordinate + 32, pub.XCoordinate + 64), x);
    EXPECT_EQ(bytes(pub.YCoordinate + 32, pub.YCoordinate + 64), y);
    EXPECT_EQ(bytes(pub.XCoordinate, pub.XCoordinate + 32), bytes(32, 0));

    rig.reply(cat({{0, 0, 0, 0}, x, y}));
    ECCSIGNATUREBLOB sig;
    bytes digest = seq(32);
    ASSERT_EQ(SKF_ECCSignDataEx(hcont, 1, digest.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(bytes(sig.r + 32, sig.r + 64), x);
    EXPECT_EQ(bytes(sig.s + 32, sig.s + 64), y);

    // Back to the token: the same 32 bytes, zeros included.
    rig.reply();
    // The blobs filled by the two calls above are passed on unchanged, so this checks that reading
    // a field and writing it use the same half.
    ASSERT_EQ(SKF_ECCVerify(rig.h, &pub, digest.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(last().data, cat({be32(256), x, y, be32(32), digest, x, y}));
  }
}

// --- Verification --------------------------------------------------------------------------

// SKF_ExtECCVerify, the verification with an external SM2 public key, is
// the same command, data and results as SKF_ECCVerify.
TEST_F(sm2, VerifySendsKeyDataAndSignature) {
  const struct {
    const char* name;
    // One pointer type serves both functions, so the table compiles only while their signatures
    // stay identical.
    decltype(&SKF_ECCVerify) verify;
  } functions[] = {{"SKF_ECCVerify", &SKF_ECCVerify}, {"SKF_ExtECCVerify", &SKF_ExtECCVerify}};
  ECCPUBLICKEYBLOB pub;
  memset(&pub, 0x99, sizeof pub);  // bytes 0-31 of the fields are not sent
  pub.BitLen = 256;
  bytes x = seq(32, 1), y = seq(32, 33);
  memcpy(pub.XCoordinate + 32, x.data(), 32);
  memcpy(pub.YCoordinate + 32, y.data(), 32);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0x77, sizeof sig);
  bytes r = seq(32, 65), s = seq(32, 97);
  memcpy(sig.r + 32, r.data(), 32);
  memcpy(sig.s + 32, s.data(), 32);
  bytes data = seq(32, 200);
  for (const auto& f : functions) {
    SCOPED_TRACE(f.name);
    rig.reply();
    ASSERT_EQ(f.verify(rig.h, &pub, data.data(), 32, &sig), SAR_OK);
    sent_apdu a = last();
    EXPECT_EQ(a.cla, 0x80);
    EXPECT_EQ(a.ins, 0x76);
    EXPECT_EQ(a.p1, 0);
    EXPECT_EQ(a.p2, 0);
    // The command has no ids because verification works on a device handle, not a container. Its
    // length is 4 + 64 + 4 + 32 + 64 = 168 bytes.
    EXPECT_EQ(a.data, cat({be32(256), x, y, be32(32), data, r, s}));

    // A wrong signature is the token's status word, mapped.
    rig.reply({}, 0x6A98);
    EXPECT_EQ(f.verify(rig.h, &pub, data.data(), 32, &sig), SAR_HASHNOTEQUALERR);
    // A handle that is not a device handle, or a missing input, is a
    // parameter error, and nothing is sent.
    const size_t before = sent_count();
    EXPECT_EQ(f.verify(hcont, &pub, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f.verify(rig.h, nullptr, data.data(), 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f.verify(rig.h, &pub, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
    EXPECT_EQ(f.verify(rig.h, &pub, data.data(), 32, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(sent_count(), before);
  }
}

// --- Decryption with a container key --------------------------------------------------------

TEST_F(sm2, DecryptSendsTheCipherEncoding) {
  // The 0x66 fill stays in the upper halves of x and y. They are absent from the expected command,
  // so sending a whole 64-byte field would fail the comparison.
  cipher_buffer c(20, 0x66);
  bytes x = seq(32, 1), y = seq(32, 40), h = seq(32, 80), ct = seq(20, 150);
  memcpy(c.x() + 32, x.data(), 32);
  memcpy(c.y() + 32, y.data(), 32);
  memcpy(c.hash(), h.data(), 32);
  memcpy(c.cipher(), ct.data(), 20);
  c.set_len(20);
  bytes plain(64, 0);
  // The length works both ways: the room in the output buffer going in, the plaintext length
  // coming out.
  ULONG n = 64;
  rig.reply(seq(20, 7));
  ASSERT_EQ(SKF_ECCDecrypt(hcont, c.get(), plain.data(), &n), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0xC0);
  EXPECT_EQ(a.ins, 0x28);
  EXPECT_EQ(a.p1, 0x00) << "the encryption key pair";
  EXPECT_EQ(a.p2, 0x00);
  bytes encoding = token_cipher(x, y, h, ct);
  // The length ahead of the encoding is that of the whole encoding, 105 + 20 = 125, not of the
  // ciphertext alone.
  EXPECT_EQ(a.data, cat({ids, be32(125), encoding}));
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(bytes(plain.begin(), plain.begin() + 20), seq(20, 7));

  rig.reply(seq(20, 7));
  // One byte less than the plaintext needs. The call fails but sets n to 20, so the caller learns
  // what room to provide.
  n = 19;
  EXPECT_EQ(SKF_ECCPrvKeyDecrypt(hcont, c.get(), plain.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 20u);
}

TEST_F(sm2, DecryptQueryAndLimits) {
  cipher_buffer c(300);
  c.set_len(257);
  ULONG n = 0;
  // With a null output the answer is CipherLen itself, without the 256-byte limit: 257 is reported
  // here, yet refused below once a buffer is given.
  EXPECT_EQ(SKF_ECCDecrypt(hcont, c.get(), nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 257u);
  EXPECT_EQ(sent_count(), 0u) << "the length query contacts nobody";
  bytes plain(300);
  n = 300;
  EXPECT_EQ(SKF_ECCDecrypt(hcont, c.get(), plain.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(hcont, 1, c.get(), plain.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(SKFEX_ECCDecrypt(hcont, 2, c.get(), plain.data(), &n), SAR_INDATALENERR);
  EXPECT_EQ(sent_count(), 0u);
  c.set_len(256);
  rig.reply(seq(256));
  EXPECT_EQ(SKF_ECCDecrypt(hcont, c.get(), plain.data(), &n), SAR_OK);
  // The longest ciphertext these functions take gives 4 bytes of ids, 4 of length, 105 fixed and
  // 256 of ciphertext: 369 in all.
  EXPECT_EQ(last().data.size(), 4u + 4 + 105 + 256);

  EXPECT_EQ(SKF_ECCDecrypt(hcont, nullptr, plain.data(), &n), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCDecrypt(hcont, c.get(), plain.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCDecrypt(rig.h, c.get(), plain.data(), &n), SAR_INVALIDHANDLEERR);
  log_out();
  EXPECT_EQ(SKF_ECCDecrypt(hcont, c.get(), plain.data(), &n), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_USER_NOT_LOGGED_IN);
  // The Ex form has no login test of its own: the token decides.
  rig.reply({}, 0x6982);
  EXPECT_EQ(SKF_ECCPrvKeyDecryptEx(hcont, 0, c.get(), plain.data(), &n), SAR_USER_NOT_LOGGED_IN);
  // One command for the 256-byte decryption and one for the Ex call. The calls refused for
  // arguments, handle or login added none.
  EXPECT_EQ(sent_count(), 2u);
}

TEST_F(sm2, KeySpecificationsSelectKeyPairs) {
  cipher_buffer c(16);
  c.set_len(16);
  bytes plain(16);
  // The same key_spec can mean different P1 values in the two functions. SKF_PrvKeyDecrypt turns 0
  // and 2 into P1 = 1, and 1 and 3 into 0; SKFEX_ECCDecrypt turns 2 into 1, and 0, 1 and 7 into 0.
  struct {
    const char* fn;
    ULONG key_spec;
    uint8_t p1;
  } cases[] = {{"PrvKeyDecrypt", 0, 1}, {"PrvKeyDecrypt", 1, 0}, {"PrvKeyDecrypt", 2, 1},
               {"PrvKeyDecrypt", 3, 0}, {"SKFEX", 0, 0},         {"SKFEX", 1, 0},
               {"SKFEX", 2, 1},         {"SKFEX", 7, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.fn << " " << k.key_spec);
    rig.reply(seq(16));
    ULONG n = 16;
    // The name is a const char*, so it is wrapped in a std::string to compare text and not
    // addresses.
    ULONG r = std::string(k.fn) == "SKFEX"
                  ? SKFEX_ECCDecrypt(hcont, k.key_spec, c.get(), plain.data(), &n)
                  : SKF_PrvKeyDecrypt(hcont, k.key_spec, c.get(), plain.data(), &n);
    ASSERT_EQ(r, SAR_OK);
    EXPECT_EQ(last().ins, 0x28);
    EXPECT_EQ(last().p1, k.p1);
  }
}

// SKF_PrvKeyDecrypt names no CipherLen limit, but the encoding must still
// fit its buffer and the command: larger lengths are refused before the
// ciphertext is read.
TEST_F(sm2, PrvKeyDecryptRefusesCiphertextsThatOverflowTheCommand) {
  bytes plain(2048);
  ULONG n = 2048;
  {
    cipher_buffer c(16);  // room for 16 bytes only: nothing past it may be read
    c.set_len(0x7FFFFFFF);
    EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_INDATALENERR);
    c.set_len(1024);
    EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_INDATALENERR);
    // 912, one more than the command can carry: 8 bytes of ids and length, 105 fixed and 911 of
    // ciphertext make exactly 1024.
    c.set_len(1024 - 105 - 8 + 1);
    EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_INDATALENERR);
  }
  EXPECT_EQ(sent_count(), 0u);
  cipher_buffer c(1024 - 105 - 8);
  c.set_len(1024 - 105 - 8);
  // The plaintext reply is longer than the 911-byte ciphertext on purpose. What bounds it is the
  // caller's room in n, which is why n is set again first.
  rig.reply(seq(1000));
  n = 2048;
  EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_OK);
  EXPECT_EQ(n, 1000u) << "reply room 2048";
  EXPECT_EQ(last().data.size(), 1024u);

  // A device whose frames carry less: the limit follows the command length.
  rig.dev->frame_limit = 300;
  // The 911 bytes that were just accepted no longer fit. The 100-byte ciphertext below needs 8 +
  // 105 + 100 = 213 and does.
  EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, c.get(), plain.data(), &n), SAR_INDATALENERR);
  cipher_buffer small(100);
  small.set_len(100);
  rig.reply(seq(100));
  EXPECT_EQ(SKF_PrvKeyDecrypt(hcont, 1, small.get(), plain.data(), &n), SAR_OK);
}

// --- Encryption with an external key ---------------------------------------------------------

ECCPUBLICKEYBLOB some_public_key() {
  // Each coordinate is right-aligned in its 64-byte field with zeros in front. The encryption test
  // repeats the starting values 3 and 70 in its expected command, so the two must change together.
  ECCPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof pub);
  pub.BitLen = 256;
  bytes x = seq(32, 3), y = seq(32, 70);
  memcpy(pub.XCoordinate + 32, x.data(), 32);
  memcpy(pub.YCoordinate + 32, y.data(), 32);
  return pub;
}

TEST_F(sm2, ExtEncryptDecodesTheTokenCipher) {
  ECCPUBLICKEYBLOB pub = some_public_key();
  bytes plain = seq(24, 0x30);
  bytes x = seq(32, 0x11), y = seq(32, 0x51), h = seq(32, 0x91), ct = seq(24, 0xD1);
  rig.reply(token_cipher(x, y, h, ct));
  // The buffer has room for exactly 24 bytes of ciphertext, and its 0xAB fill shows that the upper
  // halves of x and y are really cleared.
  cipher_buffer out(24, 0xAB);
  ASSERT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, plain.data(), 24, out.get()), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x7A);
  EXPECT_EQ(a.data, cat({be32(256), seq(32, 3), seq(32, 70), be32(24), plain}));
  EXPECT_EQ(bytes(out.x(), out.x() + 32), bytes(32, 0)) << "leading bytes zeroed";
  EXPECT_EQ(bytes(out.y(), out.y() + 32), bytes(32, 0));
  EXPECT_EQ(bytes(out.x() + 32, out.x() + 64), x);
  EXPECT_EQ(bytes(out.y() + 32, out.y() + 64), y);
  EXPECT_EQ(bytes(out.hash(), out.hash() + 32), h);
  EXPECT_EQ(out.len(), 24u);
  EXPECT_EQ(bytes(out.cipher(), out.cipher() + 24), ct);
}

// The reply must be the fixed part plus exactly the ciphertext its CipherLen
// announces, and CipherLen must be the plaintext's length (the room the
// caller has). Anything else fails without touching Cipher beyond its room.
TEST_F(sm2, ExtEncryptRefusesInconsistentReplies) {
  ECCPUBLICKEYBLOB pub = some_public_key();
  bytes plain = seq(16);
  bytes x = seq(32), y = seq(32), h = seq(32);
  // For a 16-byte plaintext the one valid reply is 105 + 16 = 121 bytes announcing 16. The first
  // two cases are consistent in themselves and fail only against the plaintext length. In the
  // last, 105 + 0xFFFFFFF0 wraps to 89 in 32 bits, so a check on a wrapped sum could let it
  // through.
  struct {
    const char* what;
    bytes reply;
  } cases[] = {
      {"CipherLen larger than the plaintext", token_cipher(x, y, h, seq(17))},
      {"CipherLen smaller than the plaintext", token_cipher(x, y, h, seq(15))},
      {"ciphertext cut short", cat({{0, 0, 1, 0, 4}, x, y, h, be32(16), seq(10)})},
      {"ciphertext longer than announced", cat({{0, 0, 1, 0, 4}, x, y, h, be32(16), seq(20)})},
      {"no ciphertext", cat({{0, 0, 1, 0, 4}, x, y, h, be32(16)})},
      {"fixed part cut", seq(100)},
      {"huge CipherLen", cat({{0, 0, 1, 0, 4}, x, y, h, be32(0xFFFFFFF0), seq(16)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the caller's room: ASan reports any write past it.
    auto raw = std::make_unique<uint8_t[]>(164 + 16);
    rig.reply(c.reply);
    EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, plain.data(), 16,
                                reinterpret_cast<ECCCIPHERBLOB*>(raw.get())),
              SAR_FAIL);
  }
}

TEST_F(sm2, ExtEncryptChecks) {
  ECCPUBLICKEYBLOB pub = some_public_key();
  // Both buffers really hold 1025 bytes, so the refusal of that length below comes from the limit
  // and not from a short buffer.
  bytes plain = seq(1025);
  cipher_buffer out(1025);
  EXPECT_EQ(SKF_ExtECCEncrypt(hcont, &pub, plain.data(), 16, out.get()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, nullptr, plain.data(), 16, out.get()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, nullptr, 16, out.get()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, plain.data(), 16, nullptr), SAR_INVALIDPARAMERR);
  // More than the 1024 bytes of ciphertext that can be handed back.
  EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, plain.data(), 1025, out.get()), SAR_INDATALENERR);
  EXPECT_EQ(sent_count(), 0u);
  // The token's 0x6A80 maps to the same code as the argument checks above, which is why the count
  // of sent commands is checked before this call.
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_ExtECCEncrypt(rig.h, &pub, plain.data(), 16, out.get()), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace skf::test

#if SKF_TEST_THREAD_PROBE
namespace skf::test {
namespace {

// The signing state check resolves the container under the API lock: a
// caller that holds the lock and closes the container meanwhile leaves the
// signing call with an invalid handle, and no command is sent for it.
TEST_F(sm2, SigningStateCheckResolvesUnderTheLock) {
  bytes digest = seq(32);
  ECCSIGNATUREBLOB sig;
  ULONG result = 0;
  std::atomic<pid_t> signer_id{0};
  // Declared outside the block so that the join comes after the lock is released. Joining while
  // still holding it would deadlock, as the signer is waiting for that lock.
  std::thread signer;
  {
    SKF_API_FRAME();
    // The lambda captures locals by reference, so they must outlive the thread. result needs no
    // atomic because it is read after the join; signer_id is read while the thread runs, so it
    // does.
    signer = std::thread([&] {
      signer_id = current_thread_id();
      result = SKF_ECCSignData(hcont, digest.data(), 32, &sig);
    });
    // The container is closed only once the signer waits for the lock.
    const pid_t id = wait_for_thread_id(signer_id, std::chrono::seconds(5));
    // EXPECT and not ASSERT: a fatal failure would return from the test with the thread still
    // joinable, and destroying it then calls std::terminate.
    EXPECT_NE(id, 0);
    if (id != 0) {
      // Seeing the signer blocked shows that it has already entered the call with a handle that is
      // still valid. Closing the container earlier would test nothing more than a stale handle.
      EXPECT_TRUE(wait_until_blocked_in_futex(id, std::chrono::seconds(5)));
    }
    app_path a = registry().find_application(happ);
    // The container is closed through the registry objects while this thread holds the lock. The
    // signer gets the lock when the block ends and must then look the handle up afresh.
    a.app->close_container(a.app->find_container_by_handle(handle_value_of(hcont)));
  }
  signer.join();
  EXPECT_EQ(result, SAR_INVALIDHANDLEERR);
  // Not even the login state query goes out, so the handle is resolved before the first command.
  EXPECT_EQ(sent_count(), 0u);
}

}  // namespace
}  // namespace skf::test
#endif  // SKF_TEST_THREAD_PROBE
