// SHA-1 and Base64, the two pieces of a device name (Base64 of the SHA-1 of
// the device path), checked against published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha1.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string openssl_base64(const uint8_t* p, size_t n) {
  // EVP_EncodeBlock writes a terminating NUL that its return value leaves out, so the buffer has
  // one extra byte and is cut back afterwards. For a 20-byte digest: 4 * (22 / 3) + 1 = 29 bytes
  // allocated, 28 kept.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

TEST(Sha1, PublishedVectors) {
  struct vec {
    std::string in, digest;
  };
  const vec cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    uint8_t d[20];
    ASSERT_TRUE(skf::sha1(c.in.data(), c.in.size(), d));
    EXPECT_EQ(hex(d, 20), c.digest) << c.in;
  }
}

TEST(Sha1, MatchesOpenSslAcrossBlockBoundaries) {
  // The fixed seed gives the same data on each run, so a failing length can be reproduced.
  std::mt19937 rng(5);
  // SHA-1 padding adds a 0x80 byte and an 8-byte bit count, and must end on a 64-byte block. 55 +
  // 9 = 64 still fits one block while 56 spills into a second; 119 and 120 are the same pair one
  // block later.
  for (size_t n : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 4097u}) {
    bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint8_t ours[20], theirs[20];
    ASSERT_TRUE(skf::sha1(data.data(), n, ours));
    SHA1(data.data(), n, theirs);
    EXPECT_EQ(hex(ours, 20), hex(theirs, 20)) << n;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(skf::base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out)
        << in;
    // The size function counts the '=' padding but no terminating NUL: 4 for one input byte, 0 for
    // none.
    EXPECT_EQ(skf::base64_encoded_size(in.size()), out.size()) << in;
  }
}

TEST(Base64, MatchesOpenSslOnRandomData) {
  std::mt19937 rng(11);
  // Running through 0 to 99 meets each remainder modulo 3, and so both padding forms and no
  // padding. At n = 0 the data pointer may be null.
  for (size_t n = 0; n < 100; ++n) {
    bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(skf::base64_encode(data.data(), n), openssl_base64(data.data(), n)) << n;
  }
  // Every value of the top and bottom six bits, so '+' and '/' appear.
  bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(skf::base64_encode(all.data(), all.size()), openssl_base64(all.data(), all.size()));
}

TEST(DeviceName, Base64OfSha1IsTwentyEightCharacters) {
  uint8_t d[20];
  ASSERT_TRUE(skf::sha1("abc", 3, d));
  // 20 bytes are six groups of three plus two left over: 6 * 4 + 4 = 28 characters, the last one
  // '='.
  EXPECT_EQ(skf::base64_encode(d, sizeof d), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");

  const std::string path = "\\\\?\\hid#vid_1209&pid_0001#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  ASSERT_TRUE(skf::sha1(path.data(), path.size(), d));
  std::string name = skf::base64_encode(d, sizeof d);
  EXPECT_EQ(name.size(), 28u);
  uint8_t ref[20];
  SHA1(reinterpret_cast<const unsigned char*>(path.data()), path.size(), ref);
  EXPECT_EQ(name, openssl_base64(ref, 20));
}

}  // namespace
