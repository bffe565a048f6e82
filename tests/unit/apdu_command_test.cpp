/*
 * Checks how apdu_command turns a header, data and Le into command bytes, and how it splits a
 * reply into data and status word. Most encodings run through one table, whose rows go to a helper
 * that asks for the size first and then encodes. Encoding can also change the command's case,
 * because the automatic cases settle on a short or extended form, so the tests read the case back
 * afterwards. Separate tests cover the trailing Le bytes, a buffer that is too small, decoding,
 * and the name and chaining bit.
 */
#include "apdu/apdu_command.h"

#include <gtest/gtest.h>

#include <vector>

using namespace skf;

namespace {

// One row of the encoding table. A data_length or le of 0 means the setter is not called. When
// expect_result is not 0, the prefix and the total length are not compared, but expect_case_after
// still is.
struct encode_case {
  const char* what;
  int32_t command_case;
  size_t data_length;
  int32_t le;
  int expect_result;
  std::vector<uint8_t> expect_prefix;  // bytes after the 4-byte header (before data where any)
  size_t expect_length;
  int32_t expect_case_after;
};

// Encodes in two steps: a null buffer asks for the size, then the real call gets eight bytes more
// than that. On success the result is cut to the length the call reports, so a wrong length shows
// up in the caller's size check. On failure the padded buffer comes back whole.
std::vector<uint8_t> encode(apdu_command& c, int* result) {
  size_t n = 0;
  c.encode(nullptr, &n);
  std::vector<uint8_t> out(n + 8, 0xEE);
  size_t len = out.size();
  *result = c.encode(out.data(), &len);
  if (*result == 0) out.resize(len);
  return out;
}

}  // namespace

TEST(ApduCommand, EncodesEveryCase) {
  // Short forms hold up to 255 data bytes and an Le up to 256, which is written as 00. Extended
  // forms hold 65535 and 65536. An automatic case goes extended only when needed: Le 300 does not
  // fit one byte, so 0x24 becomes 0x14 with 4 + 3 + 2 + 2 = 11 bytes, while Le 256 stays short.
  const encode_case cases[] = {
      {"case 1", case1, 0, 0, 0, {}, 4, case1},
      {"case 2 short, Le 256 as 00", case2_short, 0, 256, 0, {0x00}, 5, case2_short},
      {"case 2 short, Le 16", case2_short, 0, 16, 0, {0x10}, 5, case2_short},
      {"case 3 short", case3_short, 3, 0, 0, {0x03}, 8, case3_short},
      {"case 4 short has no Le byte", case4_short, 3, 16, 0, {0x03}, 8, case4_short},
      {"case 2 extended Le 4", case2_ext, 0, 4, 0, {0x00, 0x00, 0x04}, 7, case2_ext},
      {"case 2 extended Le 0", case2_ext, 0, 0, 0, {0x00, 0x00, 0x00}, 7, case2_ext},
      {"case 2 extended Le 65536 as 00 00", case2_ext, 0, 65536, 0, {0x00, 0x00, 0x00}, 7, case2_ext},
      {"case 3 extended 300 bytes", case3_ext, 300, 0, 0, {0x00, 0x01, 0x2C}, 307, case3_ext},
      {"case 4 extended, Le 65536", case4_ext, 2, 0x10000, 0, {0x00, 0x00, 0x02}, 11, case4_ext},
      {"case 0x23 with Le 0 becomes 3", case3_auto, 10, 0, 0, {0x0A}, 15, case3_short},
      {"case 0x24 with Le 300 becomes 0x14", case4_auto, 2, 300, 0, {0x00, 0x00, 0x02}, 11, case4_ext},
      {"case 0x22 with Le 256 stays short", case2_auto, 0, 256, 0, {0x00}, 5, case2_short},
      {"case 3 short with 256 bytes refused", case3_short, 256, 0, -1300, {}, 0, case3_short},
      {"case 3 extended with 65536 bytes refused", case3_ext, 65536, 0, -1300, {}, 0, case3_ext},
      {"case 3 without data refused", case3_ext, 0, 0, -1300, {}, 0, case3_ext},
      {"case 3 with Le refused", case3_ext, 4, 8, -1300, {}, 0, case3_ext},
      {"case 1 with data refused", case1, 2, 0, -1300, {}, 0, case1},
      {"case 2 short Le 257 refused", case2_short, 0, 257, -1300, {}, 0, case2_short},
      {"case 2 extended Le 65537 refused", case2_ext, 0, 65537, -1300, {}, 0, case2_ext},
      {"unknown case refused", 7, 0, 0, -1300, {}, 0, 7},
      {"case with bit 0x10 missing above 15 refused", 0x42, 0, 0, -1300, {}, 0, 0x42},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    apdu_command c(tc.command_case, 0x80, 0x50, 0x01, 0x02, "T");
    std::vector<uint8_t> data(tc.data_length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    if (!data.empty()) c.set_data(data.data(), data.size());
    if (tc.le) c.set_le(tc.le);
    int result = 0;
    std::vector<uint8_t> out = encode(c, &result);
    EXPECT_EQ(result, tc.expect_result);
    // Checked for refused rows as well: a failed encode must leave the case as it was.
    EXPECT_EQ(c.command_case(), tc.expect_case_after);
    if (tc.expect_result != 0) continue;
    ASSERT_EQ(out.size(), tc.expect_length);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4),
              (std::vector<uint8_t>{0x80, 0x50, 0x01, 0x02}));
    ASSERT_GE(out.size(), 4 + tc.expect_prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 4 + tc.expect_prefix.size()),
              tc.expect_prefix);
    // The data must start right after the length bytes. Any Le bytes behind it are covered here
    // only by the total length; the next test compares their values.
    if (!data.empty()) {
      auto start = out.begin() + 4 + static_cast<long>(tc.expect_prefix.size());
      EXPECT_EQ(std::vector<uint8_t>(start, start + static_cast<long>(data.size())), data);
    }
  }
}

// Le follows the data as two bytes without a length marker of its own, so 10 ends the command as
// 00 0A.
TEST(ApduCommand, ExtendedCase4CarriesLeAfterData) {
  apdu_command c(case4_ext, 0x80, 0x26, 0, 0, "OpenApplication");
  const uint8_t name[] = {'A', 'B'};
  c.set_data(name, 2);
  c.set_le(10);
  int result = 0;
  auto out = encode(c, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x26, 0, 0, 0x00, 0x00, 0x02, 'A', 'B', 0x00, 0x0A}));
}

// The size query alone already settles the form. Le 300 rules out the short one, so the 12 bytes
// are 4 of header, 3 of length, 3 of data and 2 of Le, and the case has changed before anything is
// encoded.
TEST(ApduCommand, SizeQueryReportsChosenFormWithoutValidating) {
  apdu_command c(case4_auto, 0x80, 0x01, 0, 0, "X");
  uint8_t d[3] = {1, 2, 3};
  c.set_data(d, 3);
  c.set_le(300);
  size_t n = 0;
  EXPECT_EQ(c.encode(nullptr, &n), 0);
  EXPECT_EQ(n, 9u + 3u);
  EXPECT_EQ(c.command_case(), case4_ext);
}

TEST(ApduCommand, ShortBufferIsRefusedAndUntouched) {
  apdu_command c(case2_ext, 0x80, 0x50, 0, 0, "GenRandom");
  c.set_le(8);
  // The command needs 7 bytes, 4 of header and 3 of Le, so 6 is one too few. No partial header may
  // be written.
  std::vector<uint8_t> out(6, 0xEE);
  size_t len = out.size();
  EXPECT_EQ(c.encode(out.data(), &len), -1303);
  EXPECT_EQ(out, std::vector<uint8_t>(6, 0xEE));
}

TEST(ApduCommand, DecodeSplitsStatusWord) {
  apdu_command c(case2_ext, 0x80, 0x50, 0, 0, "GenRandom");
  const uint8_t only_sw[] = {0x90, 0x00};
  ASSERT_EQ(c.decode(only_sw, 2), 0);
  EXPECT_EQ(c.status_word(), 0x9000u);
  // Starts at 99 to show that reply() sets the length to 0 when there is only a status word,
  // besides returning null.
  size_t n = 99;
  EXPECT_EQ(c.reply(&n), nullptr);
  EXPECT_EQ(n, 0u);

  // The last two bytes are the status word, high byte first, and the three before them are the
  // data.
  const uint8_t with_data[] = {1, 2, 3, 0x6A, 0x9E};
  ASSERT_EQ(c.decode(with_data, 5), 0);
  EXPECT_EQ(c.status_word(), 0x6A9Eu);
  const uint8_t* r = c.reply(&n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[2], 3);

  // A reply shorter than the status word is refused and changes nothing.
  const uint8_t one[] = {0x90};
  EXPECT_EQ(c.decode(one, 1), -1400);
  EXPECT_EQ(c.status_word(), 0x6A9Eu);
  EXPECT_EQ(c.reply_length(), 3u);
}

// Chaining is bit 0x10 of CLA, so 0x80 turns into 0x90 and back without touching the other bits.
TEST(ApduCommand, NameIsCutAt64AndChainingToggles) {
  std::string longname(80, 'n');
  apdu_command c(case1, 0x80, 0x00, 0, 0, longname.c_str());
  EXPECT_EQ(std::string(c.name()), std::string(64, 'n'));
  c.set_chaining();
  EXPECT_EQ(c.cla(), 0x90);
  c.clear_chaining();
  EXPECT_EQ(c.cla(), 0x80);
  // The caller owns what clone() returns, so the unique_ptr deletes it.
  std::unique_ptr<apdu_command> copy(c.clone());
  EXPECT_EQ(copy->cla(), 0x80);
  EXPECT_EQ(std::string(copy->name()), std::string(64, 'n'));
}
