// MACs against a scripted token: the init command, the pieces, the final
// exchange with its 4-byte repeat, size queries, and closing a MAC handle
// next to the key handle it was made from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/state.h"
#include "support/api_rig.h"
#include "support/echo_cipher.h"

using namespace skf;
using namespace skf::test;

namespace {

using bytes = std::vector<uint8_t>;

struct Macs : ::testing::Test {
  void SetUp() override {
    state().last_status_word = 0x9000;
    HAPPLICATION app = rig.app(0x0102);
    cont = rig.container(app, 0x0304);
    gm_sc_key* k = registry().find_container(cont).cont->add_key(0x0506, SGD_SM4_ECB);
    key = handle_from_value(k->handle_value);
  }
  HANDLE init(uint32_t padding = 1) {
    BLOCKCIPHERPARAM p;
    memset(&p, 0, sizeof p);
    for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<BYTE>(i);
    p.IVLen = 16;
    p.PaddingType = padding;
    p.FeedBitLen = 0;
    rig.reply();
    HANDLE mac = nullptr;
    EXPECT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
    rig.dev->sent.clear();
    return mac;
  }
  std::vector<size_t> update_pieces() const { return piece_lengths(*rig.dev, 0xC0); }

  api_rig rig;
  HCONTAINER cont = nullptr;
  HANDLE key = nullptr;
};

TEST_F(Macs, InitSendsTheParametersAndMakesAHandleUnderTheContainer) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<BYTE>(0xF0 + i);
  p.IVLen = 16;
  p.PaddingType = 1;
  p.FeedBitLen = 0x01020304;
  rig.reply();
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &p, &mac), SAR_OK);
  bytes d = apdu_data(rig.last_sent());
  bytes expect = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x10};
  expect.insert(expect.end(), p.IV, p.IV + 16);
  expect.insert(expect.end(), {0, 0, 0, 1, 1, 2, 3, 4});
  EXPECT_EQ(d, expect);
  EXPECT_EQ(rig.last_sent()[1], 0xBC);
  mac_path m = registry().find_mac(mac);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.cont, registry().find_container(cont).cont);
  EXPECT_EQ(m.mac->key_id, 0x0506);
  EXPECT_EQ(m.mac->alg_word, static_cast<int32_t>(SGD_SM4_ECB));

  // Refusals: the token's, a missing key, an IV longer than its field.
  rig.dev->sent.clear();
  rig.reply({}, 0x6A8C);
  HANDLE none = nullptr;
  EXPECT_EQ(SKF_MacInit(key, &p, &none), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(SKF_MacInit(cont, &p, &none), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_MacInit(key, nullptr, &none), SAR_INVALIDPARAMERR);
  p.IVLen = 33;
  EXPECT_EQ(SKF_MacInit(key, &p, &none), SAR_INVALIDPARAMERR);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  EXPECT_EQ(registry().find_container(cont).cont->macs.count(), 1u);
}

TEST_F(Macs, DataGoesInPiecesOfTheMaximumCommandDataLength) {
  struct row {
    size_t n;
    std::vector<size_t> pieces;
  } rows[] = {{0, {}}, {1024, {1024}}, {1025, {1024, 1}}, {2500, {1024, 1024, 452}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    HANDLE mac = init();
    bytes data(r.n, 0x61);
    for (size_t i = 0; i < r.pieces.size(); ++i) rig.reply();
    bytes tag(16, 0x99);
    rig.reply(tag);
    bytes out(16);
    ULONG len = 16;
    ASSERT_EQ(SKF_Mac(mac, data.data(), static_cast<ULONG>(r.n), out.data(), &len), SAR_OK);
    EXPECT_EQ(update_pieces(), r.pieces);
    EXPECT_EQ(out, tag);
    EXPECT_EQ(len, 16u);
    // The final command names the key slot and asks for 16 bytes.
    const bytes& fin = rig.last_sent();
    EXPECT_EQ(fin[1], 0xC2);
    EXPECT_EQ(apdu_data(fin), (bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(bytes(fin.end() - 2, fin.end()), (bytes{0x00, 0x10}));
  }
  // SKF_MacUpdate: the same pieces, nothing for no data.
  HANDLE mac = init();
  bytes data(2049, 1);
  rig.reply();
  rig.reply();
  rig.reply();
  ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 2049), SAR_OK);
  EXPECT_EQ(update_pieces(), (std::vector<size_t>{1024, 1024, 1}));
  ASSERT_EQ(SKF_MacUpdate(mac, data.data(), 0), SAR_OK);
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_MacUpdate(mac, data.data(), 10), SAR_INVALIDPARAMERR);
}

TEST_F(Macs, FinalRepeatsWithFourBytesWhenTheTokenSaysSo) {
  HANDLE mac = init();
  rig.reply({}, 0x6C04);
  rig.reply({0xDE, 0xAD, 0xBE, 0xEF});
  bytes out(16, 0);
  ULONG len = 16;
  ASSERT_EQ(SKF_MacFinal(mac, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 4), (bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  const bytes& repeat = rig.dev->sent[1];
  EXPECT_EQ(bytes(repeat.end() - 2, repeat.end()), (bytes{0x00, 0x04}));

  // A second failure is the call's.
  rig.dev->sent.clear();
  rig.reply({}, 0x6C04);
  rig.reply({}, 0x6A80);
  len = 16;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(rig.dev->sent.size(), 2u);
  // Other words are failures without a repeat.
  rig.dev->sent.clear();
  rig.reply({}, 0x6985);
  len = 16;
  EXPECT_EQ(SKF_MacFinal(mac, out.data(), &len), 0x00006985u);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
}

TEST_F(Macs, SizesAreSixteenAndAskedForBeforeAnythingIsSent) {
  HANDLE mac = init();
  ULONG len = 0;
  BYTE data[40] = {};
  ASSERT_EQ(SKF_Mac(mac, data, 40, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  len = 0;
  ASSERT_EQ(SKF_MacFinal(mac, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_TRUE(rig.dev->sent.empty());

  // A buffer below 16 bytes would lose the MAC (the token's context ends
  // with the final command) and the data sent before it.
  BYTE out[8];
  len = 8;
  EXPECT_EQ(SKF_Mac(mac, data, 40, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  len = 8;
  EXPECT_EQ(SKF_MacFinal(mac, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 16u);
  EXPECT_TRUE(rig.dev->sent.empty());

  // A reply longer than the 512 bytes of room is the reply failure.
  BYTE room[16];
  rig.reply(bytes(600, 1));
  len = 16;
  EXPECT_EQ(SKF_MacFinal(mac, room, &len), SAR_FAIL);
  // A reply of another length than the 16 asked for, an empty one too, is
  // no MAC: it fails and nothing is stored.
  for (size_t n : {0u, 4u, 15u, 17u, 20u}) {
    rig.reply(bytes(n, 2));
    len = 16;
    memset(room, 0xEE, sizeof room);
    EXPECT_EQ(SKF_MacFinal(mac, room, &len), SAR_FAIL) << n;
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(room[0], 0xEE);
  }
  EXPECT_EQ(SKF_Mac(key, data, 1, room, &len), SAR_INVALIDHANDLEERR);
}

TEST_F(Macs, ClosingAMacKeepsTheKeyItsKeyHandleStillNames) {
  HANDLE mac = init();
  ASSERT_EQ(SKF_CloseHandle(mac), SAR_OK);
  EXPECT_TRUE(sent_with_ins(*rig.dev, 0xC4).empty()) << "the key handle's slot was destroyed";
  EXPECT_FALSE(registry().find_mac(mac));
  EXPECT_TRUE(registry().find_key(key));

  // Once the key handle is closed (its slot destroyed with it), closing a
  // remaining MAC handle sends the destroy as before.
  HANDLE mac2 = init();
  rig.reply();
  ASSERT_EQ(SKF_CloseHandle(key), SAR_OK);
  ASSERT_EQ(sent_with_ins(*rig.dev, 0xC4).size(), 1u);
  rig.reply({}, 0x6A8C);  // the slot is gone already; the MAC goes anyway
  ASSERT_EQ(SKF_CloseHandle(mac2), SAR_OK);
  EXPECT_EQ(sent_with_ins(*rig.dev, 0xC4).size(), 2u);
  EXPECT_FALSE(registry().find_mac(mac2));
}

}  // namespace
