// RSA functions against a scripted token: the exact commands, the blob
// layouts, argument and login checks, and replies whose sizes do not match.
#include <gtest/gtest.h>

#include <cstring>

#include "asym_rig.h"
#include "skf/skf.h"

namespace skf::test {
namespace {

using rsa = key_rig;

// Gives every byte, padding included, one known value, so a later memcmp shows whether a call
// wrote anywhere in the blob. The tests use it both for the blob passed in and for the expected
// untouched copy.
RSAPUBLICKEYBLOB filled_rsa_blob(uint8_t fill) {
  RSAPUBLICKEYBLOB b;
  memset(&b, fill, sizeof b);
  return b;
}

// --- Generation ---------------------------------------------------------------

TEST_F(rsa, GenerateSendsTheCommandAndFillsAZeroedBlob) {
  bytes modulus = seq(128, 0x80);
  // The token's reply is the bare modulus followed by a four-byte exponent, 128 + 4 = 132 bytes
  // for 1024 bits, with no length field in front.
  rig.reply(cat({modulus, {0, 1, 0, 1}}));
  // Starting from 0xEE rather than zero makes any byte the call forgets to set differ from the
  // zeroed blob expected below.
  RSAPUBLICKEYBLOB blob = filled_rsa_blob(0xEE);
  ASSERT_EQ(SKF_GenRSAKeyPair(hcont, 1024, &blob), SAR_OK);

  ASSERT_EQ(sent_count(), 1u);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x54);
  EXPECT_EQ(a.p1, 0x00);
  EXPECT_EQ(a.p2, 0x00);
  // The bit length follows the ids as two big-endian bytes: 1024 is 0x0400, so 04 00.
  EXPECT_EQ(a.data, cat({ids, {0x04, 0x00}}));
  EXPECT_EQ(rig.dev->timeouts.back(), 30000);

  RSAPUBLICKEYBLOB want;
  memset(&want, 0, sizeof want);
  want.AlgID = 0x00010000;
  want.BitLen = 1024;
  // A modulus shorter than the 256-byte field is right-aligned: 128 bytes start at offset 256 -
  // 128 = 128, behind 128 zero bytes.
  memcpy(want.Modulus + 128, modulus.data(), 128);
  memcpy(want.PublicExponent, "\x00\x01\x00\x01", 4);
  EXPECT_EQ(memcmp(&blob, &want, sizeof blob), 0) << "bytes ahead of the modulus must be zero";
}

// The extended call uses another class and instruction and carries its second argument in P1,
// tried here with 0 and 1. The data keeps the same layout as the plain call, so 2048 goes out as
// 08 00.
TEST_F(rsa, GenerateExSendsUsageByteAndBitLength) {
  rig.reply(cat({seq(256), {0, 1, 0, 1}}));
  RSAPUBLICKEYBLOB blob;
  ASSERT_EQ(SKF_GenRSAKeyPairEx(hcont, 0, 2048, &blob), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0xC0);
  EXPECT_EQ(a.ins, 0x26);
  EXPECT_EQ(a.p1, 0x00);
  EXPECT_EQ(a.data, cat({ids, {0x08, 0x00}}));
  RSAPUBLICKEYBLOB b = blob;
  EXPECT_EQ(b.BitLen, 2048u);
  // A 2048-bit modulus fills the field, so it starts at offset 0 instead of 128.
  EXPECT_EQ(memcmp(b.Modulus, seq(256).data(), 256), 0);

  rig.reply(cat({seq(128), {0, 0, 0, 3}}));
  ASSERT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, 1024, &blob), SAR_OK);
  EXPECT_EQ(last().p1, 0x01);
}

// A key-pair reply must be the modulus of the asked length and 4 exponent
// bytes; anything else fails and the caller's blob is left as it was.
TEST_F(rsa, GenerateRefusesRepliesOfTheWrongSize) {
  // The accepted size is bits / 8 + 4, which is 132 for 1024 bits and 260 for 2048. The table
  // takes both neighbours of these, an empty reply, the exponent's four bytes alone, and 132 bytes
  // for a 2048-bit request, which would be right for the other key size.
  struct {
    ULONG bits;
    size_t reply;
    bool ex;
  } cases[] = {
      {1024, 131, false}, {1024, 133, false}, {1024, 0, false}, {2048, 259, false},
      {2048, 132, false}, {1024, 131, true},  {2048, 4, true},  {2048, 261, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.reply << " bytes, ex " << c.ex);
    rig.reply(seq(c.reply));
    // A fresh pattern for each case, so a write made by one case cannot hide in the next.
    RSAPUBLICKEYBLOB blob = filled_rsa_blob(0x5A);
    ULONG r = c.ex ? SKF_GenRSAKeyPairEx(hcont, 1, c.bits, &blob)
                   : SKF_GenRSAKeyPair(hcont, c.bits, &blob);
    EXPECT_EQ(r, SAR_FAIL);
    RSAPUBLICKEYBLOB untouched = filled_rsa_blob(0x5A);
    EXPECT_EQ(memcmp(&blob, &untouched, sizeof blob), 0);
  }
}

// No reply is queued in this test: each call must be refused locally, and the single count at the
// end covers them all. The argument checks run while the login is still in place, so a missing
// login cannot be the cause of their errors.
TEST_F(rsa, GenerateChecksArgumentsAndLoginBeforeSending) {
  RSAPUBLICKEYBLOB blob;
  EXPECT_EQ(SKF_GenRSAKeyPair(hcont, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(hcont, 4096, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(hcont, 1024, nullptr), SAR_INVALIDPARAMERR);
  // A null handle is reported as a bad parameter, while a non-null value that names no object, as
  // in the next call, is a bad handle.
  EXPECT_EQ(SKF_GenRSAKeyPair(nullptr, 1024, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(handle_from_value(0x7777), 1024, &blob), SAR_INVALIDHANDLEERR);
  // The blob cannot hold more than 2048 bits: refused before any command.
  EXPECT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, 4096, &blob), SAR_INVALIDPARAMERR);
  // 2056 bits is the first whole-byte size past the limit: 2056 / 8 = 257 bytes would run one byte
  // over the 256-byte modulus field.
  EXPECT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, 2056, &blob), SAR_INVALIDPARAMERR);
  // Nor any size but the token's two (an odd one went out in host order).
  for (ULONG bits : {0u, 512u, 1536u, 1025u, 2047u})
    EXPECT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, bits, &blob), SAR_INVALIDPARAMERR) << bits;
  EXPECT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, 1024, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRSAKeyPairEx(handle_from_value(0x7777), 1, 1024, &blob), SAR_INVALIDHANDLEERR);
  log_out();
  // These arguments are valid, so the missing login is the only reason left to refuse.
  EXPECT_EQ(SKF_GenRSAKeyPair(hcont, 1024, &blob), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_GenRSAKeyPairEx(hcont, 1, 1024, &blob), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(rsa, TokenRefusalIsTheMappedStatus) {
  // The library's own login check passes here and the token refuses instead; the caller sees the
  // same error code as for a local refusal.
  rig.reply({}, 0x6982);
  RSAPUBLICKEYBLOB blob;
  EXPECT_EQ(SKF_GenRSAKeyPair(hcont, 1024, &blob), SAR_USER_NOT_LOGGED_IN);
  rig.reply({}, 0x6A95);
  EXPECT_EQ(SKF_DeleteKeyPair(hcont, 1), SAR_KEYNOTFOUNTERR);
}

// --- Plain import in chained pieces ----------------------------------------------

TEST_F(rsa, ImportSendsTheBlobAsItLiesInChainedPieces) {
  // With at most 500 data bytes per command, the 1164-byte private key blob has to be split as 500
  // + 500 + 164.
  rig.dev->set_command_data_length(500);
  RSAPRIVATEKEYBLOB key;
  bytes raw = seq(sizeof key, 7);
  const uint32_t bits = 2048;
  // The pattern would leave an arbitrary bit length, which the import refuses before sending, so a
  // supported one is written over it.
  memcpy(raw.data() + offsetof(RSAPRIVATEKEYBLOB, BitLen), &bits, 4);  // host order
  memcpy(&key, raw.data(), sizeof key);
  // One reply for each command: the head with the ids, then the three pieces.
  for (int i = 0; i < 4; ++i) rig.reply();
  ASSERT_EQ(SKF_ImportExtRSAKeyPair(hcont, 1, &key), SAR_OK);

  ASSERT_EQ(sent_count(), 4u);
  sent_apdu head = sent(0);
  EXPECT_EQ(head.cla, 0xD0);
  EXPECT_EQ(head.ins, 0x20);
  EXPECT_EQ(head.p1, 0x01);
  EXPECT_EQ(head.data, ids);
  bytes joined;
  // 0xD0 is 0xC0 with the chaining bit 0x10 set. The head and every piece but the last carry it,
  // and its absence on the last piece ends the chain.
  const uint8_t want_cla[] = {0xD0, 0xD0, 0xC0};
  const size_t want_len[] = {500, 500, 164};
  for (size_t i = 1; i < 4; ++i) {
    sent_apdu a = sent(i);
    EXPECT_EQ(a.cla, want_cla[i - 1]) << i;
    EXPECT_EQ(a.ins, 0x20);
    EXPECT_EQ(a.p1, 0x01);
    EXPECT_EQ(a.data.size(), want_len[i - 1]) << i;
    joined.insert(joined.end(), a.data.begin(), a.data.end());
  }
  // The pieces joined again must equal the struct byte for byte, so neither the bit length nor any
  // other field is converted on the way out.
  EXPECT_EQ(joined, raw);
}

TEST_F(rsa, ImportStopsAtTheFirstFailingPiece) {
  RSAPRIVATEKEYBLOB key;
  memset(&key, 0x11, sizeof key);
  // The fill would make the bit length 0x11111111, which is refused before anything is sent.
  key.BitLen = 1024;
  rig.reply();
  // The head succeeds and the first piece fails, so two commands go out and the remaining pieces
  // are never sent.
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_ImportExtRSAKeyPair(hcont, 0, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(sent_count(), 2u);

  // Clearing the record restarts the count; here the head itself fails, so no piece follows it.
  rig.dev->sent.clear();
  rig.reply({}, 0x6982);
  EXPECT_EQ(SKF_ImportExtRSAKeyPair(hcont, 0, &key), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sent_count(), 1u);

  // From here to the end of the test nothing may be sent; the last count covers the null key, the
  // bad sizes and the missing login together.
  rig.dev->sent.clear();
  EXPECT_EQ(SKF_ImportExtRSAKeyPair(hcont, 0, nullptr), SAR_INVALIDPARAMERR);
  // Key sizes the token does not support never reach it.
  for (uint32_t bits : {0u, 512u, 1536u, 2049u, 4096u, 0x00040000u}) {
    // 0x00040000 is 1024 (0x00000400) with its bytes reversed, so a length stored in the opposite
    // byte order is refused as well.
    key.BitLen = bits;
    EXPECT_EQ(SKF_ImportExtRSAKeyPair(hcont, 0, &key), SAR_INVALIDPARAMERR) << bits;
  }
  // A valid size again, so that only the login can be at fault in the next call.
  key.BitLen = 1024;
  log_out();
  EXPECT_EQ(SKF_ImportExtRSAKeyPair(hcont, 0, &key), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sent_count(), 0u);
}

// --- Signing ----------------------------------------------------------------------

TEST_F(rsa, SignDataAsksTheTokenForTheSecurityStateFirst) {
  log_out();
  // State 0 means that the token holds no login either: the call ends after this one query and
  // nothing is recorded locally.
  reply_app_info(0);
  bytes sig(128);
  ULONG n = 128;
  bytes digest = seq(20);
  EXPECT_EQ(SKF_RSASignData(hcont, digest.data(), 20, sig.data(), &n), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(sent_count(), 1u);
  EXPECT_EQ(last().cla, 0xC0);
  EXPECT_EQ(last().ins, 0x60);
  EXPECT_EQ(last().data, (bytes{0x01, 0x02}));
  EXPECT_FALSE(logged_in());

  // A login the token holds (made elsewhere) is accepted and recorded.
  reply_app_info(0x10);
  // Replies are used up in the order they are queued, so this order must follow the commands:
  // state query, public key read, signature.
  reply_rsa_public(1024);
  bytes signature = seq(128, 9);
  rig.reply(signature);
  ASSERT_EQ(SKF_RSASignData(hcont, digest.data(), 20, sig.data(), &n), SAR_OK);
  EXPECT_TRUE(logged_in());
  // One query from the refused call above plus three commands from this one, which makes sent(2)
  // the key read and last() the signing.
  ASSERT_EQ(sent_count(), 4u);
  // The signing key's modulus length is read before the signing.
  EXPECT_EQ(sent(2).ins, 0x88);
  EXPECT_EQ(sent(2).p1, 0x01);
  EXPECT_EQ(sent(2).data, ids);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x58);
  EXPECT_EQ(a.p1, 0x02);
  EXPECT_EQ(a.p2, 0x80);
  // The digest follows the ids directly, without a length field.
  EXPECT_EQ(a.data, cat({ids, digest}));
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(sig, signature);

  // A failing state query is returned as it is.
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_RSASignData(hcont, digest.data(), 20, sig.data(), &n), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(rsa, SignDataLengthLimitAndLengthRules) {
  bytes data = seq(246);
  bytes sig(256);
  ULONG n = 256;
  // The state query comes before the length check, so even the refused 246-byte input costs one
  // command and needs this reply.
  reply_app_info(1);
  EXPECT_EQ(SKF_RSASignData(hcont, data.data(), 246, sig.data(), &n), SAR_INVALIDPARAMERR);
  EXPECT_EQ(sent_count(), 1u);  // only the state query

  reply_app_info(1);
  reply_rsa_public(2048);
  rig.reply(seq(256));
  EXPECT_EQ(SKF_RSASignData(hcont, data.data(), 245, sig.data(), &n), SAR_OK);
  // Four id bytes stand ahead of the 245 data bytes, the longest input this call accepts.
  EXPECT_EQ(last().data.size(), 4u + 245);

  // Null output: the token signs, the length comes back.
  reply_app_info(1);
  reply_rsa_public(2048);
  rig.reply(seq(256));
  // With a null output the incoming length is not taken as a capacity: 0 is accepted and replaced
  // by 256.
  n = 0;
  EXPECT_EQ(SKF_RSASignData(hcont, data.data(), 32, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(last().ins, 0x58);

  reply_app_info(1);
  reply_rsa_public(2048);
  rig.reply(seq(256));
  // One byte short of the signature; the call fails but still reports the 256 bytes needed.
  n = 255;
  EXPECT_EQ(SKF_RSASignData(hcont, data.data(), 32, sig.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
}

TEST_F(rsa, SignaturesOtherThanTheModulusLengthFail) {
  // Each key size with every reply length but its modulus length (a 256-byte
  // reply from a 1024-bit key among them).
  struct {
    uint32_t bits;
    size_t len;
  } cases[] = {{1024, 0},   {1024, 1},   {1024, 127}, {1024, 129}, {1024, 256},
               {1024, 512}, {2048, 128}, {2048, 255}, {2048, 257}, {2048, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.len << " bytes");
    // The buffer holds more than the longest reply of 512 bytes, so a lack of room cannot explain
    // the failure, and the fill shows any write to it.
    bytes sig(1024, 0x33);
    ULONG n = 1024;
    reply_app_info(1);
    reply_rsa_public(c.bits);
    rig.reply(seq(c.len));
    bytes digest = seq(32);
    EXPECT_EQ(SKF_RSASignData(hcont, digest.data(), 32, sig.data(), &n), SAR_FAIL);
    EXPECT_EQ(n, 1024u);
    // Both signing functions get the same bad signature, but SKF_RSASignEx sends no state query,
    // so only the key read is queued ahead of it.
    reply_rsa_public(c.bits);
    rig.reply(seq(c.len));
    EXPECT_EQ(SKF_RSASignEx(hcont, 1, SGD_SHA256, digest.data(), 32, sig.data(), &n), SAR_FAIL);
    EXPECT_EQ(sig, bytes(1024, 0x33));
  }
  // A key whose size cannot be read is not signed with.
  rig.dev->sent.clear();
  rig.reply({}, 0x6A82);
  ULONG n = 128;
  bytes sig(128), digest = seq(32);
  EXPECT_NE(SKF_RSASignEx(hcont, 0, SGD_SHA256, digest.data(), 32, sig.data(), &n), SAR_OK);
  // This reply is consistent in itself, 1536 / 8 = 192 modulus bytes, but the key size is not a
  // supported one, so it must not lead to a signature either.
  rig.reply(cat({be32(1536), seq(192), {0, 1, 0, 1}}));
  EXPECT_EQ(SKF_RSASignEx(hcont, 0, SGD_SHA256, digest.data(), 32, sig.data(), &n), SAR_FAIL);
  // One key read for each of the two calls and no signing command after them.
  EXPECT_EQ(sent_count(), 2u) << "signed without knowing the key's size";
}

TEST_F(rsa, SignExLimitHashCodeAndUsage) {
  bytes data = seq(245);
  bytes sig(256);
  ULONG n = 256;
  // The limit here is 244 bytes, one less than for SKF_RSASignData, and with a login on record the
  // refusal sends nothing at all.
  EXPECT_EQ(SKF_RSASignEx(hcont, 1, SGD_SHA1, data.data(), 245, sig.data(), &n),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(sent_count(), 0u);
  struct {
    ULONG hash;
    // P2 is derived from the hash identifier; the plain values 0 and 3 go through as they are, so
    // 3 gives the same code as SGD_SHA256.
    uint8_t p2;
  } codes[] = {{SGD_SM3, 1}, {SGD_SHA1, 2}, {SGD_SHA256, 3}, {0, 0}, {3, 3}};
  for (const auto& c : codes) {
    reply_rsa_public(1024);
    rig.reply(seq(128));
    // The previous round left the signature length, 128, in n, so the capacity is set again.
    n = 256;
    ASSERT_EQ(SKF_RSASignEx(hcont, 0, c.hash, data.data(), 244, sig.data(), &n), SAR_OK);
    sent_apdu a = last();
    EXPECT_EQ(a.cla, 0xC0);
    EXPECT_EQ(a.ins, 0x1C);
    EXPECT_EQ(a.p1, 0x00);
    EXPECT_EQ(a.p2, c.p2) << c.hash;
    EXPECT_EQ(a.data, cat({ids, bytes(data.begin(), data.begin() + 244)}));
    EXPECT_EQ(n, 128u);
  }
  log_out();
  EXPECT_EQ(SKF_RSASignEx(hcont, 1, SGD_SHA1, data.data(), 20, sig.data(), &n),
            SAR_USER_NOT_LOGGED_IN);
}

// --- Verification -------------------------------------------------------------------

TEST_F(rsa, VerifySendsThePublicKeyEncoding) {
  RSAPUBLICKEYBLOB pub;
  memset(&pub, 0x77, sizeof pub);  // bytes ahead of a 1024-bit modulus are not sent
  pub.AlgID = 0x00010000;
  pub.BitLen = 1024;
  bytes modulus = seq(128, 0x40);
  memcpy(pub.Modulus + 128, modulus.data(), 128);
  memcpy(pub.PublicExponent, "\x00\x01\x00\x01", 4);
  bytes data = seq(35);
  bytes sig = seq(128, 0xA0);
  rig.reply();
  ASSERT_EQ(SKF_RSAVerify(rig.h, &pub, data.data(), 35, sig.data(), 128), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x5E);
  EXPECT_EQ(a.p1, 0x02);
  EXPECT_EQ(a.p2, 0x80);
  // The algorithm identifier is not sent. The lengths differ in width: the bit length and the data
  // length take four big-endian bytes, the signature length only two, so 128 is 00 80.
  EXPECT_EQ(a.data, cat({{0, 0, 4, 0}, modulus, {0, 1, 0, 1}, be32(35), data, {0, 128}, sig}));

  // A wrong signature is the token's status word.
  rig.reply({}, 0x6A98);
  EXPECT_EQ(SKF_RSAVerify(rig.h, &pub, data.data(), 35, sig.data(), 128), SAR_HASHNOTEQUALERR);
}

// The bit length goes big-endian for 1024 and 2048 and as stored otherwise;
// a length the blob cannot hold is refused before anything is read from it.
TEST_F(rsa, PublicKeyEncodingByBitLength) {
  // Only the token's key sizes, each with a signature of its modulus length.
  struct {
    // 1024 with 256 and 2048 with 128 pair a supported size with the other size's signature. 1536
    // with 192 match each other but the size is unsupported, and 2049 / 8 rounds down to 256, so
    // only a check of the bit length itself refuses it.
    uint32_t bits;
    ULONG sign_len;
    bool accepted;
  } cases[] = {{1024, 128, true},  {2048, 256, true},  {1024, 256, false}, {2048, 128, false},
               {1536, 192, false}, {1536, 256, false}, {512, 128, false},  {2049, 256, false},
               {4096, 256, false}, {0xFFFFFFFF, 256, false}};
  bytes data = seq(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.sign_len << " bytes");
    bytes sig = seq(c.sign_len);
    RSAPUBLICKEYBLOB pub;
    bytes raw = seq(sizeof pub, 3);
    memcpy(&pub, raw.data(), sizeof pub);
    pub.BitLen = c.bits;
    rig.dev->sent.clear();
    rig.reply();
    ULONG r = SKF_RSAVerify(rig.h, &pub, data.data(), 20, sig.data(), c.sign_len);
    if (!c.accepted) {
      EXPECT_EQ(r, SAR_INVALIDPARAMERR);
      EXPECT_EQ(sent_count(), 0u);
      // The reply queued for a refused case was never used; left in place, it would answer the
      // next case's command.
      rig.dev->replies.clear();
      continue;
    }
    ASSERT_EQ(r, SAR_OK);
    size_t n = c.bits / 8;
    // The modulus field starts at offset 8 and its last n bytes are sent: raw[136, 264) for 1024
    // bits, raw[8, 264) for 2048. The exponent follows at 264.
    bytes modulus(raw.begin() + 8 + 256 - static_cast<long>(n), raw.begin() + 8 + 256);
    bytes exponent(raw.begin() + 264, raw.begin() + 268);
    bytes sign_len = {static_cast<uint8_t>(c.sign_len >> 8), static_cast<uint8_t>(c.sign_len)};
    EXPECT_EQ(last().data, cat({be32(c.bits), modulus, exponent, be32(20), data, sign_len, sig}));
  }
}

TEST_F(rsa, VerifyArgumentChecks) {
  RSAPUBLICKEYBLOB pub;
  memset(&pub, 0, sizeof pub);
  // A supported size, so that each call below has just one thing wrong with it.
  pub.BitLen = 1024;
  bytes data = seq(20), sig = seq(256);
  EXPECT_EQ(SKF_RSAVerify(rig.h, &pub, data.data(), 20, sig.data(), 192), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(rig.h, &pub, data.data(), 20, sig.data(), 0), SAR_INVALIDPARAMERR);
  // A container handle where a device handle belongs is a parameter error here; the container
  // functions report the opposite mix-up as SAR_INVALIDHANDLEERR.
  EXPECT_EQ(SKF_RSAVerify(hcont, &pub, data.data(), 20, sig.data(), 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(rig.h, nullptr, data.data(), 20, sig.data(), 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(rig.h, &pub, nullptr, 20, sig.data(), 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(rig.h, &pub, data.data(), 20, nullptr, 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(sent_count(), 0u);
}

TEST_F(rsa, VerifyExUsesTheContainerKeyWithoutLogin) {
  log_out();
  bytes data = seq(32), sig = seq(128, 0x50);
  rig.reply();
  ASSERT_EQ(SKF_RSAVerifyEx(hcont, 1, SGD_SHA256, data.data(), 32, sig.data(), 128), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0xC0);
  EXPECT_EQ(a.ins, 0x1E);
  EXPECT_EQ(a.p1, 1);
  EXPECT_EQ(a.p2, 3);
  // The data has a four-byte length but the signature has none: it is whatever remains of the
  // command. No public key is sent either, since P1 and the ids name the token's own.
  EXPECT_EQ(a.data, cat({ids, be32(32), data, sig}));
  EXPECT_EQ(SKF_RSAVerifyEx(hcont, 1, SGD_SHA256, nullptr, 32, sig.data(), 128),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerifyEx(hcont, 1, SGD_SHA256, data.data(), 32, nullptr, 128),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerifyEx(rig.h, 1, SGD_SHA256, data.data(), 32, sig.data(), 128),
            SAR_INVALIDHANDLEERR);
}

// --- Encryption, decryption, raw operations -------------------------------------------

using op_fn = ULONG (*)(HCONTAINER, BYTE, BYTE*, ULONG, BYTE*, ULONG*);

TEST_F(rsa, OperationsTable) {
  // The four functions share a signature and differ in the instruction, in whether they need a
  // login, and in whether a null output is accepted as a length query.
  struct {
    const char* name;
    op_fn fn;
    uint8_t ins;
    bool login;
    bool query;
  } ops[] = {
      {"public", SKF_RSAPublicOperation, 0x14, false, false},
      {"private", SKF_RSAPrivateOperation, 0x16, true, false},
      {"encrypt", SKF_RSAEncrypt, 0x18, false, true},
      {"decrypt", SKF_RSADecrypt, 0x1A, true, true},
  };
  bytes in = seq(128, 0x10);
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    rig.dev->sent.clear();
    bytes out(300, 0);
    ULONG n = 300;
    rig.reply(seq(128, 0x90));
    ASSERT_EQ(op.fn(hcont, 1, in.data(), 128, out.data(), &n), SAR_OK);
    sent_apdu a = last();
    EXPECT_EQ(a.cla, 0xC0);
    EXPECT_EQ(a.ins, op.ins);
    EXPECT_EQ(a.p1, 1);
    EXPECT_EQ(a.data, cat({ids, in}));
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 128), seq(128, 0x90));

    rig.reply(seq(128));
    // One byte less than the reply; the needed 128 comes back in n.
    n = 127;
    EXPECT_EQ(op.fn(hcont, 0, in.data(), 128, out.data(), &n), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(last().p1, 0);

    rig.dev->sent.clear();
    if (op.query) {
      // 100 bytes for a 128-byte input show that the reported length is that of the actual reply
      // and not the input's or the modulus length.
      rig.reply(seq(100));
      n = 0;
      EXPECT_EQ(op.fn(hcont, 0, in.data(), 128, nullptr, &n), SAR_OK);
      EXPECT_EQ(n, 100u);
      EXPECT_EQ(sent_count(), 1u) << "the length is reported after the command ran";
    } else {
      n = 300;
      // The raw operations have no length query: a null output is refused before the command,
      // however large n is.
      EXPECT_EQ(op.fn(hcont, 0, in.data(), 128, nullptr, &n), SAR_INVALIDPARAMERR);
      EXPECT_EQ(sent_count(), 0u);
    }
    rig.dev->sent.clear();
    EXPECT_EQ(op.fn(hcont, 0, in.data(), 128, out.data(), nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(op.fn(rig.h, 0, in.data(), 128, out.data(), &n), SAR_INVALIDHANDLEERR);
    log_out();
    // Only the operations that work without a login use this reply; for the others it is dropped
    // below so that it cannot answer the next operation.
    rig.reply(seq(128));
    n = 300;
    ULONG r = op.fn(hcont, 0, in.data(), 128, out.data(), &n);
    EXPECT_EQ(r, op.login ? SAR_USER_NOT_LOGGED_IN : SAR_OK);
    EXPECT_EQ(sent_count(), op.login ? 0u : 1u);
    rig.dev->replies.clear();
    // Undoes log_out() for the next row of the table, whose first call may need the login.
    registry().find_application(happ).app->set_logged_in(1);
  }
}

TEST_F(rsa, ShortcutsSelectTheirKeyPairs) {
  bytes in = seq(128), out(256);
  ULONG n = 256;
  struct {
    ULONG key_spec;
    uint8_t p1;
  } specs[] = {{1, 0}, {2, 1}, {0, 0}, {3, 0}};
  for (const auto& s : specs) {
    rig.reply(seq(16));
    n = 256;
    ASSERT_EQ(SKFEX_RSADecrypt(hcont, in.data(), 128, out.data(), &n, s.key_spec), SAR_OK);
    EXPECT_EQ(last().ins, 0x16) << "raw private operation";
    EXPECT_EQ(last().p1, s.p1) << s.key_spec;
  }
  rig.reply(seq(16));
  n = 256;
  ASSERT_EQ(SKF_RSAPrvKeyDecrypt(hcont, in.data(), 128, out.data(), &n), SAR_OK);
  // This shortcut goes through the decrypt instruction 0x1A, unlike SKFEX_RSADecrypt above, which
  // uses the raw private operation 0x16.
  EXPECT_EQ(last().ins, 0x1A);
  EXPECT_EQ(last().p1, 0);
  EXPECT_EQ(n, 16u);
}

// --- Deletion -------------------------------------------------------------------------

TEST_F(rsa, DeleteKeyPairAndCertificate) {
  rig.reply();
  ASSERT_EQ(SKF_DeleteKeyPair(hcont, 1), SAR_OK);
  EXPECT_EQ(last().cla, 0xC0);
  EXPECT_EQ(last().ins, 0x22);
  EXPECT_EQ(last().p1, 1);
  EXPECT_EQ(last().data, ids);
  rig.reply();
  ASSERT_EQ(SKF_DeleteCertificate(hcont, 0), SAR_OK);
  EXPECT_EQ(last().ins, 0x24);
  EXPECT_EQ(last().p1, 0);
  EXPECT_EQ(last().data, ids);
  EXPECT_EQ(SKF_DeleteKeyPair(rig.h, 1), SAR_INVALIDHANDLEERR);
  log_out();
  EXPECT_EQ(SKF_DeleteKeyPair(hcont, 1), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_DeleteCertificate(hcont, 1), SAR_USER_NOT_LOGGED_IN);
  // Only the two successful deletions reached the token; the wrong handle and the missing login
  // were stopped locally.
  EXPECT_EQ(sent_count(), 2u);
}

// --- Public-key export -------------------------------------------------------------------

TEST_F(rsa, ExportRsaKey) {
  log_out();  // no login needed
  bytes modulus = seq(128, 0x21);
  bytes reply = cat({be32(1024), modulus, {0, 1, 0, 1}});
  rig.reply(reply);
  bytes out(300, 0xCC);
  ULONG n = 300;
  ASSERT_EQ(SKF_ExportPublicKey(hcont, TRUE, out.data(), &n), SAR_OK);
  EXPECT_EQ(last().cla, 0x80);
  EXPECT_EQ(last().ins, 0x88);
  EXPECT_EQ(last().p1, 1);
  EXPECT_EQ(last().data, ids);
  // The blob has a fixed size whatever the key: 4 + 4 + 256 + 4 = 268 bytes, although the reply
  // for 1024 bits is only 4 + 128 + 4 = 136.
  ASSERT_EQ(n, 268u);
  RSAPUBLICKEYBLOB want;
  memset(&want, 0, sizeof want);
  want.AlgID = 0x00010000;
  want.BitLen = 1024;
  memcpy(want.Modulus + 128, modulus.data(), 128);
  memcpy(want.PublicExponent, "\x00\x01\x00\x01", 4);
  EXPECT_EQ(memcmp(out.data(), &want, sizeof want), 0);
  EXPECT_EQ(out[268], 0xCC) << "nothing written past the blob";

  // Size query and a too-small buffer (the command runs first each time).
  rig.reply(reply);
  n = 0;
  EXPECT_EQ(SKF_ExportPublicKey(hcont, FALSE, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 268u);
  EXPECT_EQ(last().p1, 0);
  rig.reply(reply);
  n = 267;
  EXPECT_EQ(SKF_ExportPublicKey(hcont, FALSE, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 268u);
  EXPECT_EQ(sent_count(), 3u);
}

TEST_F(rsa, ExportSm2Key) {
  bytes x = seq(32, 0x30), y = seq(32, 0x60);
  // An SM2 reply is 68 bytes, four leading bytes and two 32-byte coordinates. The leading bytes do
  // not reach the blob, whose bit length is 256 whatever they hold.
  bytes reply = cat({{9, 9, 9, 9}, x, y});
  rig.reply(reply);
  bytes out(300, 0xCC);
  ULONG n = 300;
  ASSERT_EQ(SKF_ExportPublicKey(hcont, 0x101, out.data(), &n), SAR_OK);
  EXPECT_EQ(last().p1, 0x01) << "low byte of the flag";
  // 4 + 64 + 64 bytes: each coordinate field is 64 bytes wide, with the 32-byte value
  // right-aligned behind zeros.
  ASSERT_EQ(n, 132u);
  ECCPUBLICKEYBLOB want;
  memset(&want, 0, sizeof want);
  want.BitLen = 256;
  memcpy(want.XCoordinate + 32, x.data(), 32);
  memcpy(want.YCoordinate + 32, y.data(), 32);
  EXPECT_EQ(memcmp(out.data(), &want, sizeof want), 0);
  EXPECT_EQ(out[132], 0xCC);

  rig.reply(reply);
  n = 131;
  EXPECT_EQ(SKF_ExportPublicKey(hcont, 0, out.data(), &n), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 132u);
  rig.reply(reply);
  EXPECT_EQ(SKF_ExportPublicKey(hcont, 0, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 132u);
}

// Replies that do not match their own bit length (or are too short for an
// SM2 key) fail, even for a size query, and the caller's memory is left alone.
TEST_F(rsa, ExportRefusesInconsistentReplies) {
  // An RSA reply must be 4 + bits / 8 + 4 bytes, so 136 for 1024 bits; the first two rows give 135
  // and 137. The 1020-bit row has the length that rounding down gives, 1020 / 8 = 127, so it has
  // to fail for not being whole bytes.
  struct {
    const char* what;
    bytes reply;
  } cases[] = {
      {"RSA reply one byte short", cat({be32(1024), seq(127), {0, 1, 0, 1}})},
      {"RSA reply one byte long", cat({be32(1024), seq(129), {0, 1, 0, 1}})},
      {"129 bytes", cat({be32(1024), seq(125)})},
      {"bit length above 2048", cat({be32(4096), seq(256), {0, 1, 0, 1}})},
      {"bit length 0", cat({be32(0), seq(200)})},
      {"bit length not whole bytes", cat({be32(1020), seq(127), {0, 1, 0, 1}})},
      {"bit length 2048, 1024-bit modulus", cat({be32(2048), seq(128), {0, 1, 0, 1}})},
      {"SM2 reply 67 bytes", seq(67)},
      {"SM2 reply 69 bytes", seq(69)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes out(300, 0xCC);
    ULONG n = 300;
    rig.reply(c.reply);
    EXPECT_EQ(SKF_ExportPublicKey(hcont, 1, out.data(), &n), SAR_FAIL);
    EXPECT_EQ(n, 300u);
    EXPECT_EQ(out, bytes(300, 0xCC));
    // The first call used up the reply, so the size query needs its own copy.
    rig.reply(c.reply);
    EXPECT_EQ(SKF_ExportPublicKey(hcont, 1, nullptr, &n), SAR_FAIL);
  }
  EXPECT_EQ(SKF_ExportPublicKey(hcont, 1, nullptr, nullptr), SAR_INVALIDPARAMERR);
  // Both the handle and the length pointer are bad here, and the handle error is the one reported,
  // so the handle is checked first.
  EXPECT_EQ(SKF_ExportPublicKey(rig.h, 1, nullptr, nullptr), SAR_INVALIDHANDLEERR);
}

// A 2048-bit key exported into an unaligned buffer (the blob's fields are
// written through memcpy).
TEST_F(rsa, ExportIntoUnalignedMemory) {
  rig.reply(cat({be32(2048), seq(256, 2), {0, 0, 0, 3}}));
  // One spare byte in front puts the blob at an odd address, where its four-byte fields are
  // misaligned.
  bytes out(1 + 268);
  ULONG n = 268;
  ASSERT_EQ(SKF_ExportPublicKey(hcont, 1, out.data() + 1, &n), SAR_OK);
  uint32_t bits;
  // The bit length sits at blob offset 4 and is read with memcpy, because a direct uint32_t access
  // at this address would be undefined behaviour.
  memcpy(&bits, out.data() + 1 + 4, 4);
  EXPECT_EQ(bits, 2048u);
  // 9 is the spare byte plus the modulus offset of 8.
  EXPECT_EQ(bytes(out.begin() + 9, out.begin() + 9 + 256), seq(256, 2));
}

}  // namespace
}  // namespace skf::test
