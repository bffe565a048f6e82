// Applications, PINs, containers and certificates through the exported
// functions against virtual tokens: what a program does from creating an
// application to logging out, and the token-side results of it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/skf_app.h"
#include "support/virtual_bus.h"
#include "vtoken/app_model.h"

using skf_test::connect_first;
using skf_test::virtual_bus;

namespace {

using bytes = std::vector<uint8_t>;
namespace apps = vtoken::apps;

// The exported functions take a plain char*, which a const string or a literal would not give.
// Taking the string by non-const reference also keeps temporaries out, so the pointer stays valid
// for the whole call.
char* text(std::string& s) { return s.data(); }

// Derives the 16-byte key the token keeps for a PIN. The PIN is padded with zero bytes to at least
// 16, hashed with SHA-1, and the first 16 of the 20 digest bytes are kept. "123456" is hashed as
// its 6 characters and 10 zeros; without the padding the digest would differ from the token's. A
// PIN over 16 bytes would be hashed at its own length.
bytes sha1_key(const std::string& pin) {
  bytes buf(std::max<size_t>(16, pin.size()), 0);
  memcpy(buf.data(), pin.data(), pin.size());
  uint8_t d[20];
  EVP_Digest(buf.data(), buf.size(), d, nullptr, EVP_sha1(), nullptr);
  return bytes(d, d + 16);
}

// Splits a list of NUL-terminated names that an empty name closes. For "ab\0c\0\0" the index goes
// 0, 3, 5 and stops on the closing NUL. The size test comes first so that an empty buffer is not
// read. Each name is read up to its NUL, so the list has to be terminated within the buffer.
std::vector<std::string> split_list(const std::vector<char>& buf, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < size && buf[i] != '\0';) {
    std::string n(&buf[i]);
    i += n.size() + 1;
    out.push_back(n);
  }
  return out;
}

// Asks for the size first, then fetches into a buffer of that size. A failure comes back as the
// single entry "<failed>", so a comparison cannot mistake it for an empty list.
std::vector<std::string> list_apps(DEVHANDLE h) {
  ULONG size = 0;
  if (SKF_EnumApplication(h, nullptr, &size) != SAR_OK) return {"<failed>"};
  std::vector<char> buf(size);
  if (SKF_EnumApplication(h, buf.data(), &size) != SAR_OK) return {"<failed>"};
  return split_list(buf, size);
}

std::vector<std::string> list_containers(HAPPLICATION app) {
  ULONG size = 0;
  if (SKF_EnumContainer(app, nullptr, &size) != SAR_OK) return {"<failed>"};
  std::vector<char> buf(size);
  if (SKF_EnumContainer(app, buf.data(), &size) != SAR_OK) return {"<failed>"};
  return split_list(buf, size);
}

// Counts commands since the history was last cleared, so a test clears it just before the calls it
// measures. Records that did not parse are skipped before their instruction byte is looked at.
size_t commands_with_ins(vtoken::token& t, uint8_t ins) {
  size_t n = 0;
  for (const auto& rec : t.history())
    if (rec.parsed && rec.ins == ins) ++n;
  return n;
}

std::string admin_pin = "admin-pin-01", user_pin = "123456";

// With the default of 5 tries, the first wrong user PIN leaves 4, which ProgramFlow relies on.
HAPPLICATION create_app(DEVHANDLE h, const std::string& name, DWORD retries = 5) {
  return skf_test::create_app(h, name, admin_pin, user_pin, retries);
}

// Holds nothing but the report class; the test body builds its own bus from it, so each run starts
// with a new token.
class EachReportClass : public ::testing::TestWithParam<vtoken::report_class> {};

TEST_P(EachReportClass, ProgramFlow) {
  virtual_bus bus(1, GetParam());
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION app = create_app(h, "PROGRAM");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(list_apps(h), std::vector<std::string>{"PROGRAM"});

  // A wrong PIN, then the right one.
  std::string wrong = "654321";
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  ULONG max = 0, left = 0;
  BOOL def = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
  EXPECT_EQ(max, 5u);
  EXPECT_EQ(left, 4u);
  // The user PIN is still the one given at creation, so it is reported as the default one.
  EXPECT_TRUE(def);
  HCONTAINER cont = nullptr;
  std::string cname = "signing";
  // The wrong PIN above must not have logged anyone in. The same call succeeds after the login, so
  // only the login state can be the cause of this refusal.
  EXPECT_EQ(SKF_CreateContainer(app, text(cname), &cont), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);

  BYTE b0, b1, b2, b3;
  ULONG sec = 0;
  ASSERT_EQ(SKF_GetApplicationInfoEx(app, &b0, &b1, &b2, &b3, &sec), SAR_OK);
  // The user's login shows as 0x10 here; after the logout below the same call answers 0.
  EXPECT_EQ(sec, 0x10u);

  // Containers.
  ASSERT_EQ(SKF_CreateContainer(app, text(cname), &cont), SAR_OK);
  std::string other = "exchange";
  HCONTAINER cont2 = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, text(other), &cont2), SAR_OK);
  // A container name already taken is reported with the application's code. The refused call must
  // leave cont2 alone, since that handle is closed successfully further down.
  EXPECT_EQ(SKF_CreateContainer(app, text(other), &cont2), SAR_APPLICATION_EXISTS);
  EXPECT_EQ(list_containers(app), (std::vector<std::string>{"signing", "exchange"}));
  // Starts at a value the call should not answer, so a success that wrote nothing would show. The
  // container is still empty here and its type is 0.
  ULONG type = 9;
  ASSERT_EQ(SKF_GetContainerType(cont, &type), SAR_OK);
  EXPECT_EQ(type, 0u);

  // A certificate of several kilobytes, in chained pieces and back.
  bytes cert(5000);
  // Mixing in the high byte makes neighbouring 256-byte blocks differ: byte 0 is 0 and byte 256 is
  // 1. A piece lost, repeated or swapped then breaks the comparison with the exported copy.
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i ^ (i >> 8));
  bus.token().clear_history();
  ASSERT_EQ(SKF_ImportCertificate(cont, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  // 5000 bytes in pieces of 992 round up to 6 (five full ones and 40 bytes), and at least one more
  // command is expected besides them, so 7 or more in all.
  EXPECT_GE(commands_with_ins(bus.token(), 0x4C), 1u + (cert.size() + 991) / 992);
  ULONG len = 0;
  ASSERT_EQ(SKF_ExportCertificate(cont, TRUE, nullptr, &len), SAR_OK);
  ASSERT_EQ(len, cert.size());
  bytes back(len);
  ASSERT_EQ(SKF_ExportCertificate(cont, TRUE, back.data(), &len), SAR_OK);
  EXPECT_EQ(back, cert);
  // Two export calls ran since the history was cleared, so more than two commands means at least
  // one of them fetched its answer in several pieces.
  EXPECT_GT(commands_with_ins(bus.token(), 0x4E), 2u);
  len = 0;
  // The certificate was imported with TRUE, which fills the signing place only. The other place
  // must still be empty, as the two flags from SKF_GetContainerInfo confirm below.
  EXPECT_EQ(SKF_ExportCertificate(cont, FALSE, nullptr, &len), SAR_CERTNOTFOUNTERR);
  BYTE t = 0, sign_cert = 0, exch_cert = 0;
  ULONG v1 = 0, v2 = 0;
  ASSERT_EQ(SKF_GetContainerInfo(cont, &t, &v1, &v2, &sign_cert, &exch_cert), SAR_OK);
  EXPECT_EQ(sign_cert, 1);
  EXPECT_EQ(exch_cert, 0);

  BYTE ext[] = {1, 2, 3};
  EXPECT_EQ(SKF_SetContainerExInfo(cont, 0x0102, sizeof ext, ext), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(cont2), SAR_OK);
  EXPECT_EQ(SKF_DeleteContainer(app, text(other)), SAR_OK);
  EXPECT_EQ(list_containers(app), std::vector<std::string>{"signing"});

  // Log out: the token's state and the host's follow.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  ASSERT_EQ(SKF_GetApplicationInfoEx(app, &b0, &b1, &b2, &b3, &sec), SAR_OK);
  EXPECT_EQ(sec, 0u);
  // The name is free again after the deletion above, so the refusal comes from the lost login and
  // not from a duplicate.
  EXPECT_EQ(SKF_CreateContainer(app, text(other), &cont2), SAR_USER_NOT_LOGGED_IN);
  // Logging out does not end the handles: the container and the application still close normally,
  // and only the second close of the same application handle is refused.
  EXPECT_EQ(SKF_CloseContainer(cont), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

INSTANTIATE_TEST_SUITE_P(Classes, EachReportClass,
                         ::testing::Values(vtoken::report_class::large,
                                           vtoken::report_class::chunked,
                                           vtoken::report_class::feature));

// Follows the user PIN's counter from 3: a wrong PIN leaves 2, the right one restores 3, and three
// wrong ones in a row give 2, 1 and 0. Then the administrator's key unblocks the PIN, and logins
// by text and by key are mixed to show that they agree.
TEST(AppFlow, RetryCounterToLockedAndRightPinResets) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION app = create_app(h, "LOCKME", 3);
  std::string wrong = "000000";
  ULONG retry = 99;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);
  ULONG max = 0, left = 0;
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, nullptr), SAR_OK);
  EXPECT_EQ(left, 3u);
  for (ULONG want : {2u, 1u}) {
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, want);
  }
  // The try that uses up the last attempt already answers locked, not incorrect.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  // Reset to 99 so that the 0 below must come from the refused call itself. Once the PIN is
  // locked, the right one is refused too.
  retry = 99;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, nullptr), SAR_OK);
  EXPECT_EQ(left, 0u);
  // The administrator still logs in.
  EXPECT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, text(admin_pin), &retry), SAR_OK);

  // The prepared-key unblock with the administrator's key gives a new PIN.
  bytes admin_key = sha1_key(admin_pin);
  // The new PIN goes in as text while the administrator is proved by the derived key, so the two
  // arguments take different forms.
  std::string fresh = "777777";
  ASSERT_EQ(SKF_UnblockPinMS(app, admin_key.data(), 16, text(fresh), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(fresh), &retry), SAR_OK);
  // And the prepared-key login and change.
  bytes key = sha1_key(fresh), next = sha1_key("888888");
  EXPECT_EQ(SKF_VerifyPinMS(app, USER_TYPE, key.data(), 16, &retry), SAR_OK);
  EXPECT_EQ(SKF_ChangePinMS(app, USER_TYPE, key.data(), 16, next.data(), 16, &retry), SAR_OK);
  // The PIN was changed by key alone. Logging in with the text shows that the library derives the
  // same key from "888888" as sha1_key does.
  std::string eights = "888888";
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(eights), &retry), SAR_OK);
}

TEST(AppFlow, RecordAsTheTokenStoresIt) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // 32 bytes is the longest name accepted; the 33-byte one at the end is refused.
  std::string name(32, 'R');
  // The administrator's PIN has the full 16 characters and is hashed without padding, while "user"
  // gets 12 zero bytes. The two key checks below thus cover both cases.
  std::string admin = "0123456789abcdef", user = "user";
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(h, text(name), text(admin), 7, text(user), 9, SECURE_USER_ACCOUNT,
                                  &app),
            SAR_OK);
  const vtoken::application_record* a = apps::find_by_name(bus.token(), name);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, name);  // all 32 bytes, nothing beyond
  // The two PINs were given different limits, 7 and 9, so swapped fields would show.
  EXPECT_EQ(a->admin_pin.max_retries, 7);
  EXPECT_EQ(a->user_pin.max_retries, 9);
  EXPECT_EQ(a->user_pin.retries_left, 9);
  EXPECT_EQ(a->create_file_rights, 0x10u);
  EXPECT_EQ(a->admin_pin.verify_key, sha1_key(admin));
  EXPECT_EQ(a->user_pin.verify_key, sha1_key(user));
  EXPECT_EQ(a->user_pin.fixed16_key, sha1_key(user));
  EXPECT_TRUE(a->user_pin.is_default);
  // 17 characters would be cut by the record: refused, nothing created.
  std::string long_pin(17, '1'), other = "OTHER";
  EXPECT_EQ(SKF_CreateApplication(h, text(other), text(long_pin), 7, text(user), 9, 0xFF, &app),
            SAR_PIN_LEN_RANGE);
  EXPECT_EQ(apps::find_by_name(bus.token(), "OTHER"), nullptr);
  std::string long_name(33, 'R');
  EXPECT_EQ(SKF_CreateApplication(h, text(long_name), text(admin), 7, text(user), 9, 0xFF, &app),
            SAR_NAMELENERR);
}

TEST(AppFlow, TwoOpensTwoHandlesAndStatusWords) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION created = create_app(h, "TWICE");
  std::string name = "TWICE", missing = "MISSING";
  HAPPLICATION a1 = nullptr, a2 = nullptr;
  ASSERT_EQ(SKF_OpenApplication(h, text(name), &a1), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(h, text(name), &a2), SAR_OK);
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, created);
  // Both this refused open and the refused creation below are handed a1, and a1 is used afterwards
  // to open containers. A failing call must therefore leave the caller's handle as it was.
  EXPECT_EQ(SKF_OpenApplication(h, text(missing), &a1), SAR_APPLICATION_NOT_EXISTS);
  std::string pin = admin_pin;
  EXPECT_EQ(SKF_CreateApplication(h, text(name), text(pin), 3, text(pin), 3, 0xFF, &a1),
            SAR_APPLICATION_EXISTS);
  // Closing one handle leaves the other usable.
  ASSERT_EQ(SKF_CloseApplication(a2), SAR_OK);
  ULONG max = 0, left = 0;
  EXPECT_EQ(SKF_GetPINInfo(created, USER_TYPE, &max, &left, nullptr), SAR_OK);

  // The container of one handle opened through another.
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(created, USER_TYPE, text(user_pin), &retry), SAR_OK);
  HCONTAINER c1 = nullptr, c2 = nullptr, c3 = nullptr;
  std::string cname = "box";
  ASSERT_EQ(SKF_CreateContainer(created, text(cname), &c1), SAR_OK);
  // Only the handle from the creation verified a PIN; a1 did not, and it still opens the
  // container. Each open gives a handle of its own.
  ASSERT_EQ(SKF_OpenContainer(a1, text(cname), &c2), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(a1, text(cname), &c3), SAR_OK);
  EXPECT_NE(c2, c3);
  std::string none = "none";
  // A missing container is reported with the application's code, as a duplicate one is.
  EXPECT_EQ(SKF_OpenContainer(a1, text(none), &c3), SAR_APPLICATION_NOT_EXISTS);

  // Deleting needs device authentication first.
  EXPECT_EQ(SKF_DeleteApplication(h, text(name)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(list_apps(h), std::vector<std::string>{"TWICE"});
}

TEST(AppFlow, LongNameListsInSeveralReplies) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  std::vector<std::string> want;
  // The fixed part has 29 characters, so with digits and NULs the names take 10 x 31 + 10 x 32 =
  // 630 bytes. The listing is expected in the order of creation.
  for (int i = 0; i < 20; ++i) {
    want.push_back("application-with-a-long-name-" + std::to_string(i));
    ASSERT_NE(create_app(h, want.back()), nullptr);
  }
  bus.token().clear_history();
  EXPECT_EQ(list_apps(h), want);
  // 20 names of 31-32 bytes: far more than one 64-byte reply.
  EXPECT_GT(commands_with_ins(bus.token(), 0x22), 10u);

  std::string name = want[0];
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_OpenApplication(h, text(name), &app), SAR_OK);
  ULONG retry = 0;
  // Creating containers needs the user logged in.
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);
  std::vector<std::string> cwant;
  for (int i = 0; i < 30; ++i) {
    cwant.push_back("container-name-" + std::to_string(i));
    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, text(cwant.back()), &c), SAR_OK);
  }
  bus.token().clear_history();
  EXPECT_EQ(list_containers(app), cwant);
  // The 30 names with their NULs come to 530 bytes. The count covers both calls that
  // list_containers makes.
  EXPECT_GT(commands_with_ins(bus.token(), 0x46), 5u);
}

TEST(AppFlow, ListBeyondTheLibrarysBufferIsRefused) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // 40 names of 32 bytes and their NULs: 1321 bytes, over the 1024 the
  // application listing holds.
  for (int i = 0; i < 40; ++i) {
    // The leading zero keeps the names below 10 at 32 characters like the rest, which the byte
    // count above depends on.
    std::string n = std::string(30, 'x') + (i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_NE(create_app(h, n), nullptr);
  }
  ULONG size = 0;
  // The size query itself is refused, and size stays 0, so a caller is not given the length of a
  // cut list.
  EXPECT_EQ(SKF_EnumApplication(h, nullptr, &size), SAR_FAIL);
  EXPECT_EQ(size, 0u);
}

TEST(AppFlow, LoginsEndWithTheLastClose) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION app = create_app(h, "CLOSE");
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);
  // This is the only handle open on the application, so closing it is the last close.
  ASSERT_EQ(SKF_CloseApplication(app), SAR_OK);
  std::string name = "CLOSE";
  ASSERT_EQ(SKF_OpenApplication(h, text(name), &app), SAR_OK);
  BYTE b0, b1, b2, b3;
  // Starts at 1 so that the 0 has to be written by the call: the reopened application must not
  // inherit the earlier login.
  ULONG sec = 1;
  ASSERT_EQ(SKF_GetApplicationInfoEx(app, &b0, &b1, &b2, &b3, &sec), SAR_OK);
  EXPECT_EQ(sec, 0u);
}

}  // namespace
