// Programs of the build started by the Windows tests: they lie in one folder
// with the test programs and skf.dll. A child's standard input and output
// (and error, merged or apart) are pipes of the test's, each output read by
// a thread of its own, so the child never blocks on a full pipe and the test
// waits for lines with a bound instead of sleeping.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace skf::test {

// Generous: the machine may be busy and wine slow to start a process.
inline constexpr DWORD child_bound_ms = 120000;

// A handle closed when it goes. get() is the handle as given (null or
// INVALID_HANDLE_VALUE when what made it failed); true when it is neither.
class owned_handle {
 public:
  owned_handle() = default;
  explicit owned_handle(HANDLE h) : h_(h) {}
  ~owned_handle() { reset(); }
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;
  owned_handle(owned_handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  owned_handle& operator=(owned_handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The folder of the running test program.
inline std::filesystem::path bin_folder() {
  std::vector<wchar_t> buf(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) throw std::runtime_error("GetModuleFileNameW failed");
  return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
}

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument in quotes, as the C run-time splits a command line:
// backslashes before a quote (or the closing quote) doubled, the quote
// escaped.
inline std::wstring quoted(const std::wstring& arg) {
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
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

// The read end of a child's output pipe, drained by a thread until the
// child (the last writer) closes it.
class output_reader {
 public:
  explicit output_reader(HANDLE read_end) : pipe_(read_end), thread_([this] { run(); }) {}
  ~output_reader() { thread_.join(); }
  output_reader(const output_reader&) = delete;
  output_reader& operator=(const output_reader&) = delete;

  // The next whole line (without "\r\n" or "\n") within the time; nullopt
  // when the output ended or nothing came.
  std::optional<std::string> next_line(DWORD timeout_ms = child_bound_ms) {
    std::unique_lock<std::mutex> g(mutex_);
    const auto whole_line = [&] { return text_.find('\n', next_) != std::string::npos; };
    changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return whole_line() || ended_; });
    if (!whole_line()) return std::nullopt;
    const size_t end = text_.find('\n', next_);
    std::string line = text_.substr(next_, end - next_);
    next_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // The next line that contains `text`, within the time; the lines before
  // it are passed over.
  std::optional<std::string> line_with(const std::string& text, DWORD timeout_ms = child_bound_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::optional<std::string> l = next_line(static_cast<DWORD>(std::max<long long>(left.count(), 0)));
      if (!l || l->find(text) != std::string::npos) return l;
    }
  }

  // All it wrote, byte for byte, once the output has ended within the time
  // (what came so far when it has not).
  std::string all(DWORD timeout_ms = child_bound_ms) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
    return text_;
  }

 private:
  void run() {
    char buf[512];
    DWORD n = 0;
    while (::ReadFile(pipe_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> g(mutex_);
      text_.append(buf, n);
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> g(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  owned_handle pipe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  size_t next_ = 0;  // where the next line starts
  bool ended_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

struct child_options {
  bool merge_errors = true;  // standard error on the output pipe, else on a pipe of its own
  bool console = true;       // shares the test's console, else has none (DETACHED_PROCESS)
};

// A program of the build's bin folder, run with pipes of ours as its
// standard handles; killed at the end if it is still running.
class child_process {
 public:
  child_process(const std::string& program, const std::vector<std::string>& args, child_options o = {}) {
    start(bin_folder() / program, args, o);
    // A reader's output ends when the child has gone (at once when it did
    // not start).
    out_ = std::make_unique<output_reader>(out_read_.release());
    if (!o.merge_errors) err_ = std::make_unique<output_reader>(err_read_.release());
  }
  ~child_process() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
    close_input();
    out_.reset();
    err_.reset();
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool started() const { return static_cast<bool>(process_); }
  DWORD start_error() const { return error_; }

  // Its standard output (with standard error when merged); its standard
  // error when apart.
  output_reader& output() { return *out_; }
  output_reader& errors() { return err_ ? *err_ : *out_; }
  std::optional<std::string> next_line(DWORD timeout_ms = child_bound_ms) { return out_->next_line(timeout_ms); }
  std::optional<std::string> line_with(const std::string& text, DWORD timeout_ms = child_bound_ms) {
    return out_->line_with(text, timeout_ms);
  }

  // Writes to its standard input (what the pipe holds without a reader:
  // a few kilobytes); false when it could not.
  bool write_input(const std::string& data) {
    DWORD n = 0;
    return in_write_ && ::WriteFile(in_write_.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
           n == data.size();
  }
  // Its standard input ends.
  void close_input() { in_write_.reset(); }

  // The exit code once it has ended within the time; nullopt if it has not.
  std::optional<DWORD> exit_code(DWORD timeout_ms = child_bound_ms) {
    if (!process_ || ::WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return code;
  }
  void kill() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 99);
    ::WaitForSingleObject(process_.get(), child_bound_ms);
  }

 private:
  void start(const std::filesystem::path& exe, const std::vector<std::string>& args, child_options o) {
    owned_handle in_read, out_write, err_write;  // the child's ends, ours closed on return
    if (!make_pipe(&in_read, &in_write_, true) || !make_pipe(&out_read_, &out_write, false) ||
        (!o.merge_errors && !make_pipe(&err_read_, &err_write, false)))
      return;
    std::wstring line = command_line(exe, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read.get();
    si.hStdOutput = out_write.get();
    si.hStdError = o.merge_errors ? out_write.get() : err_write.get();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, o.console ? 0 : DETACHED_PROCESS,
                          nullptr, nullptr, &si, &pi)) {
      error_ = ::GetLastError();
      return;
    }
    ::CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
  }

  // A pipe whose child's end (the read end for input, the write end for
  // output) alone is inherited.
  bool make_pipe(owned_handle* read_end, owned_handle* write_end, bool input) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, input ? 65536 : 0)) {
      error_ = ::GetLastError();
      return false;
    }
    read_end->reset(r);
    write_end->reset(w);
    return ::SetHandleInformation(input ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
  }

  owned_handle process_, in_write_, out_read_, err_read_;
  DWORD error_ = 0;
  std::unique_ptr<output_reader> out_, err_;
};

}  // namespace skf::test
