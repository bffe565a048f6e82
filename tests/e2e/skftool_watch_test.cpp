// skftool watch against a private bus: the tokens present, then insertions
// and removals as the test plugs and unplugs a virtual token, until the
// event count or an interrupt ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/virtual_bus.h"

using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

// skftool running with its standard output and error on pipes, read line by
// line with a generous deadline.
class running_tool {
 public:
  running_tool(const std::vector<std::string>& args, const std::filesystem::path& bus) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      setenv("SKF_VBUS", bus.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(SKF_SKFTOOL_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SKF_SKFTOOL_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~running_tool() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next line of standard output or error; empty at the end or after
  // the deadline.
  std::string out_line() { return line(out_, out_buf_); }
  std::string err_line() { return line(err_, err_buf_); }

  void signal(int sig) { kill(pid_, sig); }
  // The exit status (-1 when it did not exit normally).
  int wait_exit() {
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  static std::string line(int fd, std::string& buf) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

}  // namespace

TEST(SkftoolWatch, PrintsThePresentTokensThenRemovalsAndInsertions) {
  virtual_bus bus;
  const auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  running_tool tool({"watch", "--count", "2"}, bus.bus_dir());
  EXPECT_EQ(tool.out_line(), "present: " + names[0]);
  ASSERT_EQ(tool.err_line(), "skftool: watching for tokens (Ctrl-C ends)");
  bus.server().unplug(0);
  EXPECT_EQ(tool.out_line(), "removed: " + names[0]);
  bus.server().plug(0);
  EXPECT_EQ(tool.out_line(), "inserted: " + names[0]);
  EXPECT_EQ(tool.wait_exit(), 0);
}

TEST(SkftoolWatch, AnInterruptEndsIt) {
  virtual_bus bus;
  running_tool tool({"watch"}, bus.bus_dir());
  ASSERT_EQ(tool.err_line(), "skftool: watching for tokens (Ctrl-C ends)");
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait_exit(), 0);
}

TEST(SkftoolWatch, RefusesBadArguments) {
  virtual_bus bus;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"watch", "--count", "0"},
                                               std::vector<std::string>{"watch", "extra"},
                                               std::vector<std::string>{"watch", "--count"}}) {
    running_tool tool(args, bus.bus_dir());
    EXPECT_EQ(tool.wait_exit(), 2) << args.back();
  }
}
