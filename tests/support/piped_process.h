// A program run by a test with its standard output and error on pipes, read
// line by line with a generous deadline; killed when the object goes if it
// has not ended.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace skf::test {

class piped_process {
 public:
  // Runs exe with the arguments (no shell between) and the environment
  // variables set on top of the test's own (an empty value unsets one).
  piped_process(const std::string& exe, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      for (const auto& [name, value] : env) {
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~piped_process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  piped_process(const piped_process&) = delete;
  piped_process& operator=(const piped_process&) = delete;

  // The next line of standard output or error; nullopt at the end or when
  // none comes within the time-out.
  std::optional<std::string> line(int timeout_ms = 10000) {
    return next_line(out_, out_buf_, timeout_ms);
  }
  std::optional<std::string> err_line(int timeout_ms = 10000) {
    return next_line(err_, err_buf_, timeout_ms);
  }
  // The rest of standard output, line by line, until it ends.
  std::string all_output() {
    std::string s;
    while (auto l = line(5000)) s += *l + "\n";
    return s + out_buf_;
  }
  // The rest of standard error, until it ends.
  std::string errors() {
    std::string s = err_buf_;
    err_buf_.clear();
    char b[512];
    ssize_t n;
    while ((n = read(err_, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal's number when a signal ended it), or
  // -1 when it does not end within the time-out.
  int wait(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  static std::optional<std::string> next_line(int fd, std::string& buf, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[512];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

}  // namespace skf::test
