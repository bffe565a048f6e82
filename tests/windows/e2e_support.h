// The Windows end-to-end tests' set-up: programs of the build (they sit in
// one folder with skf.dll and the tests) started with CreateProcessW, and
// skf-vtoken.exe serving tokens on a private temporary bus and store, which
// skf.dll finds through SKF_VBUS. The library is used through skf.h only.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skf/skf.h"

namespace skf_wtest {

// Generous bounds: the machine may be busy and wine slow to start a process.
inline constexpr DWORD program_timeout_ms = 120000;
inline constexpr auto ready_timeout = std::chrono::seconds(60);

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The folder of the running test program, where the build puts skf.dll,
// skf-vtoken.exe and skftool.exe too.
inline std::filesystem::path program_dir() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) throw std::runtime_error("GetModuleFileNameW failed");
  return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
}

// One argument quoted the way the C run-time splits a command line.
inline std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    q.push_back(c);
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}

inline std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring line = quoted(exe.wstring());
  for (const auto& a : args) line += L" " + quoted(widen(a));
  return line;
}

// A handle closed when it goes.
class handle {
 public:
  handle() = default;
  explicit handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~handle() { reset(); }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A file handle the child inherits.
inline handle inheritable_file(const std::filesystem::path& p, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return handle(::CreateFileW(p.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Starts a program without a console (so it finds no terminal), with the
// given standard handles, which it inherits; the test's environment is its
// environment.
inline handle start_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                            HANDLE in, HANDLE out, HANDLE err) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring line = command_line(exe, args);
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                        nullptr, &si, &pi))
    throw std::runtime_error("cannot start " + exe.string() + " (error " +
                             std::to_string(::GetLastError()) + ")");
  ::CloseHandle(pi.hThread);
  return handle(pi.hProcess);
}

// A folder under the temporary folder, removed with what it holds.
class temp_folder {
 public:
  temp_folder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    for (unsigned i = 0; i < 1000 && path_.empty(); ++i) {
      wchar_t name[64];
      swprintf(name, 64, L"skf-e2e-%lu-%u", ::GetCurrentProcessId(), i);
      std::filesystem::path p = std::filesystem::path(std::wstring(base, n)) / name;
      if (::CreateDirectoryW(p.c_str(), nullptr)) path_ = p;
      else if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
  }
  ~temp_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct run_result {
  int status = -1;  // exit code; -1 when it did not end in time
  std::string out, err;
};

// Runs a program of the build to its end with `input` on standard input;
// standard output and error come back apart (through files in `scratch`).
inline run_result run_program(const std::string& name, const std::vector<std::string>& args,
                              const std::filesystem::path& scratch, const std::string& input = "") {
  const auto in_path = scratch / "stdin", out_path = scratch / "stdout", err_path = scratch / "stderr";
  std::ofstream(in_path, std::ios::binary) << input;
  run_result r;
  {
    handle in = inheritable_file(in_path, false), out = inheritable_file(out_path, true),
           err = inheritable_file(err_path, true);
    if (!in || !out || !err) throw std::runtime_error("cannot open the standard files in " + scratch.string());
    handle p = start_program(program_dir() / name, args, in.get(), out.get(), err.get());
    if (::WaitForSingleObject(p.get(), program_timeout_ms) != WAIT_OBJECT_0) {
      ::TerminateProcess(p.get(), 255);
      ::WaitForSingleObject(p.get(), program_timeout_ms);
    } else {
      DWORD code = 0;
      if (::GetExitCodeProcess(p.get(), &code)) r.status = static_cast<int>(code);
    }
  }
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

// skf-vtoken.exe serving `tokens` new tokens (serials WT0001, WT0002, ...)
// on a bus and store of a temporary folder; SKF_VBUS names that bus for this
// process (and the programs it starts) while the object lives. The token
// process is ended at the end.
class vtoken_process {
 public:
  struct token {
    unsigned number = 0;
    std::string serial, path;
    std::string name() const { return "VToken-" + serial; }
  };

  explicit vtoken_process(unsigned tokens = 1, const std::vector<std::string>& extra = {}) {
    bus_ = root_.path() / "bus";
    const auto store = root_.path() / "store";
    std::vector<std::string> args{"--bus", bus_.string(), "--store", store.string(), "--tokens",
                                  std::to_string(tokens), "--serial", "WT", "--no-sync"};
    args.insert(args.end(), extra.begin(), extra.end());

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe failed");
    handle child_out(write_end);
    out_ = handle(read_end);
    ::SetHandleInformation(out_.get(), HANDLE_FLAG_INHERIT, 0);
    handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr));
    handle err = inheritable_file(root_.path() / "vtoken.err", true);
    process_ = start_program(program_dir() / "skf-vtoken.exe", args, nul.get(), child_out.get(), err.get());
    child_out.reset();  // the reader sees the end when the token process goes
    reader_ = std::thread([this] { read_lines(); });

    for (unsigned i = 1; i <= tokens; ++i) {
      std::optional<std::string> l = next_line();
      if (!l) {
        stop();
        throw std::runtime_error("skf-vtoken.exe gave no ready line: " + slurp(root_.path() / "vtoken.err"));
      }
      std::istringstream words(*l);
      std::string word;
      token t;
      words >> word >> t.number >> t.serial;
      std::getline(words >> std::ws, t.path);
      if (word != "token" || t.number != i) {
        stop();
        throw std::runtime_error("unexpected line from skf-vtoken.exe: " + *l);
      }
      tokens_.push_back(t);
    }
    ::SetEnvironmentVariableA("SKF_VBUS", bus_.string().c_str());
  }

  ~vtoken_process() {
    ::SetEnvironmentVariableA("SKF_VBUS", nullptr);
    stop();
  }
  vtoken_process(const vtoken_process&) = delete;
  vtoken_process& operator=(const vtoken_process&) = delete;

  const std::filesystem::path& bus() const { return bus_; }
  const std::filesystem::path& scratch() const { return root_.path(); }
  const std::vector<token>& tokens() const { return tokens_; }

 private:
  void read_lines() {
    std::string pending;
    char buf[512];
    DWORD n = 0;
    while (::ReadFile(out_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lock(m_);
      pending.append(buf, n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::string l = pending.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines_.push_back(l);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_);
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<std::string> next_line() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, ready_timeout, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string l = lines_.front();
    lines_.erase(lines_.begin());
    return l;
  }

  void stop() {
    if (process_) {
      ::TerminateProcess(process_.get(), 0);
      ::WaitForSingleObject(process_.get(), program_timeout_ms);
      process_.reset();
    }
    if (reader_.joinable()) reader_.join();
  }

  temp_folder root_;
  std::filesystem::path bus_;
  handle process_, out_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::vector<token> tokens_;
};

// A test suite served by one skf-vtoken.exe (starting a process under wine
// takes a while), with two tokens. Each test connects the tokens it needs
// (disconnected after it) and makes applications of its own names.
class served_tokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      served_ = std::make_unique<vtoken_process>(2);
    } catch (const std::exception& e) {
      start_failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { served_.reset(); }
  void SetUp() override { ASSERT_TRUE(served_) << start_failure_; }
  void TearDown() override {
    for (DEVHANDLE h : connected_) SKF_DisConnectDev(h);
  }

  static vtoken_process& served() { return *served_; }

  // Connects served token i (0 or 1); null after a failed expectation.
  DEVHANDLE connect(size_t i) {
    std::string name = served_->tokens().at(i).name();
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK) << name;
    if (h != nullptr) connected_.push_back(h);
    return h;
  }

  // An application name no other test of the run uses.
  static std::string fresh_name(const char* prefix) {
    static unsigned next = 0;
    return prefix + std::to_string(++next);
  }

 private:
  inline static std::unique_ptr<vtoken_process> served_;
  inline static std::string start_failure_;
  std::vector<DEVHANDLE> connected_;
};

// Creates an application (anyone may create files in it); null after a
// failed expectation.
inline HAPPLICATION create_app(DEVHANDLE dev, std::string name, std::string admin_pin,
                               std::string user_pin, ULONG retries) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, name.data(), admin_pin.data(), retries, user_pin.data(),
                                  retries, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK)
      << name;
  return app;
}

// A name list as the library returns it, split.
inline std::vector<std::string> split_names(const std::vector<char>& buf, size_t size) {
  std::vector<std::string> names;
  for (size_t i = 0; i < size && i < buf.size() && buf[i] != '\0';) {
    names.emplace_back(&buf[i]);
    i += names.back().size() + 1;
  }
  return names;
}

// The names SKF_EnumDev lists.
inline std::vector<std::string> listed_names() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return {};
  std::vector<char> buf(size + 2, '\0');
  if (size > 0 && SKF_EnumDev(TRUE, buf.data(), &size) != SAR_OK) return {};
  return split_names(buf, size);
}

}  // namespace skf_wtest
