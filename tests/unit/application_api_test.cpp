// Applications against a scripted device: the application record byte by
// byte, the open reply, name lists in several replies and their bounds,
// deletion with device authentication and fingerprint clean-up, status
// words of the token.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::join;
using skf::test::apdu_view;
using skf::test::view_apdu;
using skf::test::scripted_reply;

namespace {

using bytes = std::vector<uint8_t>;

// Builds the ten-byte answer to an open: eight filler bytes, then the application ID with its high
// byte first. For 0x4142 the reply ends in 41 42, which is where the library must look for the ID.
bytes open_reply(uint16_t id) { return {1, 2, 3, 4, 5, 6, 7, 8, uint8_t(id >> 8), uint8_t(id)}; }

// The API takes writable char pointers, so literals won't do. The pointer is into the string
// itself, which must therefore outlive the call and not be changed during it.
char* text(std::string& s) { return s.data(); }

// Counts the application handles held for the device, those planted with rig.app() included. The
// tests use it to show that a failed call leaves no handle behind.
size_t app_count(const api_rig& rig) { return rig.gdev->applications.count(); }

// Creating takes two commands, so two replies are queued in that order: an empty success for the
// create, then the ten bytes of the open that gives the caller its handle.
TEST(CreateApplication, RecordBytes) {
  api_rig rig;
  std::string name(32, 'A');  // fills the field, no terminator
  std::string admin = "admin123", user = "1234567890123456";
  rig.reply();
  rig.reply(open_reply(0x4142));
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(rig.h, text(name), text(admin), 10, text(user), 0x01020304, 0xFF,
                                  &app),
            SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  auto c = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(c.cla, 0x80);
  EXPECT_EQ(c.ins, 0x20);
  // The fixed record is 32 name + 16 admin PIN + 4 admin retries + 16 user PIN + 4 user retries +
  // 4 rights + 4 zero bytes = 80. The slices below follow these offsets: 0, 32, 48, 52, 68, 72 and
  // 76.
  ASSERT_EQ(c.data.size(), 80u);
  const bytes& r = c.data;
  EXPECT_EQ(bytes(r.begin(), r.begin() + 32), bytes(32, 'A'));
  // A PIN shorter than its field is padded with zeros: the eight characters of "admin123" are
  // followed by eight zero bytes. The user PIN has 16 characters and, like the name, leaves no
  // room for a terminator.
  bytes admin_field(16, 0);
  memcpy(admin_field.data(), admin.data(), admin.size());
  EXPECT_EQ(bytes(r.begin() + 32, r.begin() + 48), admin_field);
  // Retry counts travel most significant byte first: 10 becomes 00 00 00 0A, and 0x01020304 below
  // becomes 01 02 03 04, a value whose four different bytes would expose a swap.
  EXPECT_EQ(bytes(r.begin() + 48, r.begin() + 52), bytes({0, 0, 0, 0x0A}));
  EXPECT_EQ(bytes(r.begin() + 52, r.begin() + 68), bytes(user.begin(), user.end()));
  EXPECT_EQ(bytes(r.begin() + 68, r.begin() + 72), bytes({1, 2, 3, 4}));
  // The rights word uses the opposite byte order to the retry counts beside it, so the two kinds
  // of field can't share one encoder.
  EXPECT_EQ(bytes(r.begin() + 72, r.begin() + 76), bytes({0xFF, 0, 0, 0}));
  EXPECT_EQ(bytes(r.begin() + 76, r.end()), bytes(4, 0));

  auto o = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(o.ins, 0x26);
  // The open carries the bare name without padding or NUL. This 32-byte name can't show that, but
  // the three-byte "APP" in the delete test does for its command.
  EXPECT_EQ(o.data, bytes(32, 'A'));
  EXPECT_EQ(o.le, 10u);
  app_path a = registry().find_application(app);
  ASSERT_TRUE(a);
  // The ID comes from bytes 8 and 9 of the open reply. The whole reply is kept beside it, and a
  // newly created application starts logged out.
  EXPECT_EQ(a.app->app_id, 0x4142);
  EXPECT_EQ(a.app->name, name);
  EXPECT_EQ(bytes(a.app->open_reply, a.app->open_reply + 10), open_reply(0x4142));
  EXPECT_FALSE(a.app->logged_in());
}

// Each value fits in one byte, so only the first of the four may be set: 0x11 must travel as 11 00
// 00 00. Together with 0xFF above, these are the rights values the tests expect to be accepted.
TEST(CreateApplication, RightsTravelLeastSignificantByteFirst) {
  for (DWORD rights : {0x00u, 0x01u, 0x10u, 0x11u}) {
    api_rig rig;
    std::string name = "A", pin = "111111";
    rig.reply();
    rig.reply(open_reply(1));
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(rig.h, text(name), text(pin), 3, text(pin), 3, rights, &app),
              SAR_OK);
    auto c = view_apdu(rig.dev->sent[0]);
    EXPECT_EQ(bytes(c.data.begin() + 72, c.data.begin() + 76),
              bytes({static_cast<uint8_t>(rights), 0, 0, 0}));
  }
}

TEST(CreateApplication, RefusalsSendNothing) {
  api_rig rig;
  // The long strings are one past their limits: 33 characters for a 32-byte name, 17 for a 16-byte
  // PIN.
  std::string name = "APP", pin = "123456", long_name(33, 'n'), long_pin(17, '1'), empty;
  HAPPLICATION app = nullptr;
  // Each row spoils one argument of an otherwise valid call, so the expected code can have only
  // one cause. Null and empty differ for PINs: a null PIN is an invalid parameter, an empty one a
  // length error. For names both are invalid parameters.
  struct row {
    DEVHANDLE dev;
    char* name;
    char* admin;
    char* user;
    DWORD rights;
    HAPPLICATION* out;
    ULONG want;
  } rows[] = {
      {rig.h, text(name), text(pin), text(pin), 0x02, &app, SAR_INVALIDPARAMERR},
      {rig.h, text(name), text(pin), text(pin), 0x100, &app, SAR_INVALIDPARAMERR},
      {nullptr, text(name), text(pin), text(pin), 0xFF, &app, SAR_INVALIDPARAMERR},
      {rig.h, nullptr, text(pin), text(pin), 0xFF, &app, SAR_INVALIDPARAMERR},
      {rig.h, text(empty), text(pin), text(pin), 0xFF, &app, SAR_INVALIDPARAMERR},
      {rig.h, text(name), text(pin), text(pin), 0xFF, nullptr, SAR_INVALIDPARAMERR},
      {rig.h, text(long_name), text(pin), text(pin), 0xFF, &app, SAR_NAMELENERR},
      {rig.h, text(name), text(long_pin), text(pin), 0xFF, &app, SAR_PIN_LEN_RANGE},
      {rig.h, text(name), text(pin), text(long_pin), 0xFF, &app, SAR_PIN_LEN_RANGE},
      {rig.h, text(name), text(empty), text(pin), 0xFF, &app, SAR_PIN_LEN_RANGE},
      {rig.h, text(name), nullptr, text(pin), 0xFF, &app, SAR_INVALIDPARAMERR},
  };
  // Create and update must refuse the same arguments with the same codes. No reply is scripted,
  // because the checks have to end the call before the token is involved.
  for (const row& r : rows) {
    EXPECT_EQ(SKF_CreateApplication(r.dev, r.name, r.admin, 10, r.user, 10, r.rights, r.out), r.want);
    EXPECT_EQ(SKF_UpdateApplication(r.dev, r.name, r.admin, 10, r.user, 10, r.rights, r.out), r.want);
  }
  // The handle still belongs to a known device, but one marked as disconnected is refused like a
  // bad parameter. The two expectations at the end cover this call and all the rows.
  rig.gdev->connected = 0;
  EXPECT_EQ(SKF_CreateApplication(rig.h, text(name), text(pin), 10, text(pin), 10, 0xFF, &app),
            SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_EQ(app_count(rig), 0u);
}

TEST(CreateApplication, TokenStatusWords) {
  struct row {
    uint16_t sw;
    ULONG want;
  } rows[] = {{0x6A89, SAR_APPLICATION_EXISTS}, {0x6A84, SAR_NO_ROOM},
              {0x6982, SAR_USER_NOT_LOGGED_IN}, {0x6A80, SAR_INVALIDPARAMERR}};
  // A fresh rig for each row keeps the counts separate. Only the create is answered: once it is
  // refused, no open may follow, hence one command sent and no handle.
  for (const row& r : rows) {
    api_rig rig;
    std::string name = "APP", pin = "123456";
    rig.reply({}, r.sw);
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(rig.h, text(name), text(pin), 10, text(pin), 10, 0xFF, &app),
              r.want);
    EXPECT_EQ(rig.dev->sent.size(), 1u);
    EXPECT_EQ(app_count(rig), 0u);
  }
}

TEST(OpenApplication, ReplyMustBeTenBytes) {
  // resize() cuts the reply short or pads it with 0xEE. At 9 bytes the low half of the ID is
  // missing; at 11 the ID is complete, yet the reply is still refused.
  for (size_t n : {0u, 8u, 9u, 11u}) {
    api_rig rig;
    std::string name = "APP";
    bytes reply = open_reply(0x0102);
    reply.resize(n, 0xEE);
    rig.reply(reply);
    // A marker that is only compared, never used as a handle. It shows that a failed open leaves
    // the caller's variable untouched.
    HAPPLICATION app = reinterpret_cast<HAPPLICATION>(0x1);
    EXPECT_NE(SKF_OpenApplication(rig.h, text(name), &app), SAR_OK) << n;
    EXPECT_EQ(app, reinterpret_cast<HAPPLICATION>(0x1));
    EXPECT_EQ(app_count(rig), 0u);
  }
}

TEST(OpenApplication, NotFoundAndTwoOpens) {
  api_rig rig;
  std::string name = "APP", empty, long_name(33, 'x');
  HAPPLICATION a1 = nullptr, a2 = nullptr;
  // Two different status words, 6A88 and 6A8B, both mean to the caller that the application does
  // not exist.
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_OpenApplication(rig.h, text(name), &a1), SAR_APPLICATION_NOT_EXISTS);
  rig.reply({}, 0x6A8B);
  EXPECT_EQ(SKF_OpenApplication(rig.h, text(name), &a1), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(SKF_OpenApplication(rig.h, text(empty), &a1), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_OpenApplication(rig.h, text(long_name), &a1), SAR_NAMELENERR);
  // Only the two opens answered by the token were sent. The empty and the overlong name were
  // refused locally, otherwise the count would be 4.
  EXPECT_EQ(rig.dev->sent.size(), 2u);
  // The same name and ID opened twice give two separate handles, so closing one need not
  // invalidate the other's record.
  rig.reply(open_reply(7));
  rig.reply(open_reply(7));
  ASSERT_EQ(SKF_OpenApplication(rig.h, text(name), &a1), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(rig.h, text(name), &a2), SAR_OK);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(app_count(rig), 2u);
}

// An update addresses the application by ID, which only an open can supply, so the order is the
// reverse of a create: open first, then the record.
TEST(UpdateApplication, OpensThenSendsIdAndRecord) {
  api_rig rig;
  std::string name = "APP", admin = "adminpin", user = "userpin";
  rig.reply(open_reply(0x0A0B));
  rig.reply();
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_UpdateApplication(rig.h, text(name), text(admin), 5, text(user), 6, 0x10, &app),
            SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  EXPECT_EQ(view_apdu(rig.dev->sent[0]).ins, 0x26);
  auto u = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(u.cla, 0xC0);
  EXPECT_EQ(u.ins, 0x62);
  // Two bytes of ID, high byte first, precede the same 80-byte record that a create sends.
  ASSERT_EQ(u.data.size(), 82u);
  EXPECT_EQ(u.data[0], 0x0A);
  EXPECT_EQ(u.data[1], 0x0B);
  EXPECT_EQ(bytes(u.data.begin() + 2, u.data.begin() + 5), bytes({'A', 'P', 'P'}));
  // The 2 skips the ID. Offsets 51 and 71 are the last, least significant bytes of the two retry
  // counts, while 72 is the first byte of the rights, which travel low byte first.
  EXPECT_EQ(u.data[2 + 51], 5);
  EXPECT_EQ(u.data[2 + 71], 6);
  EXPECT_EQ(u.data[2 + 72], 0x10);
  EXPECT_EQ(registry().find_application(app).app->app_id, 0x0A0B);
  // A refused update creates no handle.
  rig.reply(open_reply(0x0A0B));
  // The open succeeds and the record is refused, so the handle must depend on the second command.
  // The one handle counted below is from the successful update above.
  rig.reply({}, 0x6982);
  EXPECT_EQ(SKF_UpdateApplication(rig.h, text(name), text(admin), 5, text(user), 6, 0x10, &app),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(app_count(rig), 1u);
}

TEST(EnumApplication, PiecesJoinedAndSizeRules) {
  api_rig rig;
  // Status 6A9E announces more data. The break falls inside the second name, so the pieces must be
  // joined as they come: "C" and "D" make "CD". Each call that reaches the token uses up both
  // replies, hence a new script() before each one.
  auto script = [&] {
    rig.reply({'A', 'B', 0, 'C'}, 0x6A9E);
    rig.reply({'D', 0, 0});
  };
  const bytes want = {'A', 'B', 0, 'C', 'D', 0, 0};
  ULONG size = 0;
  script();
  ASSERT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, want.size());
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  auto e = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(e.ins, 0x22);
  EXPECT_TRUE(e.data.empty());

  script();
  char buf[16];
  memset(buf, 'x', sizeof buf);
  // One byte short, 6 for a list of 7. The call still reports the 7 bytes needed and writes
  // nothing, not even the part that would fit.
  size = static_cast<ULONG>(want.size() - 1);
  EXPECT_EQ(SKF_EnumApplication(rig.h, buf, &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, want.size());
  EXPECT_EQ(buf[0], 'x');

  script();
  // The size is both input and output: it held the needed length after the refusal and must be set
  // to the buffer's capacity again.
  size = sizeof buf;
  ASSERT_EQ(SKF_EnumApplication(rig.h, buf, &size), SAR_OK);
  EXPECT_EQ(size, want.size());
  EXPECT_EQ(bytes(buf, buf + size), want);
  EXPECT_EQ(SKF_EnumApplication(rig.h, buf, nullptr), SAR_INVALIDPARAMERR);
}

// What the token sends and the list the caller gets (always closed by NULs).
TEST(EnumApplication, ListsAreAlwaysTerminated) {
  // Only missing NULs are added. "AB" gets two, one to end the name and one to end the list; "AB"
  // with one NUL gets one more; a list that already ends in two is unchanged. An empty list is a
  // single NUL, whether the token sends nothing or one zero byte.
  struct row {
    bytes reply;
    bytes want;
  } rows[] = {
      {{}, {0}},
      {{0}, {0}},
      {{'A', 'B'}, {'A', 'B', 0, 0}},
      {{'A', 'B', 0}, {'A', 'B', 0, 0}},
      {{'A', 0, 'B', 0, 0}, {'A', 0, 'B', 0, 0}},
  };
  for (const row& r : rows) {
    api_rig rig;
    rig.reply(r.reply);
    char buf[16];
    ULONG size = sizeof buf;
    ASSERT_EQ(SKF_EnumApplication(rig.h, buf, &size), SAR_OK);
    EXPECT_EQ(bytes(buf, buf + size), r.want);
  }
}

TEST(EnumApplication, ListBeyondTheLocalBufferOrEndlessFails) {
  {
    // A continued reply that brings nothing would repeat for ever.
    api_rig rig;
    rig.reply({'A', 0}, 0x6A9E);
    rig.reply({}, 0x6A9E);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(rig.dev->sent.size(), 2u);
  }
  {
    // The 1024-byte collection is full and the token has more.
    api_rig rig;
    rig.reply(bytes(1000, 'a'), 0x6A9E);
    rig.reply(bytes(24, 'b'), 0x6A9E);
    rig.reply({0, 0});
    ULONG size = 0;
    // 1000 + 24 fills the 1024 bytes while 6A9E promises more. The call gives up there, and the
    // third scripted reply is never asked for.
    EXPECT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_FAIL);
    EXPECT_EQ(rig.dev->sent.size(), 2u);
  }
  {
    // A piece larger than the room left.
    api_rig rig;
    rig.reply(bytes(1000, 'a'), 0x6A9E);
    // 1000 + 25 = 1025, one byte too many, although the status says that this piece is the last.
    rig.reply(bytes(25, 'b'));
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_FAIL);
  }
  {
    // Exactly 1024 bytes that end the list are fine.
    api_rig rig;
    // The two NULs at the end of this piece already close the list, so nothing has to be added to
    // the 1000 + 24 = 1024 bytes.
    bytes last(24, 'b');
    last[22] = 0;
    last[23] = 0;
    rig.reply(bytes(1000, 'a'), 0x6A9E);
    rig.reply(last);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1024u);
  }
  {
    api_rig rig;
    // An error status from the token is translated into its own result, here SAR_UNKNOWNERR, and
    // is not folded into the SAR_FAIL of a list that can't be collected.
    rig.reply({}, 0x6A86);
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumApplication(rig.h, nullptr, &size), SAR_UNKNOWNERR);
  }
}

// A 288-byte device information reply, zero except for the buffer size and the capability word at
// 226, high byte first. Bit 0x0002 of that word decides whether a delete clears fingerprints
// first.
bytes dev_info_with_caps(uint16_t caps) {
  bytes info(288, 0);
  info[224] = 0x04;  // buffer size 1024
  info[226] = static_cast<uint8_t>(caps >> 8);
  info[227] = static_cast<uint8_t>(caps);
  return info;
}

TEST(DeleteApplication, NeedsDeviceAuthenticationBeforeAnythingIsSent) {
  api_rig rig;
  std::string name = "APP";
  rig.app(3, "APP");
  // Even a token with a fingerprint sensor sees nothing.
  rig.reply(dev_info_with_caps(0x0002));
  // The device was not marked as authenticated, and that check comes before the capability query,
  // so the scripted reply stays unused and the planted handle survives.
  EXPECT_EQ(SKF_DeleteApplication(rig.h, text(name)), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_EQ(app_count(rig), 1u);
}

TEST(DeleteApplication, WithoutSensorOnlyDeletes) {
  api_rig rig;
  // Sets the state directly instead of running the device authentication exchange, so that only
  // the commands of the delete itself are recorded.
  rig.gdev->device_authenticated = 1;
  std::string name = "APP", long_name(33, 'L');
  // Two handles named APP with another between them: the clean-up has to go on past its first
  // match and must leave OTHER alone.
  rig.app(3, "APP");
  rig.app(4, "OTHER");
  rig.app(3, "APP");
  EXPECT_EQ(SKF_DeleteApplication(rig.h, text(long_name)), SAR_NAMELENERR);
  EXPECT_EQ(SKF_DeleteApplication(rig.h, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // Capabilities 0x0001 leave the sensor bit 0x0002 clear, so the query is followed directly by
  // the delete.
  rig.reply(dev_info_with_caps(0x0001));
  rig.reply();
  ASSERT_EQ(SKF_DeleteApplication(rig.h, text(name)), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  EXPECT_EQ(rig.dev->sent[0][1], 0x04);  // GetDevInfo
  auto d = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(d.ins, 0x24);
  EXPECT_EQ(d.data, bytes({'A', 'P', 'P'}));
  EXPECT_EQ(rig.dev->timeouts.back(), 10000);
  // Every handle of that name is gone, the other stays.
  EXPECT_EQ(app_count(rig), 1u);
  EXPECT_NE(rig.gdev->find_application_by_name("OTHER"), nullptr);
}

// With the sensor bit set a delete takes six commands: query, open, two fingerprint removals,
// close, delete. The open supplies the ID that the removals and the close need, and the
// application itself goes last, by name.
TEST(DeleteApplication, WithSensorRemovesFingerprintsFirst) {
  api_rig rig;
  rig.gdev->device_authenticated = 1;
  std::string name = "APP";
  rig.reply(dev_info_with_caps(0x0002));
  rig.reply(open_reply(0x0C0D));
  rig.reply();  // fingerprints of type 1
  rig.reply();  // of type 0
  rig.reply();  // close
  rig.reply();  // delete
  ASSERT_EQ(SKF_DeleteApplication(rig.h, text(name)), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 6u);
  EXPECT_EQ(view_apdu(rig.dev->sent[1]).ins, 0x26);
  // The fingerprint type travels in P2, type 1 before type 0. Both commands name the application
  // by the ID 0x0C0D from the open reply.
  for (int i : {2, 3}) {
    auto f = view_apdu(rig.dev->sent[static_cast<size_t>(i)]);
    EXPECT_EQ(f.cla, 0xC0);
    EXPECT_EQ(f.ins, 0xB3);
    EXPECT_EQ(f.p1, 0xFF);
    EXPECT_EQ(f.p2, i == 2 ? 0x01 : 0x00);
    EXPECT_EQ(f.data, bytes({0x0C, 0x0D}));
  }
  auto c = view_apdu(rig.dev->sent[4]);
  EXPECT_EQ(c.ins, 0x28);
  EXPECT_EQ(c.data, bytes({0x0C, 0x0D}));
  EXPECT_EQ(view_apdu(rig.dev->sent[5]).ins, 0x24);

  // The first failure ends the call.
  rig.dev->sent.clear();
  rig.reply(dev_info_with_caps(0x0002));
  rig.reply({}, 0x6A88);
  // The open fails, so the call stops after two commands: no fingerprint removal, close or delete
  // is attempted, and the open's error is what the caller gets.
  EXPECT_EQ(SKF_DeleteApplication(rig.h, text(name)), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(rig.dev->sent.size(), 2u);
}

// The handle goes only once the token has confirmed the close, so a caller can retry with the same
// handle after an error.
TEST(CloseApplication, FailureKeepsTheHandle) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0506);
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_TRUE(registry().find_application(app));
  rig.reply();
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_FALSE(registry().find_application(app));
  // Index 1 is the retry, which sends the same ID as the refused first attempt. After its success
  // the handle is unknown, so a third close fails.
  EXPECT_EQ(view_apdu(rig.dev->sent[1]).data, bytes({0x05, 0x06}));
  EXPECT_EQ(SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
}

TEST(ApplicationInfoEx, BytesAndSecurityState) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0708);
  BYTE b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  ULONG sec = 0;
  rig.reply({9, 8, 7, 6, 0x10, 0, 0, 0});
  ASSERT_EQ(SKF_GetApplicationInfoEx(app, &b0, &b1, &b2, &b3, &sec), SAR_OK);
  EXPECT_EQ(b0, 9);
  EXPECT_EQ(b1, 8);
  EXPECT_EQ(b2, 7);
  EXPECT_EQ(b3, 6);
  // The expected value is made by copying the same four bytes, not written as a number, so the
  // test holds on hosts of either byte order.
  uint8_t raw[4] = {0x10, 0, 0, 0};
  ULONG want = 0;
  memcpy(&want, raw, 4);  // host order, as it lies in the reply
  EXPECT_EQ(sec, want);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.cla, 0xC0);
  EXPECT_EQ(s.ins, 0x60);
  EXPECT_EQ(s.data, bytes({0x07, 0x08}));
  // Every byte is read: a shorter reply (none at all, too) or a longer one
  // is the token's fault, and nothing is stored.
  for (const bytes& reply : {bytes{}, bytes{1, 2, 3}, bytes(7, 1), bytes(9, 1)}) {
    rig.reply(reply);
    // Markers are set anew for each reply, because the successful call above left real values in
    // these variables. The last byte and the security word must both keep their markers.
    sec = 55;
    b3 = 66;
    EXPECT_EQ(SKF_GetApplicationInfoEx(app, &b0, &b1, &b2, &b3, &sec), SAR_FAIL) << reply.size();
    EXPECT_EQ(sec, 55u);
    EXPECT_EQ(b3, 66);
  }
  EXPECT_EQ(SKF_GetApplicationInfoEx(app, &b0, nullptr, &b2, &b3, &sec), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetApplicationInfoEx(rig.h, &b0, &b1, &b2, &b3, &sec), SAR_INVALIDHANDLEERR);
  // One good reply and four of the wrong length make five commands. The null pointer and the
  // device handle passed as an application were refused without sending.
  EXPECT_EQ(rig.dev->sent.size(), 5u);
}

}  // namespace
