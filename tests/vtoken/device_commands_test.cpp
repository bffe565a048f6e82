// Device management commands of the token, and the test hooks that change
// its replies.
#include <gtest/gtest.h>

#include <set>

#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

// Reads b[i] and b[i + 1] without a bounds check, so the reply size has to be asserted first.
// Bytes 08 00 give 0x0800, which is 2048.
uint16_t be16(const bytes& b, size_t i) { return static_cast<uint16_t>((b[i] << 8) | b[i + 1]); }
// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// run into the sign bit when shifted by 24.
uint32_t be32(const bytes& b, size_t i) {
  return (uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) | (uint32_t{b[i + 2]} << 8) | b[i + 3];
}
// Needed beside be32 because the device information mixes byte orders: the algorithm words at 200
// to 212 are little-endian, the space figures at 216 and 220 big-endian.
uint32_t le32(const bytes& b, size_t i) {
  return b[i] | (uint32_t{b[i + 1]} << 8) | (uint32_t{b[i + 2]} << 16) | (uint32_t{b[i + 3]} << 24);
}
// Ends at the first zero byte or at the width, whichever comes first, so a field filled to its
// last byte still comes back whole. The bytes after the zero are not looked at.
std::string text(const bytes& b, size_t off, size_t width) {
  std::string s;
  for (size_t i = off; i < off + width && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}

// P1 picks the record, 0 for the full one and 1 for the short one. An extended Le of 0 means
// 65536, so neither reply is cut.
const bytes get_dev_info = apdu2e(0x80, 0x04, 0x00, 0x00, 0);
const bytes get_short_dev_info = apdu2e(0x80, 0x04, 0x01, 0x00, 0);

// The label travels as bare bytes without padding or a terminator. Lc is therefore the label's
// length, which lets a test send one that is too long.
bytes set_label(const std::string& l) {
  return apdu3e(0x80, 0x02, 0, 0, bytes(l.begin(), l.end()));
}
bytes gen_random(uint32_t n, uint8_t p1 = 0) { return apdu2e(0x80, 0x50, p1, 0, n); }
// The offset is split over P1 (high byte) and P2 (low byte), so 0x1000 becomes P1 0x10, P2 0x00.
// The count n travels as Le.
bytes read_oem(uint16_t off, uint32_t n) {
  return apdu2e(0xC0, 0x0A, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), n);
}
bytes write_oem(uint16_t off, const bytes& d) {
  return apdu3e(0xC0, 0x0C, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), d);
}

// Every call of open() within one test uses the same path under dir_, so a second call reopens the
// stored token. The first token has to be destroyed before that, by t.reset() or by the end of a
// block.
class DeviceCommands : public ::testing::Test {
 protected:
  std::unique_ptr<vtoken::token> open(const std::string& serial = "DEV0001") {
    // The default buffer of a fresh token.
    return vtoken::token::open(dir_ / "t", serial, {}, vtoken::dispatcher::standard(),
                               {.sync = false});
  }
  temp_dir dir_;
};

}  // namespace

TEST_F(DeviceCommands, GetDevInfoLayout) {
  auto t = open();
  // The values differ from each other and from the default buffer size, and must be set before the
  // command is sent. The two different bytes of 0x1234 would also show a swapped byte order.
  t->set_capabilities(0x0002, 0x1234);
  t->set_buffer_size(2048);
  bytes r = t->transmit(get_dev_info);
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes d = data_of(r);
  // This is an ASSERT because the readers below index up to offset 287 unchecked.
  ASSERT_EQ(d.size(), 288u);
  vtoken::device_info i = t->info();
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(text(d, 4, 64), i.manufacturer);
  EXPECT_EQ(text(d, 68, 64), i.issuer);
  EXPECT_EQ(text(d, 132, 32), "VToken");
  EXPECT_EQ(text(d, 164, 32), "DEV0001");
  EXPECT_EQ(le32(d, 200), i.alg_sym_cap);
  EXPECT_EQ(le32(d, 204), i.alg_asym_cap);
  EXPECT_EQ(le32(d, 208), i.alg_hash_cap);
  EXPECT_EQ(le32(d, 212), i.dev_auth_alg);
  EXPECT_EQ(be32(d, 216), i.total_space);
  EXPECT_EQ(be32(d, 220), i.free_space);
  EXPECT_GT(be32(d, 216), 0u);
  EXPECT_EQ(be16(d, 224), 2048);
  EXPECT_EQ(be16(d, 226), 0x0002);
  EXPECT_EQ(be16(d, 228), 0x1234);
  // The last used field ends at 229; the 58 bytes from there to the end must be zero, as must
  // bytes 2 and 3.
  for (size_t k = 230; k < 288; ++k) EXPECT_EQ(d[k], 0) << "offset " << k;
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(d[3], 0);
}

TEST_F(DeviceCommands, DefaultBufferSizeIs1024) {
  auto t = open();
  bytes d = data_of(t->transmit(get_dev_info));
  ASSERT_EQ(d.size(), 288u);
  EXPECT_EQ(be16(d, 224), 1024);
}

// The short record holds the serial in bytes 0 to 31 and the name in bytes 32 to 63. A name of at
// most 31 characters leaves byte 63 free for its zero.
TEST_F(DeviceCommands, ShortDevInfoCarriesTheNameAt32) {
  auto t = open("SHORT0007");
  bytes r = t->transmit(get_short_dev_info);
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes d = data_of(r);
  ASSERT_EQ(d.size(), 68u);
  std::string name = text(d, 32, 32);
  EXPECT_EQ(name, t->name());
  EXPECT_LE(name.size(), 31u);
  EXPECT_NE(name.find("SHORT0007"), std::string::npos) << "the default name comes from the serial";
  EXPECT_EQ(d[63], 0) << "the name field keeps a terminator";
  EXPECT_EQ(text(d, 0, 32), "SHORT0007");
}

// The serials differ in their last character alone, so a name built from just the leading part of
// the serial would be the same for both. The 31-character limit has to hold as well.
TEST_F(DeviceCommands, NamesDifferBetweenTokens) {
  temp_dir other;
  auto a = open("SERIALAAAAAAAAAAAAAA0001");
  auto b = vtoken::token::open(other / "t", "SERIALAAAAAAAAAAAAAA0002", {},
                               vtoken::dispatcher::standard(), {.sync = false});
  EXPECT_NE(a->name(), b->name());
  EXPECT_LE(a->name().size(), 31u);
}

TEST_F(DeviceCommands, LabelPersistsAcrossReopen) {
  {
    // The block destroys this token before the next open(), so the label read afterwards comes
    // from the store and not from this object's memory.
    auto t = open();
    EXPECT_EQ(t->transmit(set_label("my token")), (bytes{0x90, 0x00}));
    EXPECT_EQ(text(data_of(t->transmit(get_dev_info)), 132, 32), "my token");
  }
  auto t = open();
  EXPECT_EQ(text(data_of(t->transmit(get_dev_info)), 132, 32), "my token");
}

TEST_F(DeviceCommands, LabelLengthBounds) {
  auto t = open();
  std::string l32(32, 'L');
  EXPECT_EQ(sw_of(t->transmit(set_label(l32))), 0x9000);
  bytes d = data_of(t->transmit(get_dev_info));
  // The label field ends before offset 164, so 32 characters fill it with no room for a
  // terminator. One character more is refused with 0x6700.
  EXPECT_EQ(std::string(d.begin() + 132, d.begin() + 164), l32);
  EXPECT_EQ(sw_of(t->transmit(set_label(std::string(33, 'M')))), 0x6700);
  EXPECT_EQ(t->info().label, l32) << "a refused label changes nothing";
  EXPECT_EQ(sw_of(t->transmit(apdu3e(0x80, 0x02, 0, 1, {'x'}))), 0x6A86);
}

TEST_F(DeviceCommands, GenRandomLengths) {
  auto t = open();
  struct row {
    uint32_t n;
    uint16_t sw;
  };
  // With the default buffer of 1024, 1024 bytes pass and 1025 do not. 65536 is the largest count
  // an extended Le can express.
  for (auto [n, sw] : std::vector<row>{{1, 0x9000}, {8, 0x9000}, {1024, 0x9000},
                                        {1025, 0x6700}, {65536, 0x6700}}) {
    SCOPED_TRACE(n);
    bytes r = t->transmit(gen_random(n));
    EXPECT_EQ(sw_of(r), sw);
    EXPECT_EQ(data_of(r).size(), sw == 0x9000 ? n : 0);
  }
  // No Le at all: nothing to give.
  EXPECT_EQ(sw_of(t->transmit(apdu1(0x80, 0x50))), 0x6700);
  // Two large draws differ (a stuck generator would not).
  EXPECT_NE(data_of(t->transmit(gen_random(32))), data_of(t->transmit(gen_random(32))));
  // The limit follows the buffer size.
  t->set_buffer_size(2000);
  // The default limit of 1024 would refuse this length, so success shows that the token uses the
  // size set after opening.
  EXPECT_EQ(sw_of(t->transmit(gen_random(2000))), 0x9000);
}

// Either P1 value replaces the kept challenge, whatever its length. challenge() looks without
// consuming, while take_challenge() hands the bytes over and empties the store, so the order of
// the last checks matters.
TEST_F(DeviceCommands, GenRandomKeepsTheLastChallenge) {
  auto t = open();
  bytes c0 = data_of(t->transmit(gen_random(8, 0)));
  EXPECT_EQ(t->challenge(), c0);
  bytes c1 = data_of(t->transmit(gen_random(16, 1)));
  EXPECT_EQ(t->challenge(), c1);
  EXPECT_EQ(t->take_challenge(), c1);
  EXPECT_TRUE(t->challenge().empty()) << "a challenge serves one check";
}

TEST_F(DeviceCommands, FSMaxCapAndRawHWSN) {
  auto t = open();
  bytes cap = t->transmit(apdu2e(0xC0, 0x02, 0, 0, 4));
  ASSERT_EQ(sw_of(cap), 0x9000);
  ASSERT_EQ(data_of(cap).size(), 4u);
  EXPECT_NE(be32(data_of(cap), 0), 0u);

  bytes sn = t->transmit(apdu2e(0xC0, 0x04, 0, 0, 0));
  ASSERT_EQ(sw_of(sn), 0x9000);
  EXPECT_EQ(data_of(sn), t->hw_serial());
  EXPECT_FALSE(t->hw_serial().empty());
  EXPECT_LE(t->hw_serial().size(), 256u);
  // Taken as a copy, because the token it comes from is destroyed before the comparison.
  bytes first = t->hw_serial();
  t.reset();
  EXPECT_EQ(open()->hw_serial(), first) << "the hardware serial is fixed at creation";
}

TEST_F(DeviceCommands, OemFamilyFieldDefaultAndSetting) {
  auto t = open();
  // The family name is not a separate command: it is a zero-ended text in the 128 bytes at offset
  // 0x80 of the OEM area, and set_family() shows up there.
  bytes f = data_of(t->transmit(read_oem(0x80, 128)));
  ASSERT_EQ(f.size(), 128u);
  EXPECT_EQ(text(f, 0, 128), "qv5281");
  t->set_family("other");
  EXPECT_EQ(text(data_of(t->transmit(read_oem(0x80, 128))), 0, 128), "other");
  EXPECT_EQ(t->family(), "other");
}

TEST_F(DeviceCommands, OemWriteReadAndPersistence) {
  {
    auto t = open();
    bytes payload(700);
    // The product wraps at 256, so i = 37 gives 259 and is stored as 3. As 7 is odd, the values
    // repeat after 256 bytes and not sooner, which exposes data stored at a shifted offset.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(sw_of(t->transmit(write_oem(0x1000, payload))), 0x9000);
    EXPECT_EQ(data_of(t->transmit(read_oem(0x1000, 700))), payload);
    // The last bytes of the area.
    EXPECT_EQ(sw_of(t->transmit(write_oem(0xFFFE, {0xAB, 0xCD}))), 0x9000);
  }
  auto t = open();
  bytes r = data_of(t->transmit(read_oem(0x1000, 3)));
  EXPECT_EQ(r, (bytes{0, 7, 14}));
  EXPECT_EQ(data_of(t->transmit(read_oem(0xFFFE, 2))), (bytes{0xAB, 0xCD}));
}

TEST_F(DeviceCommands, OemBounds) {
  auto t = open();
  struct row {
    const char* what;
    bytes apdu;
    uint16_t sw;
  };
  // Offset plus length may reach 0x10000 but not pass it: 0xFF80 + 128 is exactly 0x10000, 0xFF81
  // + 128 is one more and gives 0x6A86. A missing or too large length gives 0x6700 instead.
  const std::vector<row> rows = {
      {"read ending at 0x10000", read_oem(0xFF80, 128), 0x9000},
      {"read one past the end", read_oem(0xFF81, 128), 0x6A86},
      {"read more than the buffer", read_oem(0, 1025), 0x6700},
      {"read without Le", apdu1(0xC0, 0x0A, 0, 0), 0x6700},
      {"write ending at 0x10000", write_oem(0xFFFF, {1}), 0x9000},
      {"write one past the end", write_oem(0xFFFF, {1, 2}), 0x6A86},
      {"write without data", apdu1(0xC0, 0x0C, 0, 0), 0x6700},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sw_of(t->transmit(r.apdu)), r.sw);
  }
  EXPECT_EQ(data_of(t->transmit(read_oem(0xFFFE, 2))), (bytes{0xFF, 1}))
      << "the refused write must not have written its first byte";
}

TEST_F(DeviceCommands, FailedStoreWriteKeepsTheOldState) {
  auto t = open();
  ASSERT_EQ(sw_of(t->transmit(set_label("before"))), 0x9000);
  // Armed after the first label is stored, so the failure hits the second one. The old label must
  // then show in info(), in the reply and after a reopen.
  t->fail_next_writes(1);
  EXPECT_EQ(t->transmit(set_label("after")), (bytes{0x65, 0x81}));
  EXPECT_EQ(t->info().label, "before");
  EXPECT_EQ(text(data_of(t->transmit(get_dev_info)), 132, 32), "before");
  t.reset();
  EXPECT_EQ(open()->info().label, "before");
}

TEST_F(DeviceCommands, ScriptedRepliesTakeTurns) {
  auto t = open();
  // Scripted replies queue up in the order they were added, and one command uses up one entry.
  t->script_reply({0x01, 0x02}, 0x6A82);
  t->script_raw_reply({0x90});
  t->script_truncated_reply(10);
  t->script_silence();
  EXPECT_EQ(t->transmit(get_dev_info), (bytes{0x01, 0x02, 0x6A, 0x82}));
  EXPECT_EQ(t->transmit(get_dev_info), (bytes{0x90}));
  bytes cut = t->transmit(get_dev_info);
  EXPECT_EQ(cut.size(), 10u);
  EXPECT_EQ(cut[0], 1) << "a truncated reply is the real reply, cut";
  // Silence is reported by the answered flag of exchange(), so these steps call it directly with a
  // session of their own.
  vtoken::session s;
  EXPECT_FALSE(t->exchange(s, get_dev_info.data(), get_dev_info.size()).answered);
  EXPECT_EQ(t->transmit(get_dev_info).size(), 290u) << "hooks are used up";

  // The third argument is a repeat count: two commands get 0x6F00 and the third gets the real
  // reply.
  t->script_reply({}, 0x6F00, 2);
  EXPECT_EQ(sw_of(t->transmit(get_dev_info)), 0x6F00);
  EXPECT_EQ(sw_of(t->transmit(get_dev_info)), 0x6F00);
  EXPECT_EQ(sw_of(t->transmit(get_dev_info)), 0x9000);

  t->set_silent(true);
  EXPECT_FALSE(t->exchange(s, get_dev_info.data(), get_dev_info.size()).answered);
  t->clear_hooks();
  EXPECT_TRUE(t->exchange(s, get_dev_info.data(), get_dev_info.size()).answered);
}

TEST_F(DeviceCommands, HistoryRecordsHeadersAndLengths) {
  auto t = open();
  t->transmit(gen_random(1024));
  t->transmit(gen_random(452));
  // Two bytes are less than the four-byte header, so the entry is marked as not parsed, yet it is
  // still recorded with its length.
  t->transmit({0x80, 0x50});
  auto h = t->history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_TRUE(h[0].parsed);
  EXPECT_EQ(h[0].ins, 0x50);
  EXPECT_EQ(h[0].le, 1024u);
  EXPECT_EQ(h[1].le, 452u);
  EXPECT_FALSE(h[2].parsed);
  EXPECT_EQ(h[2].length, 2u);
}
