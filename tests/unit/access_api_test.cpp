// Device authentication, the PIN change with the token's MAC and the
// fingerprint functions against a scripted device: the bytes sent, the
// status of each kind of answer, replies that do not fit, the bound on
// "not ready" polling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "api/fingerprint.h"
#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::scripted_reply;
using skf::test::view_apdu;

namespace {

using bytes = std::vector<uint8_t>;

// The SKF functions take PINs as writable char pointers, so this hands out the string's own
// null-terminated buffer. The string has to outlive the call and must not be resized while the
// pointer is in use.
char* text(std::string& s) { return s.data(); }

// Counts the commands sent so far that carry this INS byte. The PIN change tests use it mainly to
// prove that a command was not sent, which a look at the last command alone could not show.
size_t sent_with_ins(const api_rig& rig, uint8_t ins) {
  size_t n = 0;
  for (const bytes& b : rig.dev->sent)
    if (view_apdu(b).ins == ins) ++n;
  return n;
}

// For 0x63Cx the low digit is itself the return value: 0x63C2 gives 2, not an SAR code. With no
// tries left that value would be 0, so 0x63C0 has to become SAR_PIN_LOCKED instead.
TEST(DevAuth, TriesLeftAreReturnedAndNoneLeftIsAFailure) {
  struct row {
    uint16_t sw;
    ULONG want;
  };
  for (const row& r : {row{0x9000, SAR_OK}, row{0x63C2, 2}, row{0x63C0, SAR_PIN_LOCKED},
                       row{0x6982, SAR_USER_NOT_LOGGED_IN}}) {
    // A new rig for each row keeps the count of sent commands at one and stops an earlier success
    // from leaving the authenticated flag set.
    api_rig rig;
    bytes auth(16, 0x5A);
    rig.reply({}, r.sw);
    EXPECT_EQ(SKF_DevAuth(rig.h, auth.data(), 16), r.want) << std::hex << r.sw;
    ASSERT_EQ(rig.dev->sent.size(), 1u);
    auto v = view_apdu(rig.last_sent());
    EXPECT_EQ(v.cla, 0x80);
    EXPECT_EQ(v.ins, 0x10);
    EXPECT_EQ(v.data, auth);
    EXPECT_EQ(rig.gdev->device_authenticated, r.sw == 0x9000 ? 1 : 0);
  }
}

// The first call has a valid key and length and fails only because the device is not
// authenticated. The next two fail on a null pointer and a zero length. All three are refused
// before anything reaches the device.
TEST(DevAuth, KeyChangeNeedsAuthenticationAndSendsTheKeyUnchanged) {
  api_rig rig;
  bytes key(16, 0x11);
  EXPECT_EQ(SKF_ChangeDevAuthKey(rig.h, key.data(), 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(rig.h, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DevAuth(rig.h, key.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // Setting the flag directly stands in for a successful SKF_DevAuth, so the scripted reply below
  // belongs to the key change alone.
  rig.gdev->device_authenticated = 1;
  rig.reply();
  EXPECT_EQ(SKF_ChangeDevAuthKey(rig.h, key.data(), 16), SAR_OK);
  auto v = view_apdu(rig.last_sent());
  EXPECT_EQ(v.cla, 0xC0);
  EXPECT_EQ(v.ins, 0x36);
  EXPECT_EQ(v.data, key);
  rig.reply({}, 0x63C0);
  EXPECT_EQ(SKF_ChangeDevAuthKey(rig.h, key.data(), 16), SAR_PIN_LOCKED);
}

// Lengths 0 and 32 are refused while 8 and 31 pass. A device handle in place of the application
// handle is refused as well, although its length of 8 is fine.
TEST(RemoteUnblockRequest, LengthsAndShortReplies) {
  api_rig rig;
  HAPPLICATION app = rig.app(7);
  bytes out(32, 0xEE);
  EXPECT_EQ(SKF_GenRemoteUnblockRequest(app, out.data(), 32), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRemoteUnblockRequest(app, out.data(), 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRemoteUnblockRequest(rig.h, out.data(), 8), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // A shorter reply leaves zeros; a longer one fails.
  rig.reply(bytes(20, 0xAB));
  ASSERT_EQ(SKF_GenRemoteUnblockRequest(app, out.data(), 31), SAR_OK);
  auto v = view_apdu(rig.last_sent());
  EXPECT_EQ(v.p1, 0x01);
  EXPECT_EQ(v.le, 31u);
  // The buffer started as 0xEE, so the zeros in bytes 20 to 30 must have been written by the call,
  // which may not leave old caller data behind a short reply.
  EXPECT_EQ(bytes(out.begin(), out.begin() + 31), [] {
    bytes w(31, 0);
    std::fill(w.begin(), w.begin() + 20, 0xAB);
    return w;
  }());
  rig.reply(bytes(9, 1));
  EXPECT_NE(SKF_GenRemoteUnblockRequest(app, out.data(), 8), SAR_OK);
}

// The PIN change up to the token's MAC: the replies of VerifyPin's
// challenge and login, the second challenge, the reserved application and
// container, the key import and the MAC start.
void script_change_up_to_mac(api_rig& rig) {
  // Replies are used up in the order they are queued, so these lines must follow the exact command
  // order of the PIN change. A command added to or dropped from that sequence shifts every later
  // answer.
  rig.reply(bytes(8, 0x11));  // GenRandom
  rig.reply();                // VerifyPin
  rig.reply(bytes(8, 0x22));  // GenRandom
  bytes open_reply(10, 0);
  open_reply[9] = 0x09;
  rig.reply(open_reply);      // OpenApplication (reserved)
  rig.reply({0xFF, 0x00});    // OpenContainer (reserved)
}

// The script answers each command up to the MAC with success, so the 40-byte MAC reply is the only
// cause of failure. Cleanup still has to happen, and the caller's retry count keeps its 9 because
// no PIN was judged in the change itself.
TEST(ChangePin, AMacReplyLongerThanTheMacIsRefusedAndNothingIsSent) {
  api_rig rig;
  HAPPLICATION app = rig.app(3);
  script_change_up_to_mac(rig);
  rig.reply({0x00, 0x01});       // SetSessionKey
  rig.reply();                   // MacInit
  rig.reply();                   // MacUpdate
  rig.reply(bytes(40, 0x77));    // MacFinal: 40 bytes
  rig.reply();                   // DestroySessionKey of the key handle
  std::string old_pin = "old-pin-1", new_pin = "new-pin-2";
  ULONG retry = 9;
  EXPECT_NE(SKF_ChangePIN(app, USER_TYPE, text(old_pin), text(new_pin), &retry), SAR_OK);
  EXPECT_EQ(sent_with_ins(rig, 0x16), 0u);  // no "ChangePin" with a made-up MAC
  EXPECT_EQ(sent_with_ins(rig, 0xC4), 1u);  // the temporary key is destroyed
  EXPECT_EQ(retry, 9u);
}

TEST(ChangePin, AFullTokenIsReportedWithoutEvictingAnyKey) {
  api_rig rig;
  HAPPLICATION app = rig.app(3);
  HCONTAINER cont = rig.container(app, 4);
  // This key is the one that could be given up to make room. It must still be registered at the
  // end, and no destroy command (0xC4) may have been sent for it.
  registry().find_container(cont).cont->add_key(0x21, 0x401);
  script_change_up_to_mac(rig);
  rig.reply({}, 0x6A84);  // SetSessionKey: no room
  std::string old_pin = "old-pin-1", new_pin = "new-pin-2";
  ULONG retry = 9;
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, text(old_pin), text(new_pin), &retry), SAR_NO_ROOM);
  EXPECT_EQ(sent_with_ins(rig, 0xC4), 0u);
  EXPECT_EQ(sent_with_ins(rig, 0x16), 0u);
  EXPECT_NE(registry().find_container(cont).cont->first_key(), nullptr);
}

TEST(Fingers, StatusOfEachAnswer) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  ULONG step = 0, result = 0, retry = 0;
  rig.reply({}, 0x6F38);
  EXPECT_EQ(SKF_EnrollFinger(app, 1, 4, &step), SKF_SAR_PENDING);
  EXPECT_EQ(step, 3u);
  // After the four header bytes comes the extended length 00 00 03, then the application ID 0x0102
  // as 01 02, the last argument 4, and two Le bytes of zero.
  EXPECT_EQ(rig.last_sent(), bytes({0xC0, 0xB1, 0x00, 0x01, 0x00, 0x00, 0x03, 0x01, 0x02, 0x04, 0x00, 0x00}));
  rig.reply({5});
  EXPECT_EQ(SKF_EnrollFinger(app, 1, 4, &step), SAR_FAIL);  // not the value sent
  rig.reply({4});
  EXPECT_EQ(SKF_EnrollFinger(app, 1, 4, &step), SAR_OK);
  // Unlike SKF_DevAuth, the tries left go to the retry output here, and the status is a fixed
  // SAR_PIN_INCORRECT.
  rig.reply({}, 0x63C2);
  EXPECT_EQ(SKF_VerifyFinger(app, 1, &result, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  rig.reply({}, 0x6F0D);
  EXPECT_EQ(SKF_VerifyFinger(app, 1, &result, &retry), SKF_SAR_PENDING);
  rig.reply({}, 0x6983);
  EXPECT_EQ(SKF_VerifyFinger(app, 1, &result, &retry), SAR_PIN_LOCKED);
  EXPECT_FALSE(registry().find_application(app).app->logged_in());
  // The reply byte becomes the result, and success also marks the application as logged in, which
  // the locked answer above did not.
  rig.reply({6});
  EXPECT_EQ(SKF_VerifyFinger(app, 1, &result, &retry), SAR_OK);
  EXPECT_EQ(result, 6u);
  EXPECT_TRUE(registry().find_application(app).app->logged_in());
  rig.reply();
  EXPECT_EQ(SKF_EnableFinger(app, 1, 0), SAR_OK);
  EXPECT_EQ(view_apdu(rig.last_sent()).p1, 0x03);
  // For the cancel call, 0x6F00 counts as success.
  rig.reply({}, 0x6F00);
  EXPECT_EQ(SKF_CancelVerifyFinger(app), SAR_OK);
}

TEST(Fingers, CountsThatDoNotFitAreRefused) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  // Each value is wider than a byte on purpose: 0x1FF goes out as its low byte 0xFF, which the
  // check of data[127] confirms.
  std::vector<ULONG> values(126, 0x1FF);
  ULONG result = 0, retry = 0;
  EXPECT_EQ(SKF_VerifyFingers(app, 1, 126, values.data(), &result, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyFingersInit(app, 1, 256, values.data()), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  rig.reply({0});
  EXPECT_EQ(SKF_VerifyFingers(app, 1, 125, values.data(), &result, &retry), SAR_OK);
  auto v = view_apdu(rig.last_sent());
  // The 128 bytes are two for the application ID, one for the count 125, and 125 values. With a
  // count of 0 the count byte is left out too, and a null list is accepted.
  ASSERT_EQ(v.data.size(), 128u);
  EXPECT_EQ(v.data[2], 125);
  EXPECT_EQ(v.data[127], 0xFF);
  rig.reply({0});
  EXPECT_EQ(SKF_VerifyFingers(app, 1, 0, nullptr, &result, &retry), SAR_OK);
  EXPECT_EQ(view_apdu(rig.last_sent()).data, bytes({0x01, 0x02}));
}

TEST(Fingers, RepliesThatDoNotFitAreRefused) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  ULONG i0 = 9, i1 = 9, i2 = 9, i3 = 9, len = 0;
  rig.reply(bytes(30, 1));
  // The first four reply bytes are not part of the data, so 30 bytes report a length of 26. A null
  // buffer yields that length, and i0 keeps its 9.
  EXPECT_EQ(SKF_GetFingerInfo(app, 1, &i0, &i1, &i2, &i3, nullptr, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 26u);
  EXPECT_EQ(i0, 9u);
  struct row {
    size_t reply;
    bool ok;
  };
  // These rows sit on both sides of each limit: replies of 14 to 516 bytes pass, which means 10 to
  // 512 bytes of data. The 600-byte buffer would hold even the refused 513, so the refusal does
  // not come from the caller's size.
  for (const row& r : {row{13, false}, row{14, true}, row{4 + 512, true}, row{4 + 513, false}}) {
    bytes data(600, 0xCC);
    // The call overwrites len with the data length, so it must be set back to the buffer size for
    // each row.
    len = static_cast<ULONG>(data.size());
    rig.reply(bytes(r.reply, 2));
    ULONG s = SKF_GetFingerInfo(app, 1, &i0, &i1, &i2, &i3, data.data(), &len);
    EXPECT_EQ(s == SAR_OK, r.ok) << r.reply;
    if (r.ok) {
      EXPECT_EQ(len, r.reply - 4);
    }
    EXPECT_EQ(data[r.reply - 4], 0xCC) << "nothing written past the data";
  }
  // Both lengths must be refused before any output is written, so the descriptor and the value
  // keep their starting contents.
  for (size_t n : {14u, 18u}) {
    bytes desc(16, 0xEE);
    char name[64] = "unchanged";
    ULONG value = 7;
    rig.reply(bytes(n, 3));
    EXPECT_NE(SKF_GetFingerDescriptor(app, 1, 2, desc.data(), name, &value), SAR_OK) << n;
    EXPECT_EQ(desc, bytes(16, 0xEE));
    EXPECT_EQ(value, 7u);
  }
}

// Two 0x6F0D answers followed by success make three sends, so the same start command is repeated
// inside one call. SKF_VerifyFinger instead returns SKF_SAR_PENDING for that status.
TEST(Fingers, StartCommandsPollWhileNotReadyAndGiveUpAtTheBound) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  rig.reply({}, 0x6F0D);
  rig.reply({}, 0x6F0D);
  rig.reply();
  EXPECT_EQ(SKF_VerifyFingerInit(app, 1), SAR_OK);
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  for (const bytes& b : rig.dev->sent) EXPECT_EQ(view_apdu(b).p1, 1);
  // A token that is never ready.
  rig.dev->responder = [](const bytes&) { return std::optional(scripted_reply::status(0x6F0D)); };
  // The limit is set without a handle, so it reaches beyond this rig and is restored right after
  // the call, ahead of the checks.
  set_finger_wait_limit_ms(700);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_EnrollFingerInit(app, 1, 2), SAR_TIMEOUTERR);
  set_finger_wait_limit_ms(default_finger_wait_limit_ms);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 100 ms of slack under the 700 ms limit, and the upper one is wide
  // enough for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
