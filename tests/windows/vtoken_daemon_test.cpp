// skf-vtoken.exe as a process of its own: started with CreateProcessW (it
// lies beside this test program), its ready lines read from its output,
// its tokens found and used through the library's bus client, driven with
// `skf-vtoken ctl`, and stopped by closing its input (--stop-at-eof).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_factory.h"
#include "windows/bus_exchange.h"
#include "windows/child_process.h"
#include "platform/platform.h"
#include "platform/vbus_protocol.h"
#include "support/temp_dir.h"

namespace {

namespace platform = skf::platform;
using bytes = std::vector<uint8_t>;
using skf::test::bus_paths;
using skf::test::child_process;
using skf::test::get_dev_info;

// Fixes the command to get_dev_info, so a test names only the path and the transport. The reply
// comes back raw, with its two trailing status bytes still on it.
bytes exchange(const std::string& path, skf::transport_kind kind) {
  return skf::test::exchange(path, kind, get_dev_info);
}

// A short run of `skf-vtoken ctl`: its exit code.
long run_ctl(const std::filesystem::path& bus, const std::string& serial, const std::string& command) {
  // The command is split at blanks, so "finger present 999" reaches the program as three
  // arguments. No word can itself hold a blank.
  std::vector<std::string> args = {"ctl", "--bus", bus.string(), "--token", serial};
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  child_process c("skf-vtoken.exe", args);
  c.close_input();
  // Waiting for the exit here lets a caller look at the bus straight afterwards. A run that yields
  // no exit code gives -1, which matches neither the 0 nor the 1 the tests expect.
  const std::optional<DWORD> code = c.exit_code();
  return code ? static_cast<long>(*code) : -1;
}

// Compares bytes rather than C strings, so a NUL or binary data before the text does not end the
// search.
bool holds(const bytes& reply, const std::string& text) {
  return std::search(reply.begin(), reply.end(), text.begin(), text.end()) != reply.end();
}

// Each test gets a bus and a store under its own temporary folder. SKF_VBUS is set in the test
// process itself, because the library's enumerators run here and must look at the same folder as
// the daemon.
class VtokenDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = root_.private_subdir("bus");
    store_ = root_ / "store";
    ASSERT_EQ(_putenv_s("SKF_VBUS", bus_.string().c_str()), 0);
    const auto exe = skf::test::bin_folder() / "skf-vtoken.exe";
    // A fatal failure in SetUp keeps the test body from running, so a missing program is reported
    // by its path and not as a daemon that gave no line.
    ASSERT_TRUE(std::filesystem::exists(exe)) << exe.string();
  }
  // On Windows an empty value removes the variable, so later tests in this process do not inherit
  // a bus folder that belonged to this one.
  void TearDown() override { _putenv_s("SKF_VBUS", ""); }

  // Two calls give the same bus, store and serial prefix, which is what makes a second daemon
  // collide with the first. The prefix PROC with two tokens gives PROC0001 on HID and PROC0002 on
  // SCSI, in the order of the transport list.
  std::vector<std::string> serve_args() const {
    return {"--bus", bus_.string(), "--store", store_.string(), "--tokens", "2", "--transport", "hid,scsi",
            "--serial", "PROC", "--no-sync", "--stop-at-eof"};
  }

  skf::test::temp_dir root_{"skf-vtoken-daemon"};
  std::filesystem::path bus_, store_;
};

TEST_F(VtokenDaemon, ServesItsTokensUntilItsInputEnds) {
  child_process daemon("skf-vtoken.exe", serve_args());
  ASSERT_TRUE(daemon.started());
  // The order follows the transport list in serve_args: index 0 is token 1, index 1 is token 2.
  const std::string markers[] = {"hid#vid_1209&pid_0001#PROC0001.pipe",
                                 "usbstor#cdrom&ven_tqvr&prod_vtoken#PROC0002.pipe"};
  for (int i = 0; i < 2; ++i) {
    // Reading both ready lines before touching the bus is what keeps the enumerations below from
    // racing the daemon's start.
    const std::optional<std::string> line = daemon.next_line();
    ASSERT_TRUE(line) << daemon.output().all();
    const std::string path = (bus_ / markers[i]).string();
    EXPECT_EQ(*line, "token " + std::to_string(i + 1) + " PROC000" + std::to_string(i + 1) + " " + path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }

  const std::string hid = "vbus:" + (bus_ / markers[0]).string();
  // The SCSI listing is expected in the form case_proof gives the path, the HID listing with the
  // path unchanged. The exchanges below use the same two strings.
  const std::string scsi = "vbus:" + platform::case_proof((bus_ / markers[1]).string());
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});
  EXPECT_EQ(bus_paths(platform::scsi_enumerate(16)), std::vector<std::string>{scsi});
  const bytes a = exchange(hid, skf::transport_kind::hid);
  // Must be fatal: with fewer than two bytes, size() - 2 would wrap round to a huge index.
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], 0x90);
  EXPECT_TRUE(holds(a, "PROC0001"));
  EXPECT_TRUE(holds(exchange(scsi, skf::transport_kind::scsi), "PROC0002"));

  // A second daemon for the same store is refused and leaves the first alone.
  child_process second("skf-vtoken.exe", serve_args());
  // The second daemon's input is still open here, so its exit comes from the refusal and not from
  // --stop-at-eof.
  EXPECT_EQ(second.exit_code(), std::optional<DWORD>(1));
  EXPECT_NE(second.output().all().find("in use"), std::string::npos);
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});

  // Its control pipe, through `skf-vtoken ctl`.
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "unplug"), 0);
  EXPECT_TRUE(bus_paths(platform::hid_enumerate(16)).empty());
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "plug"), 0);
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});
  // Both kinds of failure must come back as exit code 1: arguments that are not accepted, and a
  // serial that no daemon on this bus serves.
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "finger present 999"), 1);
  EXPECT_EQ(run_ctl(bus_, "NOSUCH0001", "plug"), 1);

  daemon.close_input();
  // The exit is awaited before the bus is examined; otherwise the checks below could still see
  // markers the daemon was about to remove.
  EXPECT_EQ(daemon.exit_code(), std::optional<DWORD>(0)) << daemon.output().all();
  EXPECT_TRUE(bus_paths(platform::hid_enumerate(16)).empty());
  EXPECT_TRUE(bus_paths(platform::scsi_enumerate(16)).empty());
  EXPECT_TRUE(std::filesystem::is_empty(bus_)) << "markers left behind";
}

// Without --bus the daemon serves the library's bus: SKF_VBUS, its trailing
// separators dropped.
TEST_F(VtokenDaemon, ServesTheBusThatSkfVbusNames) {
  // The store is shared by all three rounds, so each daemon has to be gone before the next one
  // starts, or that one would be refused as in use.
  for (const std::string& spelling : {bus_.string(), bus_.string() + "\\", bus_.string() + "/\\"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(_putenv_s("SKF_VBUS", spelling.c_str()), 0);
    child_process daemon("skf-vtoken.exe",
                         {"--store", store_.string(), "--serial", "ENV", "--no-sync", "--stop-at-eof"});
    const std::optional<std::string> line = daemon.next_line();
    ASSERT_TRUE(line) << daemon.output().all();
    // Built from the plain bus_, so a separator left over from the spelling would show up as a
    // mismatch in both comparisons below.
    const std::string marker = (bus_ / "hid#vid_1209&pid_0001#ENV0001.pipe").string();
    EXPECT_EQ(*line, "token 1 ENV0001 " + marker);
    EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{"vbus:" + marker});
    daemon.close_input();
    EXPECT_EQ(daemon.exit_code(), std::optional<DWORD>(0));
  }
}

TEST_F(VtokenDaemon, RefusesABusPathThatIsAFile) {
  const auto file = root_ / "not-a-dir";
  std::FILE* f = std::fopen(file.string().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // There is no --stop-at-eof here, so closing the input is not a request to stop: the exit code 1
  // has to come from the bus path being refused.
  child_process daemon("skf-vtoken.exe", {"--bus", file.string(), "--store", store_.string(), "--no-sync"});
  ASSERT_TRUE(daemon.started());
  daemon.close_input();
  EXPECT_EQ(daemon.exit_code(), std::optional<DWORD>(1));
  EXPECT_NE(daemon.output().all().find("not a directory"), std::string::npos);
}

}  // namespace
