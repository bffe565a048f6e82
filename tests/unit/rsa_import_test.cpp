// RSA key-pair import against a scripted token: which path the arguments
// select (the padded-blob length per key length), and the fixed-IV DER
// import's commands: the 24-byte key material (the unwrapped key and a copy
// of its first 8 bytes) under 3DES-CBC, the build's IV, and the session key
// closed when a step fails.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/build_settings.h"
#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

using namespace skf;
using namespace skf::test;

namespace {

using bytes = std::vector<uint8_t>;

struct RsaImport : ::testing::Test {
  void SetUp() override {
    state().last_status_word = 0x9000;
    app = rig.app(0x0102, "APP", true);
    cont = rig.container(app, 0x0304);
  }
  apdu_view sent(size_t n) const { return view_apdu(rig.dev->sent.at(n)); }
  ULONG import(ULONG alg, size_t enc_len) {
    return SKF_ImportRSAKeyPair(cont, alg, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                enc.data(), static_cast<ULONG>(enc_len));
  }

  api_rig rig;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
  bytes wrapped = bytes(128, 0x5A);
  bytes enc = bytes(2048, 0xC3);
};

TEST_F(RsaImport, PaddedBlobLengthSelectsTheTokenPath) {
  const struct {
    ULONG alg;
    size_t length;
    bool token_path;
  } rows[] = {
      {SGD_SM4_ECB, 1168, true}, {SGD_SM4_ECB, 1169, false}, {SGD_SM4_ECB, 1164, false},
      {0x80000241, 1176, true},  {0x80000241, 1168, false},  {0x80000211, 1168, true},
      {0x80000141, 1184, true},  {0x00000001, 1168, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.alg << " " << std::dec << row.length);
    rig.dev->sent.clear();
    rig.dev->replies.clear();
    rig.reply({}, 0x6A80);  // the first command is refused: only the path matters here
    import(row.alg, row.length);
    ASSERT_FALSE(rig.dev->sent.empty());
    apdu_view first = sent(0);
    if (row.token_path) {
      EXPECT_EQ(first.cla, 0x90);
      EXPECT_EQ(first.ins, 0x56);
    } else {
      EXPECT_EQ(first.ins, 0x1A) << "the DER path starts with the unwrapping";
      EXPECT_EQ(first.p1, 1) << "with the signature key pair";
    }
  }
}

TEST_F(RsaImport, FixedIvImportSends3DesKeyMaterialAndTheBuildIv) {
  bytes key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<uint8_t>(0xA0 + i));
  rig.reply(key);           // RSADecrypt: the session key
  rig.reply({0x00, 0x03});  // SetSessionKey: key ID 3
  rig.reply({}, 0x6A80);    // DecryptInit refused
  rig.reply();              // DestroySessionKey
  EXPECT_EQ(import(0x00002002, 600), SAR_INVALIDPARAMERR);
  ASSERT_EQ(rig.dev->sent.size(), 4u);

  apdu_view set = sent(1);
  EXPECT_EQ(set.ins, 0x12);
  ASSERT_EQ(set.data.size(), 40u);
  EXPECT_EQ(bytes(set.data.begin() + 4, set.data.begin() + 8), (bytes{0x80, 0x00, 0x02, 0x42}));
  bytes material = key;
  material.insert(material.end(), key.begin(), key.begin() + 8);
  EXPECT_EQ(bytes(set.data.begin() + 8, set.data.begin() + 32), material);

  apdu_view init = sent(2);
  EXPECT_EQ(init.ins, 0xAC);
  ASSERT_EQ(init.data.size(), 6u + 2 + 8 + 8);
  EXPECT_EQ(init.be16(4), 3u) << "the new key";
  EXPECT_EQ(init.be16(6), 8u);
  EXPECT_EQ(bytes(init.data.begin() + 8, init.data.begin() + 16),
            bytes(der_import_iv(), der_import_iv() + 8))
      << "the build's setting";
  EXPECT_EQ(bytes(init.data.begin() + 16, init.data.begin() + 20), (bytes{0, 0, 0, 1}));

  apdu_view destroy = sent(3);
  EXPECT_EQ(destroy.ins, 0xC4);
  EXPECT_EQ(destroy.be16(4), 3u);
}

TEST_F(RsaImport, TokenPathNeedsTheLoginAndSendsNothingWithout) {
  registry().find_application(app).app->set_logged_in(0);
  EXPECT_EQ(import(SGD_SM4_ECB, 1168), SKF_SAR_LOGIN_REQUIRED);
  EXPECT_TRUE(rig.dev->sent.empty());
}

}  // namespace
