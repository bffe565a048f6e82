// skftool's device authentication, PIN change and unblock, remote unblock
// and fingerprint commands, run as a program against a virtual token on a
// private bus; a thread of the test plays the finger on the sensor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/skftool_runner.h"
#include "support/virtual_bus.h"

namespace {

using skftool_run::run_result;

// Runs skftool command lines and judges them by exit status and printed text. The fixture prepares
// an application on a private virtual token, run() splits a line into arguments and starts the
// tool on that bus, and has() searches the collected output. What one command changes reaches the
// next through the token, so PINs, keys and remaining tries carry over and the order of commands
// within a test matters. Splitting is on whitespace without quoting, so no argument can contain a
// space.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

class SkftoolAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = bus_.bus_dir().parent_path() / "scratch";
    std::filesystem::create_directory(scratch_);
    // The limit of 5 is what later messages count down from: one wrong PIN leaves 4.
    ASSERT_EQ(run("app create A --admin-pin admin-pin-1 --user-pin user-pin-1 --retries 5").status, 0);
  }
  // Runs even after a failed ASSERT. The feeder uses bus_, and destroying a std::thread that is
  // still joinable would end the program.
  void TearDown() override { stop_finger(); }

  run_result run(const std::string& args) {
    run_result r = skftool_run::run_direct(words(args), scratch_, scratch_, bus_.bus_dir());
    // Error text is appended to the output, so one search covers both, and a comparison with an
    // empty string also demands that no error was printed.
    r.out += r.err;
    return r;
  }
  // Touches the sensor with this finger (-1: an unknown one) every 30 ms.
  void hold_finger(int finger) {
    // Assigning to a std::thread that is still running would terminate the program, so an earlier
    // feeder is joined first.
    stop_finger();
    // Set before the thread starts; otherwise its loop could end at once.
    holding_ = true;
    feeder_ = std::thread([this, finger] {
      while (holding_) {
        if (finger < 0)
          bus_.token().put_wrong_finger();
        else
          bus_.token().put_finger(static_cast<uint8_t>(finger));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  void stop_finger() {
    holding_ = false;
    // Joined before the finger is lifted, or the feeder could put it back afterwards. With no
    // feeder running, only the lift remains.
    if (feeder_.joinable()) feeder_.join();
    bus_.token().lift_finger();
  }

  skf_test::virtual_bus bus_;
  std::filesystem::path scratch_;
  // Written by the test's thread while the feeder reads it, hence atomic.
  std::atomic<bool> holding_{false};
  std::thread feeder_;
};

bool has(const run_result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

TEST_F(SkftoolAccess, DeviceAuthenticationAndKeyChange) {
  run_result r = run("devauth");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "device authenticated"));
  r = run("devauth --key 00112233445566778899aabbccddeeff");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "wrong device authentication key, 9 tries left")) << r.out;
  // A key of two bytes gives status 2, unlike the status 1 of a full-length key that is wrong.
  EXPECT_EQ(run("devauth --key 0011").status, 2);
  r = run("devauth --new-key 0f0e0d0c0b0a09080706050403020100");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "device authentication key changed"));
  // Without --auth-key the deletion fails, because the device key was changed just above; naming
  // the new key makes it work.
  EXPECT_EQ(run("app delete A").status, 1);
  r = run("app delete --auth-key 0f0e0d0c0b0a09080706050403020100 A");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("app list").out, "");
}

TEST_F(SkftoolAccess, PinChangeUnblockAndRemoteUnblock) {
  run_result r = run("pin change --app A --old-pin user-pin-1 --new-pin changed-1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("pin verify --app A --pin changed-1").status, 0);
  // The old PIN stopped being valid with the first change, so this costs one of the 5 tries.
  r = run("pin change --app A --old-pin user-pin-1 --new-pin changed-2");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "wrong PIN, 4 tries left")) << r.out;
  r = run("pin unblock --app A --admin-pin admin-pin-1 --new-pin unblocked-1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("pin verify --app A --pin unblocked-1").status, 0);

  r = run("unblock request --app A --length 31");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string challenge = r.out.substr(0, r.out.find('\n'));
  // Each byte prints as two hex digits: 31 bytes give 62.
  EXPECT_EQ(challenge.size(), 62u);
  for (const char* ex : {"", " --ex"}) {
    // Each round asks for its own challenge, and the response is computed from that one.
    r = run("unblock request --app A");
    ASSERT_EQ(r.status, 0);
    challenge = r.out.substr(0, r.out.find('\n'));
    r = run("unblock response --challenge " + challenge +
            " --admin-pin admin-pin-1 --new-pin remote-16-chars!" + ex);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string response = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(response.size(), 72u);
    r = run("unblock apply --app A " + response);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("pin verify --app A --pin remote-16-chars!").status, 0) << ex;
  }
}

TEST_F(SkftoolAccess, FingerprintCommands) {
  run_result r = run("finger list --app A");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "fingers:        0"));
  // The finger number given to the sensor is separate from the slot: finger 5 is enrolled in slot
  // 0.
  hold_finger(5);
  r = run("finger enroll --app A --slot 0 --pin user-pin-1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "finger enrolled in slot 0"));
  r = run("finger verify --app A");
  EXPECT_EQ(r.status, 0) << r.out;
  r = run("finger test --app A");
  EXPECT_TRUE(has(r, "enrolled finger in slot 0")) << r.out;
  // Replaces the enrolled finger with an unknown one, so the next verification fails and uses one
  // of the 5 tries.
  hold_finger(-1);
  r = run("finger verify --app A");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "finger not recognised, 4 tries left")) << r.out;
  stop_finger();
  r = run("finger list --app A");
  EXPECT_TRUE(has(r, "fingers:        1")) << r.out;
  // The successful verification cost nothing; only the unknown finger lowered the count.
  EXPECT_TRUE(has(r, "tries:          4 of 5 left"));
  EXPECT_TRUE(has(r, "slots:          0"));
  EXPECT_EQ(run("finger disable --app A --pin user-pin-1").status, 0);
  EXPECT_TRUE(has(run("finger list --app A"), "enabled:        no"));
  EXPECT_EQ(run("finger enable --app A --pin user-pin-1").status, 0);
  EXPECT_EQ(run("finger delete --app A --slot 0 --pin user-pin-1").status, 0);
  EXPECT_TRUE(has(run("finger list --app A"), "fingers:        0"));
  // No finger is enrolled any more at this point, and the command must still succeed.
  r = run("finger clean");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
