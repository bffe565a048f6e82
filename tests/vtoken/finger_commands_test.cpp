// The fingerprint sensor: enrolment in presses, verification with the retry
// counter and the locked state, test and query captures, descriptors and
// container bindings, the multi-finger and container forms, clean-up; and
// the control socket that plays the user (in-process and through
// `skf-vtoken ctl`).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "access_helpers.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/control.h"
#include "vtoken/hid_server.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

const std::string admin_pin = "Admin-PIN-4321";
const std::string user_pin = "user-1234";

// Each test begins with one application already created and opened on a fresh token. The id from
// the open reply goes, as two big-endian bytes, in front of the data of the commands that address
// the application.
class Fingers : public token_test {
 protected:
  Fingers() : token_test("FINGER01") {
    EXPECT_EQ(sw(apdu3e(0x80, 0x20, 0, 0, app_record("APP", admin_pin, user_pin, 3))), 0x9000);
    bytes d = ok(apdu4e(0x80, 0x26, 0, 0, {'A', 'P', 'P'}, 10));
    // The id is the last two of the 10 reply bytes, high byte first: 0x12, 0x34 gives 0x1234. A
    // reply of another size leaves 0 instead of reading past its end.
    id = d.size() == 10 ? static_cast<uint16_t>((d[8] << 8) | d[9]) : 0;
    app = be16(id);
  }
  // Fetches a fresh 8-byte challenge first, because the cryptogram is computed from the PIN and
  // that challenge. Type 1 logs in the user, type 0 the administrator. The status word is
  // returned, so a test can also expect a refusal.
  uint16_t login(uint8_t type, const std::string& pin) {
    return sw(apdu3e(0x80, 0x18, 0, type, cat(app, login_cryptogram(pin, ok(apdu2e(0x80, 0x50, 0, 0, 8))))));
  }
  // P1 = 1 starts an enrolment and P1 = 0 takes one press for it.
  bytes enroll_cmd(uint8_t p1, uint8_t slot) { return apdu4e(0xC0, 0xB1, p1, 1, cat(app, {slot}), 0); }
  // P1 is used as in enroll_cmd. Mode 0 is the counting verification that logs the user in, mode 1
  // answers with the matching slot, and mode 2 adds that slot's descriptor and binding.
  bytes verify_cmd(uint8_t p1, uint8_t mode) { return apdu4e(0xC0, 0xB2, p1, 1, cat(app, {mode}), 0); }
  // Enrols finger `finger` of the user in `slot` with the default 3 presses.
  void enroll(uint8_t slot, uint8_t finger) {
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
    ASSERT_EQ(sw(enroll_cmd(1, slot)), 0x9000);
    // The two unfinished presses answer 6F18 and 6F28, the press number being the third hex digit.
    // The third press ends the enrolment and returns the slot.
    for (uint16_t want : {0x6F18, 0x6F28}) {
      t->put_finger(finger);
      ASSERT_EQ(sw(enroll_cmd(0, slot)), want);
    }
    t->put_finger(finger);
    ASSERT_EQ(ok(enroll_cmd(0, slot)), bytes({slot}));
  }
  // The reply has 4 leading bytes and then one byte per slot. Byte 2 is the retry limit and byte 3
  // the tries left.
  bytes info() { return ok(apdu4e(0xC0, 0xB4, 0, 1, app, 0)); }

  uint16_t id = 0;
  bytes app;
};

TEST_F(Fingers, EnrolmentTakesPressesOfOneFinger) {
  EXPECT_EQ(sw(enroll_cmd(1, 2)), 0x6982);  // the user must be logged in
  ASSERT_EQ(login(1, user_pin), 0x9000);
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6985);  // no enrolment started
  ASSERT_EQ(sw(enroll_cmd(1, 2)), 0x9000);
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F0D);  // nothing on the sensor
  t->put_finger(7);
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F18);
  t->put_finger(8);
  // A press of another finger is refused without losing progress: after both refusals the next
  // press of finger 7 answers 6F28, as the second one.
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F01);  // another finger: press again
  t->put_wrong_finger();
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F01);
  t->put_finger(7);
  t->lift_finger();
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F0D);
  t->put_finger(7);
  EXPECT_EQ(sw(enroll_cmd(0, 2)), 0x6F28);
  t->put_finger(7);
  EXPECT_EQ(ok(enroll_cmd(0, 2)), bytes({2}));
  bytes i = info();
  // 4 leading bytes plus 16 slot bytes.
  ASSERT_EQ(i.size(), 20u);
  EXPECT_EQ(bytes(i.begin(), i.begin() + 4), bytes({1, 1, 5, 5}));
  EXPECT_EQ(i[4 + 2], 1);
  // The record survives a reopen.
  t.reset();
  // The old token object is gone and nobody has logged in to the new one, so the flag of slot 2 (4
  // + 2 = byte 6) comes from the store.
  t = open();
  EXPECT_EQ(ok(apdu4e(0xC0, 0xB4, 0, 1, app, 0))[6], 1);
}

TEST_F(Fingers, VerificationLogsInAndWrongFingersLock) {
  ASSERT_EQ(login(1, user_pin), 0x9000);
  enroll(0, 3);
  // Enrolment needed the user's login. It must end here, or the check after the match could not
  // show that the finger logged in.
  ASSERT_EQ(sw(apdu3e(0x80, 0x1C, 0, 0, app)), 0x9000);  // log out
  EXPECT_EQ(sw(verify_cmd(0, 0)), 0x6985);                // not started
  ASSERT_EQ(sw(verify_cmd(1, 0)), 0x9000);
  EXPECT_EQ(sw(verify_cmd(0, 0)), 0x6F0D);
  t->put_finger(3);
  EXPECT_EQ(ok(verify_cmd(0, 0)), bytes({0}));
  EXPECT_EQ(ok(apdu4e(0xC0, 0x60, 0, 0, app, 8))[4], 0x10);  // the user is logged in
  // With a limit of 5 the failures count down from 63C4 to 63C0. Odd rounds use the wrong-finger
  // press and even rounds the unenrolled finger 9, and both cost a try.
  for (int left = 4; left >= 0; --left) {
    ASSERT_EQ(sw(verify_cmd(1, 0)), 0x9000);
    if (left % 2) t->put_wrong_finger(); else t->put_finger(9);
    EXPECT_EQ(sw(verify_cmd(0, 0)), 0x63C0 | left);
  }
  // The login gained with finger 3 does not outlive the failed verifications.
  EXPECT_EQ(ok(apdu4e(0xC0, 0x60, 0, 0, app, 8))[4], 0x00);
  // A locked record already refuses the start, before a finger matters.
  EXPECT_EQ(sw(verify_cmd(1, 0)), 0x6983);
  EXPECT_EQ(info()[3], 0);
  // The administrator unblocks; disabled fingers are refused.
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB5, 1, 1, app)), 0x6982);
  ASSERT_EQ(login(0, admin_pin), 0x9000);
  // P1 picks the action of this command: 1 refills the tries, 3 disables the fingers, 2 enables
  // them again.
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB5, 1, 1, app)), 0x9000);
  EXPECT_EQ(info()[3], 5);
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB5, 3, 1, app)), 0x9000);
  EXPECT_EQ(sw(verify_cmd(1, 0)), 0x6985);
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB5, 2, 1, app)), 0x9000);
  EXPECT_EQ(sw(verify_cmd(1, 0)), 0x9000);
  EXPECT_EQ(sw(apdu1(0xC0, 0xBC)), 0x9000);  // cancel ends it
  // The enrolled finger is on the sensor, so the refusal can only come from the cancelled
  // verification.
  t->put_finger(3);
  EXPECT_EQ(sw(verify_cmd(0, 0)), 0x6985);
}

TEST_F(Fingers, DescriptorsBindingsAndFilteredVerification) {
  ASSERT_EQ(login(1, user_pin), 0x9000);
  enroll(1, 4);
  enroll(5, 6);
  bytes cid = ok(apdu4e(0x80, 0x40, 0, 0, cat(app, {'b', 'o', 'x'}), 2));  // "CreateContainer"
  ASSERT_EQ(cid.size(), 2u);
  bytes desc(16);
  // Sixteen different bytes, A0 to AF, make a shifted or cut descriptor visible.
  for (size_t k = 0; k < 16; ++k) desc[k] = static_cast<uint8_t>(0xA0 + k);
  // The data is the application id, slot, 16 descriptor bytes, container id and one more byte that
  // is stored with the binding.
  EXPECT_EQ(sw(apdu4e(0xC0, 0xB5, 4, 1, cat(cat(cat(app, {5}), desc), cat(cid, {0x77})), 0)), 0x9000);
  // An unknown container is refused, and the read that follows shows that slot 5 kept its earlier
  // record.
  EXPECT_EQ(sw(apdu4e(0xC0, 0xB5, 4, 1, cat(cat(cat(app, {5}), desc), cat(be16(0x4444), {0})), 0)),
            0x6A8B);
  EXPECT_EQ(ok(apdu4e(0xC0, 0xB4, 2, 5, app, 0)), cat(desc, cat(cid, {0x77})));
  EXPECT_EQ(sw(apdu4e(0xC0, 0xB4, 2, 9, app, 0)), 0x6A82);
  // Test and query captures: no counting.
  t->put_finger(6);
  // Modes 1 and 2 need no start command. A finger that matches no slot gives 0xFF with a success
  // status, not an error.
  EXPECT_EQ(ok(verify_cmd(0, 1)), bytes({5}));
  t->put_finger(2);
  EXPECT_EQ(ok(verify_cmd(0, 1)), bytes({0xFF}));
  t->put_finger(6);
  EXPECT_EQ(ok(verify_cmd(0, 2)), cat(cat(bytes{5}, desc), cat(cid, {0x77})));
  EXPECT_EQ(info()[3], 5);
  // Only the listed slots / the bound container count.
  struct row {
    bytes cmd_data;
    uint8_t ins;
    uint8_t finger;
    uint16_t want;
  };
  // The rows share one retry counter, so their order matters. Finger 4 sits in slot 1, outside the
  // list of one slot (5), and leaves 4 tries. The matches after it refill the counter, so the
  // fifth row gives 63C4 again. The last row fails even with the bound finger, because 1 does not
  // fit the stored 0x77, and leaves 3.
  for (const row& r : {row{cat(app, {1, 5}), 0xBE, 6, 0x9000}, row{cat(app, {1, 5}), 0xBE, 4, 0x63C4},
                       row{app, 0xBE, 4, 0x9000}, row{cat(app, cat(cid, {0xFF})), 0xBF, 6, 0x9000},
                       row{cat(app, cat(cid, {0xFF})), 0xBF, 4, 0x63C4},
                       row{cat(app, cat(cid, {1})), 0xBF, 6, 0x63C3}}) {
    ASSERT_EQ(sw(apdu4e(0xC0, r.ins, 1, 1, r.cmd_data, 0)), 0x9000);
    t->put_finger(r.finger);
    EXPECT_EQ(sw(apdu4e(0xC0, r.ins, 0, 1, r.cmd_data, 0)), r.want) << int(r.ins) << " " << int(r.finger);
  }
  // The list announces two slots but holds one.
  EXPECT_EQ(sw(apdu4e(0xC0, 0xBE, 1, 1, cat(app, {2, 5}), 0)), 0x6700);
  // Delete one (a failed verification ended the login), then clean
  // everything with device authentication.
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB3, 1, 1, app)), 0x6982);
  ASSERT_EQ(login(1, user_pin), 0x9000);
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB3, 1, 1, app)), 0x9000);
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB3, 1, 1, app)), 0x6A82);
  // The user is logged in here, which is not enough for the form without an application.
  EXPECT_EQ(sw(apdu1(0xC0, 0xB5, 0, 0)), 0x6982);
  bytes c = ok(apdu2e(0x80, 0x50, 0, 0, 16));
  ASSERT_EQ(sw(apdu3e(0x80, 0x10, 0, 0, ref::dev_auth_cryptogram(ref::default_auth_key, c))), 0x9000);
  EXPECT_EQ(sw(apdu1(0xC0, 0xB5, 0, 0)), 0x9000);
  EXPECT_EQ(info()[0], 0);
}

TEST_F(Fingers, RecordSettingsComeFromCreateFingerPrintRecord) {
  // The first setting is the retry limit, the second the number of presses. The same bytes are
  // sent before and after the administrator's login.
  const bytes create = apdu3e(0xC0, 0xB0, 0, 0, cat(app, {2, 1, 0, 0}));
  EXPECT_EQ(sw(create), 0x6982);
  ASSERT_EQ(login(0, admin_pin), 0x9000);
  EXPECT_EQ(sw(apdu3e(0xC0, 0xB0, 0, 0, cat(app, {0, 1, 0, 0}))), 0x6A80);
  EXPECT_EQ(sw(create), 0x9000);
  bytes i = info();
  // No finger yet, and both limit and tries left are 2 instead of the default 5.
  EXPECT_EQ(bytes(i.begin(), i.begin() + 4), bytes({0, 1, 2, 2}));
  ASSERT_EQ(login(1, user_pin), 0x9000);
  ASSERT_EQ(sw(enroll_cmd(1, 0)), 0x9000);
  t->put_finger(1);
  EXPECT_EQ(ok(enroll_cmd(0, 0)), bytes({0}));  // one press
}

TEST(ControlSocket, PlaysTheUserAtTheToken) {
  temp_dir d;
  vtoken::server_options o;
  o.bus_dir = d / "bus";
  o.store_dir = d / "store";
  o.serial_prefix = "CTL";
  o.store.sync = false;
  vtoken::server s(o);
  s.start();
  EXPECT_EQ(s.control_path(0).filename().string(), "ctl#CTL0001.sock");
  // Refers to the token inside the running server, so the take calls see what the socket commands
  // left there.
  vtoken::token& t = s.at(0);
  EXPECT_EQ(vtoken::send_control(o.bus_dir, "CTL0001", "finger present 12"), "ok");
  EXPECT_EQ(t.take_finger(), std::optional<int>(12));
  EXPECT_EQ(vtoken::send_control(o.bus_dir, "CTL0001", "finger wrong"), "ok");
  // A wrong finger is reported as -1, while an empty sensor gives no value.
  EXPECT_EQ(t.take_finger(), std::optional<int>(-1));
  EXPECT_EQ(vtoken::send_control(o.bus_dir, "CTL0001", "button deny"), "ok");
  EXPECT_EQ(t.take_button(), std::optional<bool>(false));
  // Taking the button answer uses it up.
  EXPECT_EQ(t.take_button(), std::nullopt);
  for (const char* bad : {"finger present 256", "finger", "button hold", "fly away"})
    EXPECT_EQ(vtoken::send_control(o.bus_dir, "CTL0001", bad).rfind("error: ", 0), 0u) << bad;
  // The daemon's client.
  const std::string exe = SKF_VTOKEN_EXE;
  const std::string bus = o.bus_dir.string();
  auto ctl = [&](const std::string& words) {
    // The bus path is quoted for the shell, and error output is dropped because some calls are
    // meant to fail.
    return std::system((exe + " ctl --bus '" + bus + "' --token CTL0001 " + words + " 2>/dev/null").c_str());
  };
  EXPECT_EQ(ctl("button press"), 0);
  EXPECT_EQ(t.take_button(), std::optional<bool>(true));
  EXPECT_EQ(ctl("finger present 3"), 0);
  EXPECT_EQ(ctl("finger absent"), 0);
  // The finger put on by the command before was removed again.
  EXPECT_EQ(t.take_finger(), std::nullopt);
  EXPECT_NE(ctl("finger present x"), 0);
  EXPECT_NE(std::system((exe + " ctl --bus '" + bus + "' --token NOSUCH finger absent 2>/dev/null").c_str()), 0);
  s.stop();
  EXPECT_FALSE(std::filesystem::exists(s.control_path(0)));
}

}  // namespace
