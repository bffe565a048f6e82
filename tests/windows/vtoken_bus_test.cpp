// The library's Windows bus client against the virtual token's Windows
// server, in one process: the platform layer lists and opens the tokens'
// pipes, the library's transports frame real commands, and the token
// answers them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device_factory.h"
#include "windows/bus_exchange.h"
#include "platform/platform.h"
#include "platform/vbus_protocol.h"
#include "platform/win32/vbus_win32.h"
#include "support/temp_dir.h"
#include "vtoken/control.h"
#include "vtoken/hid_server.h"

namespace {

namespace platform = skf::platform;
using bytes = std::vector<uint8_t>;
using skf::test::bus_paths;
using skf::test::exchange;
using skf::test::get_dev_info;

// Waits (generously) for a condition another thread brings about.
bool eventually(const std::function<bool()>& done) {
  // The deadline is fixed once, 10000 ms ahead. The condition is tested before the clock, so one
  // that already holds returns true without sleeping, and one that comes true during the last 5 ms
  // sleep still counts.
  const uint64_t until = platform::monotonic_ms() + 10000;
  while (!done()) {
    if (platform::monotonic_ms() > until) return false;
    platform::sleep_ms(5);
  }
  return true;
}

// Both helpers enumerate afresh on every call, so a test can compare the listing before and after
// an unplug or a stop.
std::vector<std::string> hid_bus() { return bus_paths(platform::hid_enumerate(16)); }
std::vector<std::string> scsi_bus() { return bus_paths(platform::scsi_enumerate(16)); }

// Runs one token server on a private bus directory and points the library at the same directory
// through SKF_VBUS. The variable belongs to the whole process, so two fixtures must not be alive
// together: the later one would redirect the library, and whichever ended first would clear the
// variable for both.
class bus_fixture {
 public:
  // With no kinds given, token 0 appears in the HID listing and not in the SCSI one. A non-empty
  // trace is a file name under the temporary root.
  explicit bus_fixture(vtoken::report_class rc = vtoken::report_class::chunked,
                       std::vector<vtoken::transport> kinds = {}, const std::string& trace = "") {
    bus_ = root_.private_subdir("bus");
    // The library learns the directory from the environment and the server from bus_dir. Both must
    // name the same one, because the pipe names are derived from it.
    _putenv_s("SKF_VBUS", bus_.string().c_str());
    opt_.bus_dir = bus_;
    opt_.store_dir = root_ / "store";
    opt_.report = rc;
    opt_.transports = std::move(kinds);
    // Token 0 gets the serial WIN0001 from this prefix, and the marker names expected below spell
    // it out.
    opt_.serial_prefix = "WIN";
    opt_.store.sync = false;
    if (!trace.empty()) {
      opt_.trace_file = root_ / trace;
      // The trace file gets a line before the server exists, so the trace test can tell appending
      // from truncating. It is closed again before the server is made.
      std::FILE* f = std::fopen(opt_.trace_file.string().c_str(), "wb");
      if (f != nullptr) {
        std::fputs("earlier line\n", f);
        std::fclose(f);
      }
    }
    // Options have to be complete here. Construction alone already claims the store and the pipe,
    // which is why the second-server test sees its exceptions without calling start().
    server_ = std::make_unique<vtoken::server>(opt_);
    server_->start();
  }
  ~bus_fixture() {
    // The server goes first, while its directory still exists and SKF_VBUS still names it. Setting
    // an empty value with _putenv_s removes the variable.
    server_.reset();
    _putenv_s("SKF_VBUS", "");
  }

  vtoken::server& server() { return *server_; }
  const std::filesystem::path& bus() const { return bus_; }
  const skf::test::temp_dir& root() const { return root_; }
  vtoken::server_options& options() { return opt_; }
  // The library's path of token 0.
  std::string hid_path() const { return "vbus:" + server_->socket_path(0).string(); }
  // SCSI paths are refused when they hold capitals, and this one contains WIN0001, so it has to
  // pass through case_proof before it is compared or opened.
  std::string scsi_path() const { return "vbus:" + platform::case_proof(server_->socket_path(0).string()); }

 private:
  // Declared first and so destroyed last: the temporary directory outlives the server that keeps
  // its markers and store in it.
  skf::test::temp_dir root_{"skf-vtoken-bus"};
  std::filesystem::path bus_;
  vtoken::server_options opt_;
  std::unique_ptr<vtoken::server> server_;
};

// The report lengths in bytes that the capabilities query must return for one report class. The
// name becomes the suffix of the test's name.
struct report_case {
  const char* name;
  vtoken::report_class rc;
  int output, input, feature;
};

class EveryReportClass : public ::testing::TestWithParam<report_case> {};

TEST_P(EveryReportClass, ListedWithItsCapsAndAnswersTheDeviceInfoCommand) {
  const report_case& c = GetParam();
  bus_fixture bus(c.rc);
  const auto& marker = bus.server().socket_path(0);
  EXPECT_EQ(marker.filename().string(), "hid#vid_1209&pid_0001#WIN0001.pipe");
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  // Comparing the whole list also proves that the token is listed once and that no other token is
  // on the bus.
  ASSERT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
  EXPECT_TRUE(scsi_bus().empty());

  platform::hid_caps caps;
  ASSERT_EQ(platform::hid_query_caps(bus.hid_path(), &caps), 0);
  EXPECT_EQ(caps.output_report_length, c.output);
  EXPECT_EQ(caps.input_report_length, c.input);
  EXPECT_EQ(caps.feature_report_length, c.feature);

  // The same command in-process and over the bus gives the same reply.
  const bytes direct = bus.server().at(0).transmit(get_dev_info);
  // The reply ends in a two-byte status word, and 0x90 is its first byte on success. The size
  // check has to stop the test first, since size() - 2 would wrap around on a shorter reply.
  ASSERT_GE(direct.size(), 2u);
  EXPECT_EQ(direct[direct.size() - 2], 0x90);
  const bytes over_bus = exchange(bus.hid_path(), skf::transport_kind::hid, get_dev_info);
  EXPECT_EQ(over_bus, direct);
  const std::string serial = "WIN0001";
  // Equal replies could still be equally empty of content, so the serial's seven characters must
  // also appear somewhere in the data.
  EXPECT_NE(std::search(over_bus.begin(), over_bus.end(), serial.begin(), serial.end()), over_bus.end());
}

INSTANTIATE_TEST_SUITE_P(Classes, EveryReportClass,
                         ::testing::Values(report_case{"large", vtoken::report_class::large, 1093, 1093, 0},
                                           report_case{"chunked", vtoken::report_class::chunked, 65, 65, 0},
                                           report_case{"feature", vtoken::report_class::feature, 65, 65, 65}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VtokenBus, ConnectionsAreCountedWhileOpen) {
  bus_fixture bus;
  {
    // Two clients hold the same token's pipe at once, and leaving the block closes both. The
    // counts are polled because the server notices a client's coming and going in its own time.
    auto a = platform::hid_open(bus.hid_path());
    auto b = platform::hid_open(bus.hid_path());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(eventually([&] { return bus.server().connection_count(0) == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return bus.server().connection_count(0) == 0; }));
}

// A connection's pipe instance closes when its client goes; the token has
// its next instance ready by then, so the pipe (and with it the token) does
// not vanish between one client and the next, however soon that one comes.
TEST(VtokenBus, ThePipeOutlivesEveryConnection) {
  bus_fixture bus;
  // The queries follow one another without a pause, so each new client arrives right after the
  // previous one has left.
  for (int k = 0; k < 20; ++k) {
    platform::hid_caps caps;
    ASSERT_EQ(platform::hid_query_caps(bus.hid_path(), &caps), 0) << "connection " << k;
    ASSERT_EQ(caps.output_report_length, 65) << "connection " << k;
  }
  // Waiting for zero connections first means the listing below finds the pipe by the server's idle
  // instance, not by one a client still holds.
  ASSERT_TRUE(eventually([&] { return bus.server().connection_count(0) == 0; }));
  EXPECT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
}

TEST(VtokenBus, MassStorageTokenAnswersInquiryAndCommands) {
  bus_fixture bus(vtoken::report_class::chunked, {vtoken::transport::scsi});
  EXPECT_EQ(bus.server().socket_path(0).filename().string(), "usbstor#cdrom&ven_tqvr&prod_vtoken#WIN0001.pipe");
  ASSERT_EQ(scsi_bus(), std::vector<std::string>{bus.scsi_path()});
  EXPECT_TRUE(hid_bus().empty());

  auto dev = platform::scsi_open(bus.scsi_path());
  ASSERT_NE(dev, nullptr);
  uint8_t data[36] = {};
  platform::scsi_request inquiry;
  // A six-byte INQUIRY: operation code 0x12, with the allocation length in byte 4. That byte is 36
  // here, the size of the standard inquiry data and of the buffer.
  const uint8_t cdb[6] = {0x12, 0, 0, 0, sizeof data, 0};
  std::copy(cdb, cdb + 6, inquiry.cdb);
  inquiry.cdb_length = 6;
  inquiry.direction = platform::scsi_direction::from_device;
  inquiry.data = data;
  inquiry.data_length = sizeof data;
  inquiry.timeout_ms = 5000;
  platform::scsi_outcome o;
  ASSERT_EQ(dev->execute(inquiry, &o), platform::io_result::ok);
  EXPECT_EQ(o.status, 0);
  // The full 36 bytes must have moved before the fields below mean anything; otherwise they would
  // be the buffer's initial zeros.
  ASSERT_EQ(o.moved, sizeof data);
  EXPECT_EQ(data[0], 0x05);  // a CD-ROM device
  // The vendor field starts at byte 8 and the product field at byte 16. Neither ends in a null, so
  // the lengths are given, and comparing just the leading 4 and 6 characters leaves any padding
  // out of it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 4), "tqvr");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 16), 6), "vtoken");
  dev.reset();

  const bytes direct = bus.server().at(0).transmit(get_dev_info);
  EXPECT_EQ(exchange(bus.scsi_path(), skf::transport_kind::scsi, get_dev_info), direct);
}

TEST(VtokenBus, UnplugRemovesTheTokenAndPlugBringsItBack) {
  bus_fixture bus;
  auto held = platform::hid_open(bus.hid_path());
  ASSERT_NE(held, nullptr);
  // The server must have counted the client before the unplug, or the test might not exercise the
  // ending of an open connection.
  ASSERT_TRUE(eventually([&] { return bus.server().connection_count(0) == 1; }));

  bus.server().unplug(0);
  EXPECT_FALSE(bus.server().plugged(0));
  EXPECT_FALSE(std::filesystem::exists(bus.server().socket_path(0)));
  EXPECT_TRUE(hid_bus().empty());
  // Read once without polling: unplug() must have dropped the connection by the time it returns.
  EXPECT_EQ(bus.server().connection_count(0), 0u);
  EXPECT_EQ(platform::hid_open(bus.hid_path()), nullptr);
  // The connection that was open has ended.
  uint8_t in[1100];
  size_t got = 0;
  // The buffer is far larger than this class's 65-byte report, so a failure cannot come from a
  // short buffer. The result must be failed, not timeout: the client is told that the pipe has
  // ended.
  EXPECT_EQ(held->read_report(in, sizeof in, &got, 5000), platform::io_result::failed);

  // Back while the old client still holds its end.
  bus.server().plug(0);
  EXPECT_TRUE(bus.server().plugged(0));
  EXPECT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
  const bytes direct = bus.server().at(0).transmit(get_dev_info);
  EXPECT_EQ(exchange(bus.hid_path(), skf::transport_kind::hid, get_dev_info), direct);
  held.reset();
}

TEST(VtokenBus, APlugThatCannotWriteTheMarkerFailsAndCanBeRetried) {
  bus_fixture bus;
  const auto marker = bus.server().socket_path(0);
  // Unplugging deletes the marker file, which frees its name for the directory made next.
  bus.server().unplug(0);
  std::filesystem::create_directory(marker);  // in the marker's way
  EXPECT_THROW(bus.server().plug(0), vtoken::server_error);
  // A failed plug must leave the token fully unplugged, with no pipe left behind, so that the
  // retry below starts from the same state as the first attempt.
  EXPECT_FALSE(bus.server().plugged(0));
  EXPECT_TRUE(hid_bus().empty());
  std::filesystem::remove(marker);
  bus.server().plug(0);
  ASSERT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
  EXPECT_EQ(exchange(bus.hid_path(), skf::transport_kind::hid, get_dev_info),
            bus.server().at(0).transmit(get_dev_info));
}

TEST(VtokenBus, ASecondServerForTheSameTokenIsRefused) {
  bus_fixture bus;
  // The same store: its token directory is locked.
  EXPECT_THROW(vtoken::server{bus.options()}, vtoken::store_error);
  // Another store with the same serials: the pipe is taken.
  vtoken::server_options other = bus.options();
  // Only the store differs, so the store lock cannot be what refuses this server. The bus
  // directory and serial are the same, and so is the pipe name.
  other.store_dir = bus.root() / "other-store";
  // A try block instead of EXPECT_THROW, because the message has to be checked too: it must say
  // that another server holds the pipe.
  try {
    vtoken::server second(other);
    ADD_FAILURE() << "a second server for the same pipe was made";
  } catch (const vtoken::server_error& e) {
    EXPECT_NE(std::string(e.what()).find("another server"), std::string::npos) << e.what();
  }
  // The first one is untouched: its marker stays and it answers.
  EXPECT_TRUE(std::filesystem::exists(bus.server().socket_path(0)));
  ASSERT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
  const bytes direct = bus.server().at(0).transmit(get_dev_info);
  EXPECT_EQ(exchange(bus.hid_path(), skf::transport_kind::hid, get_dev_info), direct);
}

TEST(VtokenBus, StopRemovesEveryMarker) {
  bus_fixture bus;
  const auto marker = bus.server().socket_path(0);
  const auto control = bus.server().control_path(0);
  EXPECT_EQ(control.filename().string(), "ctl#WIN0001.pipe");
  EXPECT_TRUE(std::filesystem::exists(control));
  bus.server().stop();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(control));
  EXPECT_TRUE(hid_bus().empty());
  // An empty directory covers more than the two paths above: nothing else the server put there may
  // remain either.
  EXPECT_TRUE(std::filesystem::is_empty(bus.bus()));
}

TEST(VtokenBus, ControlPipePlaysTheUserAndPlugs) {
  bus_fixture bus;
  const std::string serial = bus.server().at(0).serial();
  struct row {
    const char* request;
    const char* reply;
  };
  // The rows run in order against one token. The refused finger 300 comes after the accepted 7, so
  // the take_finger() check below also shows that a rejected request does not replace the pending
  // one.
  const row rows[] = {
      {"finger present 7", "ok"},
      {"button press", "ok"},
      {"finger present 300", "error: the finger number must be 0 to 255"},
      {"fly", "error: unknown command fly"},
  };
  for (const row& r : rows) EXPECT_EQ(vtoken::send_control(bus.bus(), serial, r.request), r.reply) << r.request;
  EXPECT_EQ(bus.server().at(0).take_finger(), std::optional<int>(7));
  EXPECT_EQ(bus.server().at(0).take_button(), std::optional<bool>(true));

  EXPECT_EQ(vtoken::send_control(bus.bus(), serial, "unplug"), "ok");
  EXPECT_TRUE(hid_bus().empty());
  // This request arrives while the token is unplugged, so the control pipe has to keep working
  // when the token's own pipe is gone.
  EXPECT_EQ(vtoken::send_control(bus.bus(), serial, "plug"), "ok");
  EXPECT_EQ(hid_bus(), std::vector<std::string>{bus.hid_path()});
  // A serial with no server behind it throws, unlike a refused command, which comes back as an
  // "error:" reply.
  EXPECT_THROW(vtoken::send_control(bus.bus(), "NOSUCH0001", "plug", 500), std::runtime_error);
}

// Opens in binary mode so that line endings are compared as written. A file that cannot be opened
// gives an empty string, which then fails the caller's comparison.
std::string read_text(const std::filesystem::path& p) {
  std::string text;
  if (std::FILE* f = std::fopen(p.string().c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

TEST(VtokenBus, TraceAppendsEveryExchangeAsItCompletes) {
  bus_fixture bus(vtoken::report_class::chunked, {}, "trace.log");
  const bytes reply = exchange(bus.hid_path(), skf::transport_kind::hid, get_dev_info);
  ASSERT_GE(reply.size(), 2u);
  static const char hex[] = "0123456789abcdef";
  std::string reply_hex;
  // High half first, then low: 0x90 gives 9 and then 0.
  for (uint8_t b : reply) reply_hex += {hex[b >> 4], hex[b & 15]};
  const std::string name = bus.server().at(0).name();
  // The server is still running at this point, so the lines must reach the file as the exchange
  // completes, not at shutdown. The command is logged after ">" and its reply after "<", following
  // the line that was there before.
  EXPECT_EQ(read_text(bus.options().trace_file),
            "earlier line\n> " + name + " 80040000000000\n< " + name + " " + reply_hex + "\n");
}

TEST(VtokenBus, BusDirectoryMustBeADirectoryOfTheUser) {
  skf::test::temp_dir root("skf-vtoken-dir");
  const auto fresh = root / "new-bus";
  // A directory that does not exist yet is created; a plain file in its place or an empty path is
  // refused.
  EXPECT_NO_THROW(vtoken::prepare_bus_dir(fresh));
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  const auto file = root / "a-file";
  std::FILE* f = std::fopen(file.string().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_THROW(vtoken::prepare_bus_dir(file), vtoken::server_error);
  EXPECT_THROW(vtoken::prepare_bus_dir(""), vtoken::server_error);
}

TEST(VtokenBus, PipeNamesFollowTheDirectoryNotItsSpelling) {
  skf::test::temp_dir root("skf-vtoken-name");
  // The capital in "Bus" gives the upper-case spelling and the library's own lower-casing
  // something to differ on.
  const std::string dir = root.private_subdir("Bus").string();
  const std::string token = "hid#vid_1209&pid_0001#X1";
  const std::string prefix = "\\\\.\\pipe\\skf-vbus-";
  const std::string name = vtoken::bus_pipe_name(dir, token);
  ASSERT_EQ(name.size(), prefix.size() + 16 + 1 + token.size()) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  // The search starts behind the prefix and must first stop at the dash, which proves that the 16
  // characters before it are lower-case hex digits.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 16) << name;
  EXPECT_EQ(name.substr(prefix.size() + 16), "-" + token);
  std::string upper = dir, slashes = dir;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  // Three spellings of one directory: all capitals, forward slashes with a trailing one, and a
  // detour through the parent.
  for (const std::string& same : {upper, slashes + "/", dir + "\\..\\Bus"})
    EXPECT_EQ(vtoken::bus_pipe_name(same, token), name) << same;
  EXPECT_NE(vtoken::bus_pipe_name(dir + "2", token), name);
  // The library names the same pipe for the marker.
  EXPECT_EQ(skf::platform::win32::vbus_pipe_name(dir, "hid#vid_1209&pid_0001#X1.pipe"), name);
  // Client and server compute the name separately and must agree, or the client would look for a
  // pipe nobody serves. The library takes the marker with its .pipe suffix, the server's function
  // the token name without it.
  EXPECT_EQ(skf::platform::win32::vbus_pipe_name(dir, "usbstor#cdrom&ven_tqvr&prod_vtoken#X1.pipe"),
            vtoken::bus_pipe_name(slashes, "usbstor#cdrom&ven_tqvr&prod_vtoken#X1"));
}

}  // namespace
