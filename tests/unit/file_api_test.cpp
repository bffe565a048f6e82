// The file functions against a scripted token: the bytes of every command,
// the piece rules, the checks made before anything is sent, and replies that
// do not match what was asked.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::apdu_view;
using skf::test::view_apdu;

namespace {

using bytes = std::vector<uint8_t>;

// The two bytes differ, so a check of P1 = 0x12 and P2 = 0x34 also fixes their order.
constexpr uint16_t app_id = 0x1234;
constexpr size_t N = 1024;  // the piece length of the rig's device

// Builds a "GetFileInfo" reply with mixed byte order: the size has its high byte first, the rights
// their low byte first. For 300, 0x10 and 0xFF it gives 00 00 01 2C, 10 00 00 00, FF 00 00 00.
bytes info_reply(uint32_t size, uint32_t read_rights, uint32_t write_rights) {
  bytes r = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  for (uint32_t v : {read_rights, write_rights})
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return r;
}

// Gives repeatable file content: pattern(3) is 1, 8, 15. The odd step keeps 256 consecutive bytes
// all different, so a piece stored one byte off does not compare equal.
bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Holds a scripted token, an application on it and a short file name. Tests queue replies in
// command order, call the API, and inspect rig.dev->sent; replies left unused stay queued, so
// tests that expect an early stop clear them before going on.
class FileApi : public ::testing::Test {
 protected:
  void SetUp() override { rig.dev->set_command_data_length(N); }
  std::vector<apdu_view> sent() const {
    std::vector<apdu_view> v;
    for (const auto& b : rig.dev->sent) v.push_back(view_apdu(b));
    return v;
  }
  api_rig rig;
  // Must stay declared after rig: members are initialised in order of declaration, and this one
  // calls into rig.
  HAPPLICATION app = rig.app(app_id);
  // A writable array because the API takes a plain char pointer. Its four characters give the name
  // length 4 seen in the requests.
  char name[8] = "data";
};

}  // namespace

// A row keeps the later arguments wrong as well where it can, so the status shows which check came
// first: the first row has a bad name, size and rights, and must report the name.
TEST_F(FileApi, CreateFileChecksInOrderAndSendsNothingWhenOneFails) {
  char long_name[34];
  // 33 characters, one more than a file name may have; name32 below is exactly at the limit and
  // must pass the name check.
  memset(long_name, 'n', 33);
  long_name[33] = '\0';
  char name32[33];
  memset(name32, 'm', 32);
  name32[32] = '\0';
  const struct {
    const char* what;
    char* name;
    ULONG size, read, write;
    ULONG expect;
  } rows[] = {
      {"name first", long_name, 0x10000, 0x02, 0x02, SAR_NAMELENERR},
      {"then size", name32, 0x10000, 0x02, 0x02, SAR_INDATALENERR},
      {"then read rights", name32, 0xFFFF, 0x02, 0x10, SAR_INVALIDPARAMERR},
      {"then write rights", name32, 0xFFFF, 0x10, 0x12, SAR_INVALIDPARAMERR},
      {"null name", nullptr, 10, 0xFF, 0xFF, SAR_INVALIDPARAMERR},
  };
  // 0xFFFF is the largest size that gets as far as the rights check; 0x10000 already fails on
  // size. As rights, 0x02 and 0x12 are refused, while 0x10 is accepted.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(SKF_CreateFile(app, row.name, row.size, row.read, row.write), row.expect);
  }
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_EQ(SKF_CreateFile(handle_from_value(0x7777), name, 10, 0xFF, 0xFF), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}

// The application ID travels in P1 and P2, and the data is a fixed record of 44 bytes: name (32,
// filled up with zeros), size (4, high byte first), read rights and write rights (4 each, low byte
// first).
TEST_F(FileApi, CreateFileSendsTheCreationRecord) {
  rig.reply();
  ASSERT_EQ(SKF_CreateFile(app, name, 300, 0xFF, 0x10), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 1u);
  apdu_view v = view_apdu(rig.last_sent());
  ASSERT_TRUE(v.well_formed);
  EXPECT_EQ(v.cla, 0x80);
  EXPECT_EQ(v.ins, 0x30);
  EXPECT_EQ(v.p1, 0x12);
  EXPECT_EQ(v.p2, 0x34);
  EXPECT_FALSE(v.has_le);
  bytes expect(44, 0);
  memcpy(expect.data(), "data", 4);
  // 300 is 0x012C, hence 00 00 01 2C; 0xFF and 0x10 stand at the front of their fields.
  const uint8_t tail[] = {0x00, 0x00, 0x01, 0x2C, 0xFF, 0, 0, 0, 0x10, 0, 0, 0};
  memcpy(expect.data() + 32, tail, sizeof tail);
  EXPECT_EQ(v.data, expect);

  // A 32-byte name fills its field without terminator.
  char name32[33];
  memset(name32, 'q', 32);
  name32[32] = '\0';
  rig.reply();
  ASSERT_EQ(SKF_CreateFile(app, name32, 0, 0x01, 0x11), SAR_OK);
  v = view_apdu(rig.last_sent());
  EXPECT_EQ(bytes(v.data.begin(), v.data.begin() + 32), bytes(32, 'q'));
  // Bytes 32 to 35 hold the size, so read rights begin at 36 and write rights at 40. With a full
  // 32-byte name these offsets also show that no terminator pushed the fields along.
  EXPECT_EQ(v.data[36], 0x01);
  EXPECT_EQ(v.data[40], 0x11);
}

// Creating, deleting and writing share the translation of status words, so each word is tried on
// all three. Each call sends one command and needs its own queued reply.
TEST_F(FileApi, TokenRefusalsMapToFileStatuses) {
  const struct {
    uint16_t sw;
    ULONG expect;
  } rows[] = {
      {0x6A92, SAR_FILE_ALREADY_EXIST},
      {0x6A93, SAR_FILE_NOT_EXIST},
      {0x6A84, SAR_NO_ROOM},
      {0x6982, SAR_USER_NOT_LOGGED_IN},
  };
  for (const auto& row : rows) {
    rig.reply({}, row.sw);
    EXPECT_EQ(SKF_CreateFile(app, name, 1, 0xFF, 0xFF), row.expect);
    rig.reply({}, row.sw);
    EXPECT_EQ(SKF_DeleteFile(app, name), row.expect);
    BYTE one = 1;
    rig.reply({}, row.sw);
    EXPECT_EQ(SKF_WriteFile(app, name, 0, &one, 1), row.expect);
  }
}

TEST_F(FileApi, DeleteFileSendsTheNameWithTheLongTimeOut) {
  rig.reply();
  ASSERT_EQ(SKF_DeleteFile(app, name), SAR_OK);
  apdu_view v = view_apdu(rig.last_sent());
  EXPECT_EQ(v.ins, 0x32);
  EXPECT_EQ(v.p1, 0x12);
  EXPECT_EQ(v.p2, 0x34);
  EXPECT_EQ(v.data, bytes({'d', 'a', 't', 'a'}));
  // Deleting has a time-out of its own; a change to the general one must not shorten it.
  EXPECT_EQ(rig.dev->timeouts.back(), 10000);
}

TEST_F(FileApi, GetFileInfoFillsTheAttributes) {
  rig.reply(info_reply(300, 0x10, 0xFF));
  FILEATTRIBUTE fa;
  // Fills the structure with a value that is not expected in any field, so a field the call leaves
  // alone is noticed.
  memset(&fa, 0xEE, sizeof fa);
  ASSERT_EQ(SKF_GetFileInfo(app, name, &fa), SAR_OK);
  // The search for the terminator is limited to 32 bytes, since a name of full length has none in
  // its field.
  EXPECT_EQ(std::string(fa.FileName, strnlen(fa.FileName, 32)), "data");
  EXPECT_EQ(fa.FileName[4], '\0');
  EXPECT_EQ(fa.FileSize, 300u);
  EXPECT_EQ(fa.ReadRights, 0x10u);
  EXPECT_EQ(fa.WriteRights, 0xFFu);
  apdu_view v = view_apdu(rig.last_sent());
  EXPECT_EQ(v.ins, 0x36);
  EXPECT_EQ(v.p1, 0x12);
  EXPECT_EQ(v.p2, 0x34);
  EXPECT_EQ(v.le, 12u);
  EXPECT_EQ(v.data, bytes({'d', 'a', 't', 'a'}));

  // A reply without the three fields is no answer.
  rig.reply(bytes(11, 0));
  EXPECT_NE(SKF_GetFileInfo(app, name, &fa), SAR_OK);
  // Names longer than any file are refused here with a parameter error.
  char long_name[34];
  memset(long_name, 'n', 33);
  long_name[33] = '\0';
  size_t before = rig.dev->sent.size();
  // The same 33-character name gives SAR_NAMELENERR in SKF_CreateFile, so the two functions cannot
  // share one status for it.
  EXPECT_EQ(SKF_GetFileInfo(app, long_name, &fa), SAR_INVALIDPARAMERR);
  EXPECT_EQ(rig.dev->sent.size(), before);
}

// Reading starts with "GetFileInfo" and then asks piece by piece, moving the offset on by what has
// arrived. A piece shorter than asked marks the end of the file, and the length returned is what
// was really read.
TEST_F(FileApi, ReadFileTakesPiecesAndStopsAtTheEndOfTheFile) {
  // 2500 bytes: 1024, 1024, 452.
  bytes file = pattern(2500);
  rig.reply(info_reply(2500, 0xFF, 0xFF));
  rig.reply(bytes(file.begin(), file.begin() + 1024));
  rig.reply(bytes(file.begin() + 1024, file.begin() + 2048));
  rig.reply(bytes(file.begin() + 2048, file.end()));
  bytes out(2500);
  ULONG len = 2500;
  ASSERT_EQ(SKF_ReadFile(app, name, 0, 2500, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 2500u);
  EXPECT_EQ(out, file);
  auto v = sent();
  ASSERT_EQ(v.size(), 4u);
  const uint32_t lengths[] = {1024, 1024, 452};
  const uint32_t offsets[] = {0, 1024, 2048};
  for (int i = 0; i < 3; ++i) {
    // Index 0 is "GetFileInfo", so the pieces start at 1.
    const apdu_view& r = v[static_cast<size_t>(i) + 1];
    EXPECT_EQ(r.ins, 0x38);
    EXPECT_EQ(r.p1, 0);
    EXPECT_EQ(r.p2, 0);
    EXPECT_EQ(r.le, lengths[i]);
    // The request holds application ID, offset, length and name length as 16-bit fields and the
    // name from byte 8 on; P1 and P2 are not used for the ID here.
    EXPECT_EQ(r.be16(0), app_id);
    EXPECT_EQ(r.be16(2), offsets[i]);
    EXPECT_EQ(r.be16(4), lengths[i]);
    EXPECT_EQ(r.be16(6), 4u);
    EXPECT_EQ(bytes(r.data.begin() + 8, r.data.end()), bytes({'d', 'a', 't', 'a'}));
  }

  // The second reply brings 300 bytes: 1324 are stored, no third command.
  rig.dev->sent.clear();
  rig.reply(info_reply(1324, 0xFF, 0xFF));
  rig.reply(bytes(file.begin(), file.begin() + 1024));
  rig.reply(bytes(file.begin() + 1024, file.begin() + 1324));
  std::fill(out.begin(), out.end(), 0);
  len = 2500;
  // The caller asks for 2500 bytes of a file of 1324. The second piece brings 300 instead of 1024,
  // so the loop ends there with SAR_OK.
  ASSERT_EQ(SKF_ReadFile(app, name, 0, 2500, out.data(), &len), SAR_OK);
  EXPECT_EQ(len, 1324u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 1324), bytes(file.begin(), file.begin() + 1324));
  EXPECT_EQ(rig.dev->sent.size(), 3u);
}

// Here the reply size, not the command size, limits a piece. 1200 bytes are read as 500, 500 and
// 200; with a key, 300 bytes take 250 and 50, because key-processed reads use half a piece.
TEST_F(FileApi, ReadPiecesFitTheDevicesReplies) {
  // A device whose replies carry at most 502 bytes (500 data + SW): plain
  // reads ask for 500, key-processed reads for 250 a piece.
  rig.dev->reply_limit = 502;
  bytes file = pattern(1200);
  rig.reply(info_reply(1200, 0xFF, 0xFF));
  rig.reply(bytes(file.begin(), file.begin() + 500));
  rig.reply(bytes(file.begin() + 500, file.begin() + 1000));
  rig.reply(bytes(file.begin() + 1000, file.end()));
  bytes out(1200);
  ULONG len = 1200;
  ASSERT_EQ(SKF_ReadFile(app, name, 0, 1200, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, file);
  auto v = sent();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[1].le, 500u);
  EXPECT_EQ(v[2].le, 500u);
  EXPECT_EQ(v[3].le, 200u);

  rig.dev->sent.clear();
  HCONTAINER hc = rig.container(app, 1);
  // Enters the key straight into the host's registry, so no import command and no reply are
  // needed.
  gm_sc_key* k = registry().find_container(hc).cont->add_key(1, 0x401);
  rig.reply(bytes(250, 1));
  rig.reply(bytes(50, 2));
  len = 300;
  ASSERT_EQ(SKF_EncryptReadFile(handle_from_value(k->handle_value), name, 0, 300, out.data(), &len),
            SAR_OK);
  // There are only two commands because reading with a key does not ask for the file information
  // first.
  v = sent();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].le, 250u);
  EXPECT_EQ(v[1].le, 50u);
}

// Covers a request within one piece, of exactly one piece, and of a piece plus 10 bytes. In the
// last case the first piece is correct and the second brings 11 bytes where 10 are left.
TEST_F(FileApi, ReadFileReplyLongerThanAskedFailsWithoutWritingPastTheBuffer) {
  for (size_t asked : {size_t{10}, N, N + 10}) {
    SCOPED_TRACE(asked);
    rig.dev->sent.clear();
    rig.reply(info_reply(5000, 0xFF, 0xFF));
    // The piece the caller's last bytes come from answers one byte too many.
    if (asked > N) rig.reply(pattern(N));
    rig.reply(pattern((asked > N ? asked - N : asked) + 1, 9));
    // 64 guard bytes follow the part the call is told about. They still belong to the vector, so a
    // write too far shows up as changed bytes and not as a crash.
    bytes out(asked + 64, 0xA5);
    ULONG len = static_cast<ULONG>(asked);
    EXPECT_NE(SKF_ReadFile(app, name, 0, static_cast<ULONG>(asked), out.data(), &len), SAR_OK);
    EXPECT_EQ(bytes(out.begin() + static_cast<long>(asked), out.end()), bytes(64, 0xA5));
  }
}

// With a null buffer the given length is compared with the requested size first. If it is
// sufficient, the result is the size of the whole file, 777, and not the 20 bytes asked for.
TEST_F(FileApi, ReadFileSizeQueriesAndRanges) {
  // A null buffer with too small a length: the size asked for.
  ULONG len = 10;
  EXPECT_EQ(SKF_ReadFile(app, name, 0, 20, nullptr, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  EXPECT_TRUE(rig.dev->sent.empty());
  // With room: the file's size, after "GetFileInfo" only.
  rig.reply(info_reply(777, 0x10, 0x10));
  len = 20;
  EXPECT_EQ(SKF_ReadFile(app, name, 0, 20, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 777u);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  // Ranges the 16-bit fields cannot carry are refused before sending.
  rig.dev->sent.clear();
  // Large enough for the biggest request in the table, so a refusal comes from the range and not
  // from the caller's length.
  bytes out(0x10001);
  // Offset and size are each checked as well as their sum: 0xFFFF + 2 is 0x10001, and 0xFFFFFFFF +
  // 2 would wrap to 1 in 32 bits and look harmless if only the sum were looked at.
  const struct {
    ULONG offset, size;
  } bad[] = {{0xFFFF, 2}, {0, 0x10001}, {0x10000, 1}, {0xFFFFFFFF, 2}};
  for (const auto& b : bad) {
    len = static_cast<ULONG>(out.size());
    EXPECT_EQ(SKF_ReadFile(app, name, b.offset, b.size, out.data(), &len), SAR_INDATALENERR);
  }
  EXPECT_TRUE(rig.dev->sent.empty());
  // The last byte of the space is reachable.
  rig.reply(info_reply(0xFFFF, 0xFF, 0xFF));
  rig.reply({0x42});
  len = 1;
  ASSERT_EQ(SKF_ReadFile(app, name, 0xFFFE, 1, out.data(), &len), SAR_OK);
  EXPECT_EQ(view_apdu(rig.last_sent()).be16(2), 0xFFFEu);
}

// The host refuses only when the rights are exactly 0x10 without a user login or exactly 0x01
// without an administrator login; one login does not stand in for the other. With 0x11, 0xFF and
// 0x00 the read goes on to the token, even with nobody logged in.
TEST_F(FileApi, ReadFileChecksTheReadRightOnTheHost) {
  bytes out(16);
  const struct {
    uint32_t rights;
    bool user, admin;
    bool refused;
  } rows[] = {
      {0x10, false, false, true},  {0x10, false, true, true},  {0x10, true, false, false},
      {0x01, true, false, true},   {0x01, false, true, false}, {0x11, false, false, false},
      {0xFF, false, false, false}, {0x00, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rights);
    // Sets the login flags directly in the registry, so no PIN commands mix with those being
    // counted.
    app_path a = registry().find_application(app);
    a.app->logged_in_state = row.user ? 1 : 0;
    a.app->admin_logged_in_state = row.admin ? 1 : 0;
    rig.dev->sent.clear();
    // A refused row leaves its second reply unused; without this it would answer the next row's
    // "GetFileInfo".
    rig.dev->replies.clear();
    rig.reply(info_reply(16, row.rights, 0xFF));
    rig.reply(pattern(16));
    ULONG len = 16;
    ULONG s = SKF_ReadFile(app, name, 0, 16, out.data(), &len);
    if (row.refused) {
      EXPECT_EQ(s, SAR_USER_NOT_LOGGED_IN);
      EXPECT_EQ(rig.dev->sent.size(), 1u);  // "GetFileInfo" only
    } else {
      EXPECT_EQ(s, SAR_OK);
      EXPECT_EQ(rig.dev->sent.size(), 2u);
    }
  }
}

// Tries sizes around the piece boundary on two devices. Without a frame limit a piece is 1024 data
// bytes; with a frame of 300, 9 bytes of framing and the 12-byte header leave 279.
TEST_F(FileApi, WriteFilePieces) {
  // Header: app ID, offset, name length, name (4), data length = 12 bytes.
  const struct {
    size_t frame_limit;
    size_t piece;
  } devices[] = {{0, N}, {300, 300 - 9 - 12}};
  for (const auto& d : devices) {
    rig.dev->frame_limit = d.frame_limit;
    const size_t P = d.piece;
    for (size_t size : {size_t{0}, size_t{1}, P - 1, P, P + 1, 3 * P + 5}) {
      SCOPED_TRACE(testing::Message() << "piece " << P << " size " << size);
      rig.dev->sent.clear();
      bytes data = pattern(size, 3);
      // Rounds up to whole pieces: 3 * 279 + 5 = 842 bytes take 4 commands, and size 0 takes none,
      // so an empty write succeeds without reaching the token.
      for (size_t i = 0; i < (size + P - 1) / P; ++i) rig.reply();
      ASSERT_EQ(SKF_WriteFile(app, name, 100, data.data(), static_cast<ULONG>(size)), SAR_OK);
      auto v = sent();
      ASSERT_EQ(v.size(), (size + P - 1) / P);
      bytes joined;
      size_t offset = 100;
      for (const auto& w : v) {
        EXPECT_EQ(w.ins, 0x3A);
        EXPECT_FALSE(w.has_le);
        EXPECT_EQ(w.be16(0), app_id);
        EXPECT_EQ(w.be16(2), offset);
        EXPECT_EQ(w.be16(4), 4u);
        EXPECT_EQ(bytes(w.data.begin() + 6, w.data.begin() + 10), bytes({'d', 'a', 't', 'a'}));
        // The length field is compared with the bytes that really follow the header, and it moves
        // the expected offset on, so a gap or an overlap between pieces is caught.
        size_t n = w.be16(10);
        EXPECT_EQ(w.data.size(), 12 + n);
        EXPECT_LE(n, P);
        joined.insert(joined.end(), w.data.begin() + 12, w.data.end());
        offset += n;
      }
      EXPECT_EQ(joined, data);
      // Whole pieces first; every command fits the device's frame.
      if (size >= P) {
        EXPECT_EQ(v[0].be16(10), P);
      }
      for (const auto& b : rig.dev->sent) {
        if (d.frame_limit > 0) {
          EXPECT_LE(b.size(), d.frame_limit);
        }
      }
    }
  }
}

// Range errors and a null pointer with a length are found before the first command. A refusal by
// the token comes later: of three pieces needed, the second is refused, the third is not sent, and
// the first has already been accepted.
TEST_F(FileApi, WriteFileRefusesRangesAndStopsAtTheFirstFailure) {
  bytes data = pattern(2 * N + 1);
  EXPECT_EQ(SKF_WriteFile(app, name, 0xFFFF, data.data(), 2), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, name, 0, data.data(), 0x10001), SAR_INDATALENERR);
  EXPECT_EQ(SKF_WriteFile(app, name, 0, nullptr, 5), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  rig.reply();
  rig.reply({}, 0x6A84);
  EXPECT_EQ(SKF_WriteFile(app, name, 0, data.data(), static_cast<ULONG>(data.size())), SAR_NO_ROOM);
  EXPECT_EQ(rig.dev->sent.size(), 2u);
}

// Status 0x6A9E means that more names follow, so the command is repeated and the replies are
// joined: 5 + 5 bytes make 10. Even a size query has to collect the whole list, because the length
// is known only at the end.
TEST_F(FileApi, EnumFilesCollectsContinuedReplies) {
  rig.reply({'a', 0, 'b', 'c', 0}, 0x6A9E);
  rig.reply({'d', 'e', 'f', 0, 0});
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 10u);
  auto v = sent();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].ins, 0x34);
  EXPECT_EQ(v[0].p1, 0x12);
  EXPECT_EQ(v[0].p2, 0x34);

  // Every call collects the list anew, so the same two replies are queued again.
  rig.reply({'a', 0, 'b', 'c', 0}, 0x6A9E);
  rig.reply({'d', 'e', 'f', 0, 0});
  char list[10];
  size = 9;
  EXPECT_EQ(SKF_EnumFiles(app, list, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);

  rig.reply({'a', 0, 'b', 'c', 0}, 0x6A9E);
  rig.reply({'d', 'e', 'f', 0, 0});
  size = 10;
  ASSERT_EQ(SKF_EnumFiles(app, list, &size), SAR_OK);
  // The length is given explicitly because the list contains zero bytes; without it the string
  // would end after "a".
  EXPECT_EQ(std::string(list, 10), std::string("a\0bc\0def\0\0", 10));
}

// Whatever the token sends, the caller gets a list that ends with an empty name. Missing zero
// bytes are added: "ab" becomes "ab", 0, 0. A list that already ends properly is not extended, and
// an empty reply becomes a single zero.
TEST_F(FileApi, EnumFilesEndsNameListsWithAnEmptyName) {
  const struct {
    bytes reply;
    std::string expect;
  } rows[] = {
      {{}, std::string("\0", 1)},
      {{0}, std::string("\0", 1)},
      {{'a', 'b'}, std::string("ab\0\0", 4)},
      {{'a', 'b', 0}, std::string("ab\0\0", 4)},
      {{'a', 0, 0}, std::string("a\0\0", 3)},
  };
  for (const auto& row : rows) {
    rig.reply(row.reply);
    char list[16];
    // Filled with a visible character, so that a terminator counted in the size but not written is
    // noticed.
    memset(list, 'X', sizeof list);
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(app, list, &size), SAR_OK);
    EXPECT_EQ(std::string(list, size), row.expect);
  }
}

TEST_F(FileApi, EnumFilesStopsWhenMoreIsAnnouncedButCannotCome) {
  // "More follows" with nothing in it would loop for ever.
  rig.reply({'a', 0}, 0x6A9E);
  rig.reply({}, 0x6A9E);
  rig.reply({'b', 0, 0});
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_FAIL);
  // Two commands and not three: the third reply is there to be taken if the loop went on, so
  // leaving it shows that the loop ended.
  EXPECT_EQ(rig.dev->sent.size(), 2u);

  // The local list is full and the token still has more.
  rig.dev->sent.clear();
  // Removes the reply left over from the case before, which would otherwise be read as the start
  // of this list.
  rig.dev->replies.clear();
  // 1000 + 1048 = 2048 fills the list exactly; with more announced there is no room to ask for, so
  // no third command goes out.
  rig.reply(bytes(1000, 'x'), 0x6A9E);
  rig.reply(bytes(1048, 'y'), 0x6A9E);
  rig.reply({'z', 0, 0});
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_FAIL);
  EXPECT_EQ(rig.dev->sent.size(), 2u);

  // A reply larger than the room left: the list is longer than the
  // library takes.
  rig.dev->sent.clear();
  rig.dev->replies.clear();
  rig.reply(bytes(1500, 'x'), 0x6A9E);
  // 1500 + 549 = 2049, one byte over the 2048 that fit. This reply ends the list with success, so
  // the failure comes from its length alone.
  rig.reply(bytes(549, 'y'));
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_FAIL);

  // A failure word ends the collection with its status.
  rig.dev->replies.clear();
  rig.reply({'a', 0}, 0x6A9E);
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_APPLICATION_NOT_EXISTS);
}

namespace {

// Adds a container and a key to the application of FileApi. The application, container and key IDs
// are all different, so a request that mixes up two of its ID fields fails.
class EncryptedFileApi : public FileApi {
 protected:
  HANDLE key() {
    HCONTAINER hc = rig.container(app, 0x0203);
    container_path c = registry().find_container(hc);
    // The key exists only in the host's registry; the functions tested need its handle and the IDs
    // on the way up to its application.
    gm_sc_key* k = c.cont->add_key(0x0405, 0x00000401);
    return handle_from_value(k->handle_value);
  }
};

}  // namespace

// Data goes in pieces of half the usual length, and a last command with P1 = 1 closes the
// operation. 1024 bytes fill two pieces of 512 exactly, so the closing piece is empty, yet it must
// still be sent.
TEST_F(EncryptedFileApi, WriteSendsHalfPiecesAndAClosingPiece) {
  HANDLE hk = key();
  // Header of "CryptWriteFile": app, offset, name length, name (4), data
  // length, app, container, key: 18 bytes; no frame limit: H = 512.
  const size_t H = N / 2;
  bytes data = pattern(2 * H, 5);
  for (int i = 0; i < 3; ++i) rig.reply();
  ASSERT_EQ(SKF_EncryptWriteFile(hk, name, 7, data.data(), static_cast<ULONG>(data.size())), SAR_OK);
  auto v = sent();
  ASSERT_EQ(v.size(), 3u);
  const size_t lengths[] = {H, H, 0};
  const uint8_t flags[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    const apdu_view& w = v[i];
    EXPECT_EQ(w.cla, 0xC0);
    EXPECT_EQ(w.ins, 0x56);
    EXPECT_EQ(w.p1, flags[i]);
    EXPECT_EQ(w.p2, 0);
    EXPECT_EQ(w.be16(0), app_id);
    // Starting at 7, the offsets are 7, 519 and 1031; the empty closing piece carries the offset
    // where the data ended.
    EXPECT_EQ(w.be16(2), 7 + i * H);
    EXPECT_EQ(w.be16(4), 4u);
    EXPECT_EQ(w.be16(10), lengths[i]);
    // The application ID appears a second time: the first names the file's application, this one
    // begins the path to the key, followed by container and key.
    EXPECT_EQ(w.be16(12), app_id);
    EXPECT_EQ(w.be16(14), 0x0203u);
    EXPECT_EQ(w.be16(16), 0x0405u);
    EXPECT_EQ(w.data.size(), 18 + lengths[i]);
    EXPECT_EQ(bytes(w.data.begin() + 18, w.data.end()),
              bytes(data.begin() + static_cast<long>(i * H),
                    data.begin() + static_cast<long>(i * H + lengths[i])));
  }
  // Unknown key, bad range: nothing sent.
  rig.dev->sent.clear();
  // An application handle is a valid handle but not a key, so the kind of handle is checked too.
  EXPECT_EQ(SKF_EncryptWriteFile(app, name, 0, data.data(), 1), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_EncryptWriteFile(hk, name, 0xFFFF, data.data(), 2), SAR_INDATALENERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}

// Reads with a key in pieces of 512; P1 = 1 marks the last one. 1034 bytes from offset 3 are asked
// for as 512 at 3, 512 at 515 and 10 at 1027.
TEST_F(EncryptedFileApi, ReadTakesHalfPiecesAndNeverStoresPastTheBuffer) {
  HANDLE hk = key();
  const size_t H = N / 2;
  // 2H + 10 bytes: H, H (flag 0), then 10 (flag 1).
  bytes file = pattern(2 * H + 10, 11);
  rig.reply(bytes(file.begin(), file.begin() + static_cast<long>(H)));
  rig.reply(bytes(file.begin() + static_cast<long>(H), file.begin() + static_cast<long>(2 * H)));
  rig.reply(bytes(file.begin() + static_cast<long>(2 * H), file.end()));
  bytes out(file.size() + 32, 0xA5);
  ULONG len = static_cast<ULONG>(file.size());
  ASSERT_EQ(SKF_EncryptReadFile(hk, name, 3, static_cast<ULONG>(file.size()), out.data(), &len), SAR_OK);
  EXPECT_EQ(len, file.size());
  EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(file.size())), file);
  auto v = sent();
  ASSERT_EQ(v.size(), 3u);
  const size_t lengths[] = {H, H, 10};
  for (size_t i = 0; i < 3; ++i) {
    const apdu_view& r = v[i];
    EXPECT_EQ(r.cla, 0xC0);
    EXPECT_EQ(r.ins, 0x54);
    EXPECT_EQ(r.p1, i == 2 ? 1 : 0);
    EXPECT_EQ(r.le, lengths[i]);
    EXPECT_EQ(r.be16(0), app_id);
    EXPECT_EQ(r.be16(2), 3 + i * H);
    EXPECT_EQ(r.be16(4), lengths[i]);
    EXPECT_EQ(r.be16(6), 4u);
    // In the read request the name begins at byte 8 and ends at 11, so the IDs that lead to the
    // key follow from byte 12.
    EXPECT_EQ(r.be16(12), app_id);
    EXPECT_EQ(r.be16(14), 0x0203u);
    EXPECT_EQ(r.be16(16), 0x0405u);
  }

  // A short first piece (the file ends): the closing piece asks for no more
  // than the caller's buffer still has room for.
  rig.dev->sent.clear();
  rig.reply(pattern(100));
  rig.reply(pattern(H - 100));
  std::fill(out.begin(), out.end(), 0xA5);
  len = static_cast<ULONG>(H);
  ASSERT_EQ(SKF_EncryptReadFile(hk, name, 0, static_cast<ULONG>(H), out.data(), &len), SAR_OK);
  EXPECT_EQ(len, H);
  v = sent();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].p1, 1);
  // After 100 of 512 bytes the closing piece asks for 412 at offset 100. Asking for a full 512
  // again would allow a reply that runs 100 bytes past the caller's buffer.
  EXPECT_EQ(v[1].le, H - 100);
  EXPECT_EQ(v[1].be16(2), 100u);
  EXPECT_EQ(bytes(out.begin() + static_cast<long>(H), out.end()), bytes(out.size() - H, 0xA5));

  // Replies longer than asked fail and leave what lies past the buffer.
  for (size_t size : {size_t{10}, H}) {
    // The failing call of the round before may leave its second reply; it must not answer this
    // round.
    rig.dev->replies.clear();
    rig.reply(pattern(size + 1));
    rig.reply(pattern(1));
    std::fill(out.begin(), out.end(), 0xA5);
    len = static_cast<ULONG>(size);
    EXPECT_NE(SKF_EncryptReadFile(hk, name, 0, static_cast<ULONG>(size), out.data(), &len), SAR_OK);
    EXPECT_EQ(bytes(out.begin() + static_cast<long>(size), out.end()),
              bytes(out.size() - size, 0xA5));
  }

  // Lengths and ranges.
  rig.dev->sent.clear();
  len = 5;
  EXPECT_EQ(SKF_EncryptReadFile(hk, name, 0, 6, out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6u);
  len = 6;
  // A null buffer returns the requested size without asking the token, unlike SKF_ReadFile, which
  // returns the size of the file.
  EXPECT_EQ(SKF_EncryptReadFile(hk, name, 0, 6, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 6u);
  len = 6;
  // 0xFFFB + 6 is 0x10001, beyond what the 16-bit offset can address, although offset and size
  // each fit by themselves.
  EXPECT_EQ(SKF_EncryptReadFile(hk, name, 0xFFFB, 6, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_EncryptReadFile(app, name, 0, 6, out.data(), &len), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}
