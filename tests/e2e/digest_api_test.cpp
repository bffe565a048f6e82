// Digests through the shared library against virtual tokens of both
// firmware kinds, checked against OpenSSL: plain SM3/SHA digests of many
// lengths, SM3 with the SM2 value Z of the standard's example, handles
// whose context a later initialisation replaced.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sm2_reference.h"
#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::virtual_bus;
using bytes = std::vector<uint8_t>;

namespace {

// One row of the test parameters. Only the version reaches the virtual token; computes_z is what
// the tests expect of the library for that version, so the two must be changed together.
struct firmware_kind {
  const char* name;
  uint16_t version;
  bool computes_z;
};

// GoogleTest builds a new fixture for each test and parameter, so no digest context or command
// history carries over from one test to the next.
class EachFirmware : public ::testing::TestWithParam<firmware_kind> {
 protected:
  static vtoken::token_settings settings() {
    vtoken::token_settings s;
    s.firmware = GetParam().version;
    return s;
  }
  // Must stay declared before dev: members are initialised in this order, and connect_first()
  // needs the token to be there already.
  virtual_bus bus{1, vtoken::report_class::chunked, settings()};
  // A failed connect shows only as a null handle here, which is why each test starts by asserting
  // that dev is not null.
  DEVHANDLE dev = connect_first();
};

// Bytes run 3, 32, 61 and so on modulo 256 (index 9 gives 264, stored as 8). The sequence repeats
// only after 256 bytes, so a lost or swapped piece of 992 bytes changes the digest.
bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + 3);
  return b;
}

// The coordinate fields are wider than a 256-bit number: the value sits right-aligned behind 32
// zero bytes, hence the offset of 32 in both copies.
ECCPUBLICKEYBLOB example_blob() {
  ECCPUBLICKEYBLOB k;
  memset(&k, 0, sizeof k);
  k.BitLen = 256;
  memcpy(k.XCoordinate + 32, sm2_ref::example_x.data(), 32);
  memcpy(k.YCoordinate + 32, sm2_ref::example_y.data(), 32);
  return k;
}

// One SKF_Digest from a fresh initialisation.
bytes digest_of(DEVHANDLE dev, ULONG alg, const bytes& data, ECCPUBLICKEYBLOB* key = nullptr,
                const std::string& id = "") {
  HANDLE h = nullptr;
  // An empty ID goes in as a null pointer with length 0, which together with a key makes the "key
  // without an ID" case.
  unsigned char* id_ptr = id.empty() ? nullptr : (unsigned char*)id.data();
  EXPECT_EQ(SKF_DigestInit(dev, alg, key, id_ptr, static_cast<ULONG>(id.size()), &h), SAR_OK);
  BYTE out[64];
  ULONG len = sizeof out;
  // For an empty message data() may be null, so length 0 also exercises a null input pointer.
  BYTE* in = const_cast<BYTE*>(data.data());
  EXPECT_EQ(SKF_Digest(h, in, static_cast<ULONG>(data.size()), out, &len), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  return bytes(out, out + len);
}

}  // namespace

TEST_P(EachFirmware, DigestsEqualOpenSsl) {
  ASSERT_NE(dev, nullptr);
  const ULONG n = 992;  // the token's buffer less 32
  const struct {
    ULONG alg;
    const EVP_MD* md;
  } algs[] = {{SGD_SM3, EVP_sm3()}, {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}};
  for (const auto& a : algs) {
    // The lengths straddle the limit at 991, 992 and 993 bytes; 5000 is five times 992 plus 40, so
    // it ends in a partial piece.
    for (size_t length : {size_t{0}, size_t{1}, size_t{n - 1}, size_t{n}, size_t{n + 1}, size_t{5000}}) {
      SCOPED_TRACE(testing::Message() << "alg " << a.alg << " length " << length);
      const bytes data = pattern(length);
      EXPECT_EQ(digest_of(dev, a.alg, data), sm2_ref::digest(a.md, data));
    }
  }
  // Update and final in uneven pieces.
  const bytes data = pattern(4000);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), 1500), SAR_OK);
  // The pieces of 1500, 2499 and 1 bytes add up to 4000. The _Display variant must feed the same
  // running digest as the plain update.
  ASSERT_EQ(SKF_DigestUpdate_Display(h, const_cast<BYTE*>(data.data()) + 1500, 2499), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()) + 3999, 1), SAR_OK);
  BYTE out[32];
  ULONG len = 0;
  // A null output only asks for the length. It must leave the context open, because the next call
  // finishes the same digest with len, now 32, as its capacity.
  ASSERT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(SKF_DigestFinal(h, out, &len), SAR_OK);
  EXPECT_EQ(bytes(out, out + len), sm2_ref::digest(EVP_sha256(), data));
}

TEST_P(EachFirmware, Sm3WithTheSignersZ) {
  ASSERT_NE(dev, nullptr);
  ECCPUBLICKEYBLOB key = example_blob();
  // Kept to show that the call does not alter the caller's key blob.
  const ECCPUBLICKEYBLOB before = key;
  const bytes z = sm2_ref::z_of(sm2_ref::example_x, sm2_ref::example_y, sm2_ref::example_id);
  const std::string m = sm2_ref::example_message;
  bytes zm = z;
  zm.insert(zm.end(), m.begin(), m.end());
  // Drops the commands sent while connecting, so the counts below cover just the next two digests.
  bus.token().clear_history();
  EXPECT_EQ(digest_of(dev, SGD_SM3, bytes(m.begin(), m.end()), &key, sm2_ref::example_id),
            sm2_ref::digest(EVP_sm3(), zm));
  // The same digest against the published value, which would expose an error shared by the library
  // and the z_of helper.
  EXPECT_EQ(digest_of(dev, SGD_SM3, bytes(m.begin(), m.end()), &key, sm2_ref::example_id),
            sm2_ref::example_e);
  EXPECT_EQ(memcmp(&key, &before, sizeof key), 0);
  // Who computed Z: the token (one "DigestInit" with data) or the host (two
  // plain ones around the Z input).
  size_t with_data = 0, plain = 0;
  for (const auto& rec : bus.token().history()) {
    if (rec.ins != 0xB4) continue;
    (rec.lc > 0 ? with_data : plain)++;
  }
  // Two digests ran since the history was cleared: one initialisation each gives 2 with data, two
  // each gives 4 plain.
  if (GetParam().computes_z) {
    EXPECT_EQ(with_data, 2u);
    EXPECT_EQ(plain, 0u);
  } else {
    EXPECT_EQ(with_data, 0u);
    EXPECT_EQ(plain, 4u);
  }
  // Longer data through updates, and the empty message, with Z.
  const bytes data = pattern(3000);
  bytes zd = z;
  zd.insert(zd.end(), data.begin(), data.end());
  EXPECT_EQ(digest_of(dev, SGD_SM3, data, &key, sm2_ref::example_id), sm2_ref::digest(EVP_sm3(), zd));
  // With no message bytes the hash input is Z alone, so the result is not the digest of empty
  // input.
  EXPECT_EQ(digest_of(dev, SGD_SM3, {}, &key, sm2_ref::example_id), sm2_ref::digest(EVP_sm3(), z));
  // A key without an ID: current firmware hashes without Z, older firmware
  // with the Z of an empty ID.
  const bytes plain_want = GetParam().computes_z
                               ? sm2_ref::digest(EVP_sm3(), data)
                               : [&] {
                                   // Z of an empty ID still covers the curve and key, so this
                                   // differs from hashing the data without Z.
                                   bytes z0 = sm2_ref::z_of(sm2_ref::example_x, sm2_ref::example_y, "");
                                   z0.insert(z0.end(), data.begin(), data.end());
                                   return sm2_ref::digest(EVP_sm3(), z0);
                                 }();
  EXPECT_EQ(digest_of(dev, SGD_SM3, data, &key), plain_want);
}

TEST_P(EachFirmware, AReplacedContextIsNotUsed) {
  ASSERT_NE(dev, nullptr);
  HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &first), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(first, (BYTE*)"abc", 3), SAR_OK);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &second), SAR_OK);
  // The second initialisation made the first handle stale even though it was never closed, and
  // using it must fail rather than feed the newer digest.
  EXPECT_EQ(SKF_DigestUpdate(first, (BYTE*)"def", 3), SAR_INVALIDHANDLEERR);
  BYTE out[32];
  ULONG len = sizeof out;
  EXPECT_EQ(SKF_DigestFinal(first, out, &len), SAR_INVALIDHANDLEERR);
  ASSERT_EQ(SKF_DigestUpdate(second, (BYTE*)"xyz", 3), SAR_OK);
  ASSERT_EQ(SKF_DigestFinal(second, out, &len), SAR_OK);
  // The result covers "xyz" alone, which proves that neither "abc" nor the refused "def" got into
  // the second context.
  EXPECT_EQ(bytes(out, out + len), sm2_ref::digest(EVP_sha1(), {'x', 'y', 'z'}));
  // A replaced handle is still the caller's to close, and closing it succeeds.
  EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
}

// Every TEST_P above runs once per row, and the row's name becomes the test name's suffix, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Firmware, EachFirmware,
                         ::testing::Values(firmware_kind{"current", 0x0200, true},
                                           firmware_kind{"older", 0x0151, false}),
                         [](const auto& info) { return std::string(info.param.name); });
