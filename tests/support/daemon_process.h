// skf-vtoken as a separate process, for tests that need the daemon itself
// (its trace file, its death): started with the given arguments, stopped
// with SIGTERM at the end of the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace skf::test {

// Kills a child process with SIGKILL, as a crash would, and reaps it; the
// pid is then -1. Nothing for a pid of -1.
inline void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// skf-vtoken running until the end of the test.
class daemon_process {
 public:
  explicit daemon_process(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv{const_cast<char*>(SKF_VTOKEN_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SKF_VTOKEN_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~daemon_process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    close(out_);
  }
  // Waits for the daemon's readiness lines, one per token.
  bool ready(size_t tokens = 1) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < tokens) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char b[256];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return false;
      got.append(b, static_cast<size_t>(n));
    }
    return got.compare(0, 6, "token ") == 0;
  }

  // Kills the daemon with SIGKILL, as a crash would: it removes nothing.
  void kill9() { kill_and_reap(pid_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace skf::test
