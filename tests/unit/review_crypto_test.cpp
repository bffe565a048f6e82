// Checks of the key, cipher and digest families against the exact commands
// and results the token and callers rely on, for cases the family tests do
// not reach.
#include <gtest/gtest.h>

#include <cstring>

#include "asym_rig.h"

namespace skf::test {
namespace {

using crypto_review = key_rig;

// SKF_ExtECCVerify is the verification with an external SM2 public key:
// the same command, data and results as SKF_ECCVerify.
TEST_F(crypto_review, ExtEccVerifyIsTheEccVerification) {
  ECCPUBLICKEYBLOB pub;
  memset(&pub, 0x55, sizeof pub);
  pub.BitLen = 256;
  bytes x = seq(32, 1), y = seq(32, 33);
  memcpy(pub.XCoordinate + 32, x.data(), 32);
  memcpy(pub.YCoordinate + 32, y.data(), 32);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0x44, sizeof sig);
  bytes r = seq(32, 65), s = seq(32, 97);
  memcpy(sig.r + 32, r.data(), 32);
  memcpy(sig.s + 32, s.data(), 32);
  bytes digest = seq(32, 180);

  rig.reply();
  ASSERT_EQ(SKF_ExtECCVerify(rig.h, &pub, digest.data(), 32, &sig), SAR_OK);
  sent_apdu a = last();
  EXPECT_EQ(a.cla, 0x80);
  EXPECT_EQ(a.ins, 0x76);
  EXPECT_EQ(a.p1, 0);
  EXPECT_EQ(a.p2, 0);
  EXPECT_EQ(a.data, cat({be32(256), x, y, be32(32), digest, r, s}));

  // A wrong signature is the token's status word, mapped.
  rig.reply({}, 0x6A98);
  EXPECT_EQ(SKF_ExtECCVerify(rig.h, &pub, digest.data(), 32, &sig), SAR_HASHNOTEQUALERR);
  // A handle that is not a device handle is a parameter error, nothing sent.
  size_t before = sent_count();
  EXPECT_EQ(SKF_ExtECCVerify(hcont, &pub, digest.data(), 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtECCVerify(rig.h, &pub, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(sent_count(), before);
}

}  // namespace
}  // namespace skf::test
