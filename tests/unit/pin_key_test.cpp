// The PIN-derived SM4 key in its two forms, against OpenSSL's SHA-1 of the
// zero-filled buffer each form must hash.
#include "crypto/pin_key.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// First 16 bytes of SHA-1 of the PIN zero-filled (or cut) to hashed bytes.
bytes reference_key(const std::string& pin, size_t hashed) {
  bytes buf(hashed, 0);
  std::copy_n(pin.begin(), std::min(pin.size(), hashed), buf.begin());
  uint8_t d[SHA_DIGEST_LENGTH];
  SHA1(buf.data(), buf.size(), d);
  return bytes(d, d + 16);
}

bytes derive(const std::string& pin, skf::pin_key_form form, int expect_rc = skf::pin_key_ok) {
  uint8_t key[16];
  std::fill_n(key, 16, 0xcc);
  EXPECT_EQ(skf::pin_key(pin, form, key), expect_rc) << pin.size();
  return bytes(key, key + 16);
}

bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PinKey, BothFormsHashTheExpectedBuffer) {
  struct pin_case {
    size_t len;
    size_t verify_hashed;  // bytes the verify form covers
  };
  const pin_case cases[] = {{0, 16}, {1, 16}, {6, 16}, {15, 16}, {16, 16},
                            {17, 17}, {20, 20}, {31, 31}, {32, 32}};
  for (const auto& c : cases) {
    std::string pin;
    for (size_t i = 0; i < c.len; ++i) pin.push_back(static_cast<char>('A' + i % 26));
    SCOPED_TRACE(c.len);
    EXPECT_EQ(derive(pin, skf::pin_key_form::verify), reference_key(pin, c.verify_hashed));
    EXPECT_EQ(derive(pin, skf::pin_key_form::fixed16), reference_key(pin, 16));
  }
}

TEST(PinKey, SixCharacterPinIsHashedAsSixteenBytes) {
  // SHA-1 of "123456" and ten zero bytes, computed independently.
  const bytes expected = from_hex("f41b44dbecccaccfbb4ccf6a7fc4921c");
  EXPECT_EQ(derive("123456", skf::pin_key_form::verify), expected);
  EXPECT_EQ(derive("123456", skf::pin_key_form::fixed16), expected);
}

TEST(PinKey, TwentyCharacterPinHashedWholeOnlyForVerify) {
  const std::string pin = "12345678901234567890";
  EXPECT_EQ(derive(pin, skf::pin_key_form::verify), from_hex("7e0a1242bd8ef9044f27dca45f5f72ad"));
  EXPECT_EQ(derive(pin, skf::pin_key_form::fixed16),
            from_hex("deed2a88e73dccaa30a9e6e296f62be2"));
  // Only the first 16 characters enter the fixed form.
  EXPECT_EQ(derive(pin, skf::pin_key_form::fixed16),
            derive("1234567890123456", skf::pin_key_form::fixed16));
  EXPECT_NE(derive(pin, skf::pin_key_form::verify),
            derive("1234567890123456xxxx", skf::pin_key_form::verify));
}

TEST(PinKey, VerifyFormRefusesPinsOverThirtyTwoCharacters) {
  const std::string pin33(33, 'p');
  EXPECT_EQ(derive(pin33, skf::pin_key_form::verify, skf::pin_key_too_long), bytes(16, 0));
  // The fixed form takes long PINs (an administrator PIN of up to 63
  // characters in a remote-unblock response); only 16 characters count.
  const std::string pin63 = std::string(16, 'a') + std::string(47, 'z');
  EXPECT_EQ(derive(pin33, skf::pin_key_form::fixed16), reference_key(pin33, 16));
  EXPECT_EQ(derive(pin63, skf::pin_key_form::fixed16),
            derive(std::string(16, 'a'), skf::pin_key_form::fixed16));
}

}  // namespace
