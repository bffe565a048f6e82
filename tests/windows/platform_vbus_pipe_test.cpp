// The Windows virtual-bus client against a token stand-in: a message-mode
// pipe served by a thread of the test, under the name and marker a token
// uses. The stand-in answers GET_CAPS, echoes OUTPUT reports as INPUT, answers
// GET_FEATURE, and on request sends an oversized message, stays silent or
// closes the connection.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/vbus_win32.h"
#include "support/temp_dir.h"

namespace skf::platform::win32 {
namespace {

const char marker[] = "hid#vid_1209&pid_0001#pipe-1.pipe";
constexpr size_t report_length = 65;
// Byte 1 of an OUTPUT report tells the stand-in what to do.
constexpr uint8_t act_oversized = 0xEE;  // a 5000-byte INPUT, then the echo
constexpr uint8_t act_silent = 0xDD;     // no answer
constexpr uint8_t act_close = 0xCC;      // close the connection

class stand_in {
 public:
  explicit stand_in(const std::string& pipe) : pipe_(pipe) {
    thread_ = std::thread([this] { serve(); });
    while (!ready_) std::this_thread::yield();
  }
  ~stand_in() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    // Unblock a ConnectNamedPipe with a connection of our own. The server may
    // be between two connections (the pipe busy or not listening yet), so
    // connect until it has ended.
    while (!done_) {
      HANDLE h = ::CreateFileA(pipe_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
      } else {
        ::WaitNamedPipeA(pipe_.c_str(), 20);
      }
      std::this_thread::yield();
    }
    thread_.join();
  }
  int sent() const { return sent_; }

 private:
  void send(HANDLE h, uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(1, type);
    m.insert(m.end(), payload.begin(), payload.end());
    DWORD n = 0;
    ::WriteFile(h, m.data(), static_cast<DWORD>(m.size()), &n, nullptr);
    ++sent_;
  }

  // SCSI_COMMAND: reads return bytes 0x5C, writes take everything, a CDB
  // starting with 0xFF ends in CHECK CONDITION with three sense bytes.
  void answer_scsi(HANDLE h, const uint8_t* p, size_t n) {
    const uint8_t direction = p[0], cdb_length = p[1];
    const uint8_t* cdb = p + 2;
    const uint8_t* l = p + 2 + cdb_length;
    const uint32_t length = l[0] | (l[1] << 8) | (l[2] << 16) | (uint32_t(l[3]) << 24);
    (void)n;
    std::vector<uint8_t> status;
    const bool check = cdb[0] == 0xFF;
    const uint32_t moved = check || direction == 0 ? 0 : length;
    status.push_back(check ? 2 : 0);
    for (int k = 0; k < 4; ++k) status.push_back(static_cast<uint8_t>(moved >> (8 * k)));
    if (check) {
      status.insert(status.end(), {3, 0x70, 0x00, 0x05});
    } else {
      status.push_back(0);
    }
    if (direction == 2) status.insert(status.end(), moved, 0x5C);
    send(h, vbus_scsi_status, status);
  }

  void serve() {
    HANDLE h = ::CreateNamedPipeA(pipe_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1 << 16,
                                  1 << 16, 0, nullptr);
    ready_ = true;
    if (h == INVALID_HANDLE_VALUE) {
      done_ = true;
      return;
    }
    while (!stopping_) {
      if (!::ConnectNamedPipe(h, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) break;
      for (;;) {
        uint8_t m[8192];
        DWORD n = 0;
        if (!::ReadFile(h, m, sizeof m, &n, nullptr) || n == 0) break;
        const std::vector<uint8_t> payload(m + 1, m + n);
        if (m[0] == vbus_get_caps) {
          send(h, vbus_caps, {report_length, 0, report_length, 0, report_length, 0});
        } else if (m[0] == vbus_get_feature && n == 2) {
          std::vector<uint8_t> report(report_length, 0x5A);
          report[0] = m[1];
          send(h, vbus_feature, report);
        } else if (m[0] == vbus_scsi_command && n >= 7u + m[2]) {
          answer_scsi(h, m + 1, n - 1);
        } else if (m[0] == vbus_output && n > 2) {
          if (m[2] == act_silent) continue;
          if (m[2] == act_close) break;
          if (m[2] == act_oversized) send(h, vbus_input, std::vector<uint8_t>(5000, 0x11));
          send(h, vbus_input, payload);
        }
      }
      ::FlushFileBuffers(h);
      ::DisconnectNamedPipe(h);
    }
    ::CloseHandle(h);
    done_ = true;
  }

  std::string pipe_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, stopping_{false}, done_{false};
  std::atomic<int> sent_{0};
};

class VbusPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = root_.private_subdir("bus").string();
    ASSERT_EQ(_putenv_s("SKF_VBUS", bus_.c_str()), 0);
    std::ofstream(bus_ + "\\" + marker).put('\0');
    path_ = "vbus:" + bus_ + "\\" + marker;
    server_ = std::make_unique<stand_in>(vbus_pipe_name(bus_, marker));
  }
  void TearDown() override {
    server_.reset();
    _putenv_s("SKF_VBUS", "");
  }

  static std::vector<uint8_t> report(uint8_t act, uint8_t fill) {
    std::vector<uint8_t> r(report_length, fill);
    r[0] = 0;
    r[1] = act;
    return r;
  }

  skf::test::temp_dir root_{"skf-vbus-pipe"};
  std::string bus_, path_;
  std::unique_ptr<stand_in> server_;
};

// The bus's tokens come first in the platform's listing; the HID class
// driver's devices of the machine (wine shows the host's) follow.
std::vector<std::string> bus_paths(const std::vector<std::string>& listed) {
  std::vector<std::string> bus;
  for (const auto& p : listed) {
    if (p.rfind("vbus:", 0) == 0) bus.push_back(p);
  }
  return bus;
}

TEST_F(VbusPipe, ListedWhileItsPipeExists) {
  const auto listed = hid_enumerate(16);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], path_);
  EXPECT_EQ(bus_paths(listed), std::vector<std::string>{path_});
  EXPECT_EQ(hid_enumerate(1), std::vector<std::string>{path_});
  EXPECT_TRUE(hid_enumerate(0).empty());
  server_->stop();
  EXPECT_TRUE(bus_paths(hid_enumerate(16)).empty()) << "the marker stays, the pipe has gone";
}

TEST_F(VbusPipe, CapsAndRoundTrips) {
  hid_caps caps;
  ASSERT_EQ(hid_query_caps(path_, &caps), 0);
  EXPECT_EQ(caps.output_report_length, 65);
  EXPECT_EQ(caps.input_report_length, 65);
  EXPECT_EQ(caps.feature_report_length, 65);

  auto dev = hid_open(path_);
  ASSERT_NE(dev, nullptr);
  const auto out = report(0x01, 0x42);
  ASSERT_EQ(dev->write_report(out.data(), out.size(), 2000), io_result::ok);
  uint8_t in[report_length];
  size_t got = 0;
  ASSERT_EQ(dev->read_report(in, sizeof in, &got, 5000), io_result::ok);
  EXPECT_EQ(std::vector<uint8_t>(in, in + got), out);

  uint8_t feature[report_length] = {0};
  ASSERT_EQ(dev->get_feature(feature, sizeof feature, &got, 5000), io_result::ok);
  EXPECT_EQ(got, report_length);
  EXPECT_EQ(feature[0], 0);
  EXPECT_EQ(feature[64], 0x5A);
  // A buffer too small for the report fails the read and consumes it.
  ASSERT_EQ(dev->write_report(out.data(), out.size(), 2000), io_result::ok);
  EXPECT_EQ(dev->read_report(in, 10, &got, 5000), io_result::failed);
}

TEST_F(VbusPipe, SilentTokenTimesOutAndOversizedMessageFailsOneRead) {
  auto dev = hid_open(path_);
  ASSERT_NE(dev, nullptr);
  uint8_t in[report_length];
  size_t got = 0;
  const auto silent = report(act_silent, 0);
  ASSERT_EQ(dev->write_report(silent.data(), silent.size(), 2000), io_result::ok);
  const uint64_t start = monotonic_ms();
  EXPECT_EQ(dev->read_report(in, sizeof in, &got, 200), io_result::timeout);
  const uint64_t waited = monotonic_ms() - start;
  EXPECT_GE(waited, 150u);
  EXPECT_LT(waited, 5000u);

  // The connection still works after the cancelled read; a message larger
  // than any report is consumed and fails one read, the next one is good.
  const auto big = report(act_oversized, 0x33);
  ASSERT_EQ(dev->write_report(big.data(), big.size(), 2000), io_result::ok);
  EXPECT_EQ(dev->read_report(in, sizeof in, &got, 5000), io_result::failed);
  ASSERT_EQ(dev->read_report(in, sizeof in, &got, 5000), io_result::ok);
  EXPECT_EQ(std::vector<uint8_t>(in, in + got), big);
}

TEST_F(VbusPipe, FlushDiscardsQueuedReportsAndFailsOnceClosed) {
  auto dev = hid_open(path_);
  ASSERT_NE(dev, nullptr);
  const int before = server_->sent();
  const auto stale = report(0x01, 0x01);
  ASSERT_EQ(dev->write_report(stale.data(), stale.size(), 2000), io_result::ok);
  ASSERT_EQ(dev->write_report(stale.data(), stale.size(), 2000), io_result::ok);
  const uint64_t until = monotonic_ms() + 5000;
  while (server_->sent() < before + 2 && monotonic_ms() < until) sleep_ms(1);
  ASSERT_EQ(server_->sent(), before + 2);
  EXPECT_TRUE(dev->flush_input());
  const auto fresh = report(0x01, 0x02);
  ASSERT_EQ(dev->write_report(fresh.data(), fresh.size(), 2000), io_result::ok);
  uint8_t in[report_length];
  size_t got = 0;
  ASSERT_EQ(dev->read_report(in, sizeof in, &got, 5000), io_result::ok);
  EXPECT_EQ(std::vector<uint8_t>(in, in + got), fresh);

  const auto close = report(act_close, 0);
  ASSERT_EQ(dev->write_report(close.data(), close.size(), 2000), io_result::ok);
  EXPECT_EQ(dev->read_report(in, sizeof in, &got, 5000), io_result::failed);
  EXPECT_FALSE(dev->flush_input());
}

// A mass-storage token on the bus: listed by the SCSI enumeration only, under
// a case-proof path, and driven with SCSI_COMMAND / SCSI_STATUS.
TEST(VbusPipeScsi, ListedCaseProofAndExecutesCommands) {
  skf::test::temp_dir root("skf-vbus-scsi");
  const std::string bus = root.private_subdir("Bus").string();
  ASSERT_EQ(_putenv_s("SKF_VBUS", bus.c_str()), 0);
  const std::string name = "usbstor#cdrom&ven_tqvr&prod_vtoken#VT0001.pipe";
  std::ofstream(bus + "\\" + name).put('\0');
  stand_in server(vbus_pipe_name(bus, name));

  const std::string path = "vbus:" + case_proof(bus + "\\" + name);
  EXPECT_EQ(scsi_enumerate(16).at(0), path);
  EXPECT_EQ(path.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << path;
  for (const auto& p : hid_enumerate(16)) EXPECT_NE(p.rfind("vbus:", 0), 0u) << p;

  auto dev = scsi_open(path);
  ASSERT_NE(dev, nullptr);
  uint8_t data[16] = {};
  scsi_request read;
  read.cdb[0] = 0x28;
  read.cdb_length = 10;
  read.direction = scsi_direction::from_device;
  read.data = data;
  read.data_length = sizeof data;
  read.timeout_ms = 5000;
  scsi_outcome o;
  ASSERT_EQ(dev->execute(read, &o), io_result::ok);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.moved, sizeof data);
  EXPECT_EQ(data[0], 0x5C);
  EXPECT_EQ(data[15], 0x5C);

  scsi_request check = read;
  check.cdb[0] = 0xFF;
  ASSERT_EQ(dev->execute(check, &o), io_result::ok);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.moved, 0u);
  ASSERT_EQ(o.sense_length, 3u);
  EXPECT_EQ(o.sense[2], 0x05);

  // A path outside the rules opens nothing: capitals, or a HID marker.
  EXPECT_EQ(scsi_open("vbus:" + bus + "\\" + name), nullptr);
  EXPECT_EQ(scsi_open("vbus:" + case_proof(bus) + "\\hid#vid_1209&pid_0001#vt.pipe"), nullptr);
  _putenv_s("SKF_VBUS", "");
}

}  // namespace
}  // namespace skf::platform::win32
