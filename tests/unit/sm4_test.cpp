// SM4, its padding rules, the length-prefixed encryption and the 4-byte MAC,
// checked against the standard's example and against OpenSSL's SM4.
#include "crypto/sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes two digits at a time and ignores an odd last digit: "abc" gives the single byte 0xab.
// std::stoi throws if a pair does not start with a hex digit.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Uses the low 8 bits of one generator draw per byte, so with a fixed seed the data depends only
// on the order of the calls. Adding a draw earlier in a test changes what follows it.
bytes random_bytes(std::mt19937& rng, size_t n) {
  bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// OpenSSL's SM4 without padding: ECB, or CBC with an IV.
bytes openssl_sm4(const EVP_CIPHER* cipher, const bytes& key, const uint8_t* iv, const bytes& in,
                  bool encrypt) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  EXPECT_NE(ctx.get(), nullptr);
  // The input must be whole blocks, because with padding off EVP_CipherFinal_ex fails on a partial
  // one. The 16 spare bytes are room OpenSSL may use; the resize below cuts the result to the
  // bytes really written.
  bytes out(in.size() + 16);
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  // Padding is on by default and has to be switched off after the init call. Left on, encryption
  // would append a whole extra block and decryption would try to strip one.
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx.get(), 0), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin), 1);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

// The standard's example uses the same 16 bytes as key and as plaintext, so the tests below start
// their block as a copy of this key.
const bytes standard_key = from_hex("0123456789abcdeffedcba9876543210");

TEST(Sm4Ecb, StandardExampleEncryptsAndDecrypts) {
  bytes block = standard_key;
  ASSERT_EQ(skf::sm4_crypt_ecb(standard_key.data(), block.data(), block.size(), skf::sm4_encrypt),
            skf::sm4_ok);
  EXPECT_EQ(block, from_hex("681edf34d206965e86b3e94f536e4246"));
  ASSERT_EQ(skf::sm4_crypt_ecb(standard_key.data(), block.data(), block.size(), skf::sm4_decrypt),
            skf::sm4_ok);
  EXPECT_EQ(block, standard_key);
}

TEST(Sm4Ecb, StandardMillionFoldEncryption) {
  bytes block = standard_key;
  // The block is encrypted in place, so each round's output is the next round's input and one
  // wrong round spoils the final value. ASSERT stops at the first failure instead of reporting up
  // to a million.
  for (int i = 0; i < 1000000; ++i)
    ASSERT_EQ(skf::sm4_crypt_ecb(standard_key.data(), block.data(), 16, skf::sm4_encrypt),
              skf::sm4_ok);
  EXPECT_EQ(block, from_hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST(Sm4Ecb, AnyDirectionOtherThanOneDecrypts) {
  bytes cipher = from_hex("681edf34d206965e86b3e94f536e4246");
  // Only the value of sm4_encrypt selects encryption; 0, 2, -1 and 255 must all turn the
  // ciphertext back into the plaintext.
  for (int direction : {0, 2, -1, 255}) {
    bytes block = cipher;
    ASSERT_EQ(skf::sm4_crypt_ecb(standard_key.data(), block.data(), 16, direction), skf::sm4_ok);
    EXPECT_EQ(block, standard_key) << "direction " << direction;
  }
}

TEST(Sm4Ecb, MatchesOpenSslOnRandomKeysAndData) {
  std::mt19937 rng(20250101);
  size_t blocks = 0;
  for (int round = 0; round < 40; ++round) {
    bytes key = random_bytes(rng, 16);
    // Between 1 and 16 whole blocks, as rng() % 16 is 0 to 15.
    bytes plain = random_bytes(rng, 16 * (1 + rng() % 16));
    blocks += plain.size() / 16;

    bytes ours = plain;
    ASSERT_EQ(skf::sm4_crypt_ecb(key.data(), ours.data(), ours.size(), skf::sm4_encrypt),
              skf::sm4_ok);
    EXPECT_EQ(ours, openssl_sm4(EVP_sm4_ecb(), key, nullptr, plain, true)) << "round " << round;

    // Decrypting OpenSSL's ciphertext gives the plaintext back.
    bytes theirs = openssl_sm4(EVP_sm4_ecb(), key, nullptr, plain, true);
    ASSERT_EQ(skf::sm4_crypt_ecb(key.data(), theirs.data(), theirs.size(), skf::sm4_decrypt),
              skf::sm4_ok);
    EXPECT_EQ(theirs, plain) << "round " << round;
  }
  // Guards the test itself: 40 rounds could give as few as 40 blocks, so this fails if a change of
  // seed or of the length formula leaves too little data compared.
  EXPECT_GE(blocks, 200u);
}

TEST(Sm4Ecb, RefusesPartialBlocksAndLeavesBufferAlone) {
  // Lengths on both sides of the one-block and two-block boundaries. The buffer is compared
  // afterwards, so encrypting the whole blocks first and then reporting the odd tail would fail
  // for 17, 31 and 33.
  for (size_t len : {1u, 8u, 15u, 17u, 31u, 33u}) {
    bytes buf(len, 0x5a);
    EXPECT_EQ(skf::sm4_crypt_ecb(standard_key.data(), buf.data(), len, skf::sm4_encrypt),
              skf::sm4_err_length)
        << len;
    EXPECT_EQ(buf, bytes(len, 0x5a)) << len;
  }
  // A null buffer is accepted when there is nothing to process, and is an argument error as soon
  // as the length is not zero.
  EXPECT_EQ(skf::sm4_crypt_ecb(standard_key.data(), nullptr, 0, skf::sm4_encrypt), skf::sm4_ok);
  EXPECT_EQ(skf::sm4_crypt_ecb(standard_key.data(), nullptr, 16, skf::sm4_encrypt),
            skf::sm4_err_argument);
}

// --- padding ---------------------------------------------------------------

struct pad_case {
  // True selects pad_block_full, which always adds at least one byte; false selects
  // pad_block_partial, which leaves whole blocks and empty data as they are.
  bool full;
  size_t len;
  size_t expected;
};

TEST(Sm4Padding, Table) {
  // The rules differ only on multiples of 16: for 0 bytes partial gives 0 and full gives 16, for
  // 16 bytes partial gives 16 and full gives 32. Both give 16 for 15 bytes and 32 for 17.
  const pad_case cases[] = {
      {false, 0, 0},  {false, 16, 16}, {false, 15, 16}, {false, 17, 32}, {false, 1, 16},
      {true, 0, 16},  {true, 16, 32},  {true, 15, 16},  {true, 17, 32},  {true, 31, 32},
  };
  for (const auto& c : cases) {
    // Data bytes 0x11, then a sentinel beyond anything the padding may touch.
    bytes buf(64, 0xee);
    std::memset(buf.data(), 0x11, c.len);
    size_t out = 999;
    int rc = c.full ? skf::pad_block_full(buf.data(), c.len, buf.size(), 16, out)
                    : skf::pad_block_partial(buf.data(), c.len, buf.size(), 16, out);
    SCOPED_TRACE((c.full ? "full " : "partial ") + std::to_string(c.len));
    ASSERT_EQ(rc, skf::sm4_ok);
    ASSERT_EQ(out, c.expected);
    bytes expect(64, 0xee);
    std::memset(expect.data(), 0x11, c.len);
    // Padding is 0x80 and then zeros up to the block end. For 17 bytes, index 17 is 0x80 and the
    // 14 bytes 18 to 31 are zero; for 15 bytes the 0x80 fills the block and the memset length is
    // 0.
    if (c.expected > c.len) {
      expect[c.len] = 0x80;
      std::memset(expect.data() + c.len + 1, 0, c.expected - c.len - 1);
    }
    EXPECT_EQ(buf, expect);
  }
}

TEST(Sm4Padding, RefusesWhatDoesNotFitAndWritesNothing) {
  struct refusal {
    bool full;
    size_t len, capacity, block;
    int rc;
  };
  const refusal cases[] = {
      {false, 15, 15, 16, skf::sm4_err_capacity},  // needs 16
      {false, 17, 31, 16, skf::sm4_err_capacity},  // needs 32
      {true, 16, 31, 16, skf::sm4_err_capacity},   // needs 32
      {true, 0, 15, 16, skf::sm4_err_capacity},    // needs 16
      {true, 20, 10, 16, skf::sm4_err_capacity},   // data beyond the capacity
      {false, 20, 10, 16, skf::sm4_err_capacity},
      {false, 3, 64, 0, skf::sm4_err_length},
      {true, 3, 64, 0, skf::sm4_err_length},
  };
  for (const auto& c : cases) {
    // The buffer really has 64 bytes whatever capacity the case claims, so a write past the
    // claimed capacity stays in valid memory and shows up as a changed 0xee.
    bytes buf(64, 0xee);
    size_t out = 999;
    int rc = c.full ? skf::pad_block_full(buf.data(), c.len, c.capacity, c.block, out)
                    : skf::pad_block_partial(buf.data(), c.len, c.capacity, c.block, out);
    SCOPED_TRACE((c.full ? "full " : "partial ") + std::to_string(c.len) + "/" +
                 std::to_string(c.capacity));
    EXPECT_EQ(rc, c.rc);
    // On refusal the output length keeps its old value too, so callers can't take it as the size
    // they would need.
    EXPECT_EQ(out, 999u);
    EXPECT_EQ(buf, bytes(64, 0xee));
  }
  // Exactly enough room is enough, checked on an exact-size allocation.
  for (size_t len : {15u, 17u, 16u}) {
    // The full rule's size: 15 needs 16, 17 needs 32, and 16 needs 32 because an aligned length
    // gets a whole padding block.
    size_t need = len % 16 == 0 ? len + 16 : (len / 16 + 1) * 16;
    bytes buf(need, 0x11);
    size_t out = 0;
    EXPECT_EQ(skf::pad_block_full(buf.data(), len, need, 16, out), skf::sm4_ok);
    EXPECT_EQ(out, need);
  }
}

// --- length-prefixed encryption --------------------------------------------

TEST(Sm4WithLength, LayoutUnderOpenSslDecryption) {
  std::mt19937 rng(7);
  const bytes key = random_bytes(rng, 16);
  for (size_t n : {0u, 8u, 13u, 14u, 16u, 30u, 63u}) {
    SCOPED_TRACE(n);
    const bytes data = random_bytes(rng, n);
    bytes enc = skf::sm4_encrypt_with_length(key.data(), data.data(), n);
    // Two length bytes, the data and at least the 0x80 marker, rounded up to whole blocks: 13
    // bytes give 15 + 1 = 16, while 14 bytes fill the block with 16 and need a second one, 32.
    size_t expected_size = ((n + 2) / 16) * 16 + 16;
    ASSERT_EQ(enc.size(), expected_size);
    EXPECT_EQ(skf::sm4_with_length_size(n), expected_size);

    bytes plain = openssl_sm4(EVP_sm4_ecb(), key, nullptr, enc, false);
    bytes expect(expected_size, 0);
    // The length comes first, low byte first. The sizes here are below 256, so the second byte is
    // 0; the bytes after the 0x80 marker are zero from the initial fill.
    expect[0] = static_cast<uint8_t>(n);
    expect[1] = 0;
    std::copy(data.begin(), data.end(), expect.begin() + 2);
    expect[n + 2] = 0x80;
    EXPECT_EQ(plain, expect);
  }
}

TEST(Sm4WithLength, BlockCountsOfPinLengths) {
  const bytes key(16, 0x42);
  // One 14-byte buffer serves all three calls, which read 8, 13 and 14 bytes of it. With the
  // 2-byte prefix, 14 is the first length that leaves no room for the marker in one block.
  const bytes pin(14, '7');
  EXPECT_EQ(skf::sm4_encrypt_with_length(key.data(), pin.data(), 8).size(), 16u);
  EXPECT_EQ(skf::sm4_encrypt_with_length(key.data(), pin.data(), 13).size(), 16u);
  EXPECT_EQ(skf::sm4_encrypt_with_length(key.data(), pin.data(), 14).size(), 32u);
}

TEST(Sm4WithLength, SixteenBitLengthLimit) {
  const bytes key(16, 0x42);
  // One byte more than the prefix can express, so that the refused call below is given a real
  // buffer of the length it names. Refusal is signalled by an empty result.
  bytes big(0x10000, 0x33);
  bytes enc = skf::sm4_encrypt_with_length(key.data(), big.data(), 0xFFFF);
  ASSERT_EQ(enc.size(), skf::sm4_with_length_size(0xFFFF));
  bytes plain = openssl_sm4(EVP_sm4_ecb(), key, nullptr, enc, false);
  EXPECT_EQ(plain[0], 0xFF);
  EXPECT_EQ(plain[1], 0xFF);
  // The marker sits right after the prefix and data, at index 65537 of 65552 bytes.
  EXPECT_EQ(plain[0xFFFF + 2], 0x80);

  EXPECT_TRUE(skf::sm4_encrypt_with_length(key.data(), big.data(), 0x10000).empty());
  EXPECT_TRUE(skf::sm4_encrypt_with_length(key.data(), nullptr, 5).empty());
}

// --- MAC --------------------------------------------------------------------

// CBC-MAC by OpenSSL: pad as the rule says (written out here independently),
// SM4-CBC encrypt, first 4 bytes of the last block.
bytes reference_mac(const bytes& key, const bytes& iv, const bytes& data, bool full) {
  bytes padded = data;
  if (full || data.size() % 16 != 0) {
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0);
  }
  // Empty data under the partial rule has no block to encrypt, so the chaining value is still the
  // IV and its first 4 bytes are the MAC.
  if (padded.empty()) return bytes(iv.begin(), iv.begin() + 4);
  bytes c = openssl_sm4(EVP_sm4_cbc(), key, iv.data(), padded, true);
  return bytes(c.end() - 16, c.end() - 12);
}

TEST(Sm4Mac4, MatchesOpenSslCbcMacForBothRules) {
  std::mt19937 rng(99);
  // 10224 is the longest data accepted; one byte more is refused in RefusesOverlongData. The 0
  // case covers the IV-only result of the partial rule.
  for (size_t n : {0u, 1u, 6u, 15u, 16u, 17u, 31u, 32u, 63u, 64u, 1000u, 10224u}) {
    const bytes key = random_bytes(rng, 16);
    const bytes iv = random_bytes(rng, 16);
    const bytes data = random_bytes(rng, n);  // exact size: reads past it show under ASan
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (full ? " full" : " partial"));
      uint8_t mac[4] = {};
      ASSERT_EQ(skf::sm4_mac4(key.data(), iv.data(), data.data(), n,
                              full ? skf::sm4_padding::full : skf::sm4_padding::partial, mac),
                skf::sm4_ok);
      EXPECT_EQ(bytes(mac, mac + 4), reference_mac(key, iv, data, full));
    }
  }
}

TEST(Sm4Mac4, AlignedDataDiffersBetweenRules) {
  // 16 bytes: the full rule chains a second (padding) block, the partial rule
  // does not; so the partial MAC is the first 4 bytes of one SM4 block.
  const bytes key(16, 0x01), iv(16, 0x02), data(16, 0x03);
  uint8_t full[4], partial[4];
  ASSERT_EQ(skf::sm4_mac4(key.data(), iv.data(), data.data(), 16, skf::sm4_padding::full, full),
            skf::sm4_ok);
  ASSERT_EQ(
      skf::sm4_mac4(key.data(), iv.data(), data.data(), 16, skf::sm4_padding::partial, partial),
      skf::sm4_ok);
  EXPECT_NE(bytes(full, full + 4), bytes(partial, partial + 4));
  bytes one(16);
  // The first CBC step XORs the IV into the data, so a single ECB encryption of that XOR must
  // equal the one-block chain.
  for (int i = 0; i < 16; ++i) one[i] = iv[i] ^ data[i];
  bytes enc = openssl_sm4(EVP_sm4_ecb(), key, nullptr, one, true);
  EXPECT_EQ(bytes(partial, partial + 4), bytes(enc.begin(), enc.begin() + 4));
}

TEST(Sm4Mac4, RefusesOverlongData) {
  const bytes key(16, 0x01), iv(16, 0x02);
  bytes data(10225, 0x03);
  // The 0xaa fill shows that a refused call leaves the caller's MAC buffer untouched, for overlong
  // data as well as for null data with a length.
  uint8_t mac[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  EXPECT_EQ(skf::sm4_mac4(key.data(), iv.data(), data.data(), data.size(),
                          skf::sm4_padding::partial, mac),
            skf::sm4_err_too_long);
  EXPECT_EQ(bytes(mac, mac + 4), bytes(4, 0xaa));
  EXPECT_EQ(skf::sm4_mac4(key.data(), iv.data(), nullptr, 3, skf::sm4_padding::full, mac),
            skf::sm4_err_argument);
  EXPECT_EQ(bytes(mac, mac + 4), bytes(4, 0xaa));
}

}  // namespace
