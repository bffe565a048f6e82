// skf-vtoken.exe as a process of its own: started with CreateProcessW (it
// lies beside this test program), its ready lines read from its output,
// its tokens found and used through the library's bus client, driven with
// `skf-vtoken ctl`, and stopped by closing its input (--stop-at-eof).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_factory.h"
#include "windows/bus_exchange.h"
#include "platform/platform.h"
#include "platform/vbus_protocol.h"
#include "support/temp_dir.h"

namespace {

namespace platform = skf::platform;
using bytes = std::vector<uint8_t>;
using skf::test::bus_paths;
using skf::test::get_dev_info;

bytes exchange(const std::string& path, skf::transport_kind kind) {
  return skf::test::exchange(path, kind, get_dev_info);
}

constexpr DWORD bound_ms = 20000;  // generous: wine starts a process in well under a second

std::wstring widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

std::filesystem::path vtoken_exe() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / "skf-vtoken.exe";
}

std::wstring quoted(const std::string& arg) { return L"\"" + widen(arg) + L"\""; }

// A child process whose input and output are pipes of ours.
class child {
 public:
  explicit child(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write_, &inherit, 0) || !::CreatePipe(&out_read_, &out_write, &inherit, 0))
      return;
    ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
    std::wstring cmd = quoted(vtoken_exe().string());
    for (const auto& a : args) cmd += L" " + quoted(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = out_write;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      process_ = pi.hProcess;
      ::CloseHandle(pi.hThread);
    }
    // Only the child holds these ends now, so its exit ends our reads.
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
  }
  ~child() {
    if (process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_, 99);
      ::WaitForSingleObject(process_, bound_ms);
    }
    close_input();
    for (HANDLE h : {out_read_, process_})
      if (h != nullptr) ::CloseHandle(h);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  bool started() const { return process_ != nullptr; }
  void close_input() {
    if (in_write_ != nullptr) ::CloseHandle(in_write_);
    in_write_ = nullptr;
  }

  // The next line of output (without its end), or false once the output
  // has ended or nothing came within the bound.
  bool read_line(std::string* line) {
    const uint64_t until = platform::monotonic_ms() + bound_ms;
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        *line = buffered_.substr(0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buffered_.erase(0, end + 1);
        return true;
      }
      DWORD available = 0;
      if (!::PeekNamedPipe(out_read_, nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) {
        if (platform::monotonic_ms() > until) return false;
        platform::sleep_ms(5);
        continue;
      }
      char buf[512];
      DWORD n = 0;
      if (!::ReadFile(out_read_, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) return false;
      buffered_.append(buf, n);
    }
  }
  // Everything it writes until it exits (within the bound).
  std::string rest() {
    std::string all, line;
    while (read_line(&line)) all += line + "\n";
    return all + buffered_;
  }

  // Its exit code once it has exited within the bound; -1 otherwise.
  long wait_exit() {
    if (process_ == nullptr || ::WaitForSingleObject(process_, bound_ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE in_write_ = nullptr;
  HANDLE out_read_ = nullptr;
  std::string buffered_;
};

// A short run of `skf-vtoken ctl`: its exit code.
long run_ctl(const std::filesystem::path& bus, const std::string& serial, const std::string& command) {
  std::vector<std::string> args = {"ctl", "--bus", bus.string(), "--token", serial};
  std::istringstream words(command);
  for (std::string w; words >> w;) args.push_back(w);
  child c(args);
  c.close_input();
  c.rest();
  return c.wait_exit();
}

bool holds(const bytes& reply, const std::string& text) {
  return std::search(reply.begin(), reply.end(), text.begin(), text.end()) != reply.end();
}

class VtokenDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = root_.private_subdir("bus");
    store_ = root_ / "store";
    ASSERT_EQ(_putenv_s("SKF_VBUS", bus_.string().c_str()), 0);
    ASSERT_TRUE(std::filesystem::exists(vtoken_exe())) << vtoken_exe().string();
  }
  void TearDown() override { _putenv_s("SKF_VBUS", ""); }

  std::vector<std::string> serve_args() const {
    return {"--bus", bus_.string(), "--store", store_.string(), "--tokens", "2", "--transport", "hid,scsi",
            "--serial", "PROC", "--no-sync", "--stop-at-eof"};
  }

  skf::test::temp_dir root_{"skf-vtoken-daemon"};
  std::filesystem::path bus_, store_;
};

TEST_F(VtokenDaemon, ServesItsTokensUntilItsInputEnds) {
  child daemon(serve_args());
  ASSERT_TRUE(daemon.started());
  const std::string markers[] = {"hid#vid_1209&pid_0001#PROC0001.pipe",
                                 "usbstor#cdrom&ven_tqvr&prod_vtoken#PROC0002.pipe"};
  for (int i = 0; i < 2; ++i) {
    std::string line;
    ASSERT_TRUE(daemon.read_line(&line)) << daemon.rest();
    const std::string path = (bus_ / markers[i]).string();
    EXPECT_EQ(line, "token " + std::to_string(i + 1) + " PROC000" + std::to_string(i + 1) + " " + path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }

  const std::string hid = "vbus:" + (bus_ / markers[0]).string();
  const std::string scsi = "vbus:" + platform::case_proof((bus_ / markers[1]).string());
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});
  EXPECT_EQ(bus_paths(platform::scsi_enumerate(16)), std::vector<std::string>{scsi});
  const bytes a = exchange(hid, skf::transport_kind::hid);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], 0x90);
  EXPECT_TRUE(holds(a, "PROC0001"));
  EXPECT_TRUE(holds(exchange(scsi, skf::transport_kind::scsi), "PROC0002"));

  // A second daemon for the same store is refused and leaves the first alone.
  child second(serve_args());
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.rest().find("in use"), std::string::npos);
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});

  // Its control pipe, through `skf-vtoken ctl`.
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "unplug"), 0);
  EXPECT_TRUE(bus_paths(platform::hid_enumerate(16)).empty());
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "plug"), 0);
  EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{hid});
  EXPECT_EQ(run_ctl(bus_, "PROC0001", "finger present 999"), 1);
  EXPECT_EQ(run_ctl(bus_, "NOSUCH0001", "plug"), 1);

  daemon.close_input();
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.rest();
  EXPECT_TRUE(bus_paths(platform::hid_enumerate(16)).empty());
  EXPECT_TRUE(bus_paths(platform::scsi_enumerate(16)).empty());
  EXPECT_TRUE(std::filesystem::is_empty(bus_)) << "markers left behind";
}

// Without --bus the daemon serves the library's bus: SKF_VBUS, its trailing
// separators dropped.
TEST_F(VtokenDaemon, ServesTheBusThatSkfVbusNames) {
  for (const std::string& spelling : {bus_.string(), bus_.string() + "\\", bus_.string() + "/\\"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(_putenv_s("SKF_VBUS", spelling.c_str()), 0);
    child daemon({"--store", store_.string(), "--serial", "ENV", "--no-sync", "--stop-at-eof"});
    std::string line;
    ASSERT_TRUE(daemon.read_line(&line)) << daemon.rest();
    const std::string marker = (bus_ / "hid#vid_1209&pid_0001#ENV0001.pipe").string();
    EXPECT_EQ(line, "token 1 ENV0001 " + marker);
    EXPECT_EQ(bus_paths(platform::hid_enumerate(16)), std::vector<std::string>{"vbus:" + marker});
    daemon.close_input();
    EXPECT_EQ(daemon.wait_exit(), 0);
  }
}

TEST_F(VtokenDaemon, RefusesABusPathThatIsAFile) {
  const auto file = root_ / "not-a-dir";
  std::FILE* f = std::fopen(file.string().c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  child daemon({"--bus", file.string(), "--store", store_.string(), "--no-sync"});
  ASSERT_TRUE(daemon.started());
  daemon.close_input();
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_NE(daemon.rest().find("not a directory"), std::string::npos);
}

}  // namespace
