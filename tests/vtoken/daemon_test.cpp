// The skf-vtoken daemon as a separate process: --help, option errors,
// readiness lines, serving, settings that persist, and clean shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include "vt_helpers.h"

using namespace vt_test;

namespace {

class daemon_proc {
 public:
  // `env`: variables set for the daemon (an empty value unsets one).
  explicit daemon_proc(std::vector<std::string> args,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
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
      std::vector<char*> argv;
      std::string exe = SKF_VTOKEN_EXE;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~daemon_proc() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // One line of standard output, or nullopt after the time-out / at EOF.
  std::optional<std::string> line(int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return std::nullopt;
      char b[512];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::string all_output() {
    std::string s = buf_;
    while (auto l = line(5000)) s += *l + "\n";
    return s;
  }
  std::string errors() {
    std::string s;
    char b[512];
    ssize_t n;
    while ((n = read(err_, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
  void signal(int sig) { kill(pid_, sig); }
  // Exit status, or -1 when the process did not end within the time-out.
  int wait(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string buf_;
};

struct ready_line {
  std::string serial;
  std::string path;
};

std::optional<ready_line> parse_ready(const std::string& l) {
  std::istringstream in(l);
  std::string word, num;
  ready_line r;
  if (!(in >> word >> num >> r.serial) || word != "token") return std::nullopt;
  std::getline(in, r.path);
  if (r.path.empty() || r.path[0] != ' ') return std::nullopt;
  r.path.erase(0, 1);
  return r;
}

}  // namespace

TEST(Daemon, HelpDocumentsEveryOption) {
  daemon_proc d({"--help"});
  std::string out = d.all_output();
  EXPECT_EQ(d.wait(), 0);
  for (const char* opt : {"--bus", "--store", "--tokens", "--report", "--vid", "--pid", "--serial",
                          "--label", "--family", "--buffer-size", "--caps", "--caps2",
                          "--not-ready", "--silent", "--script-reply", "--no-sync", "--help"}) {
    EXPECT_NE(out.find(std::string("  ") + opt + " "), std::string::npos) << opt;
  }
  for (const char* cls : {"large", "chunked", "feature"}) EXPECT_NE(out.find(cls), std::string::npos);
}

TEST(Daemon, RefusesBadArguments) {
  temp_dir t;
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--report", "huge"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--tokens", "0"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--tokens", "x"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--serial", "a/b"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--label", std::string(33, 'l')},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--buffer-size", "70000"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--vid", "12345"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--script-reply", "9"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    daemon_proc d(args);
    EXPECT_EQ(d.wait(), 2);
    EXPECT_NE(d.errors().find("skf-vtoken:"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(t / "b")) << "nothing is created on a usage error";
}

// Without --bus the daemon serves on the library's bus (SKF_VBUS, else the
// user's default), without --store in the user's data directory.
TEST(Daemon, DefaultsToTheLibrarysBusAndAPerUserStore) {
  temp_dir t;
  const struct {
    std::string xdg;                  // XDG_DATA_HOME, empty: unset
    std::filesystem::path store;      // where the token's state goes
  } rows[] = {
      {"", t / "home" / ".local/share/skf-vtoken"},
      {(t / "xdg").string(), t / "xdg" / "skf-vtoken"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.store.string());
    daemon_proc d({"--no-sync"}, {{"SKF_VBUS", (t / "bus").string()},
                                  {"HOME", (t / "home").string()},
                                  {"XDG_DATA_HOME", row.xdg}});
    auto l = d.line();
    ASSERT_TRUE(l) << d.errors();
    auto r = parse_ready(*l);
    ASSERT_TRUE(r) << *l;
    EXPECT_EQ(std::filesystem::path(r->path).parent_path(), t / "bus");
    EXPECT_TRUE(std::filesystem::is_directory(row.store / "token-1"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }
  daemon_proc v({"--version"});
  EXPECT_EQ(v.all_output(), "skf-vtoken " SKF_TEST_VERSION "\n");
  EXPECT_EQ(v.wait(), 0);
}

TEST(Daemon, RefusesAnUnsafeBusDirectory) {
  temp_dir t;
  std::filesystem::create_directory(t / "bus");
  chmod((t / "bus").c_str(), 0722);
  daemon_proc d({"--bus", (t / "bus").string(), "--store", (t / "s").string()});
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.errors().find("writable by group or others"), std::string::npos);
}

TEST(Daemon, ServesUntilSignalledAndKeepsSettings) {
  temp_dir t;
  const std::string bus = (t / "bus").string(), store = (t / "store").string();
  std::vector<std::string> paths;
  {
    daemon_proc d({"--bus", bus, "--store", store, "--tokens", "2", "--report", "feature",
                   "--serial", "DMN", "--label", "daemon label", "--buffer-size", "2048",
                   "--caps", "0x0002", "--vid", "abcd", "--pid", "00EF", "--no-sync"});
    for (int i = 0; i < 2; ++i) {
      auto l = d.line();
      ASSERT_TRUE(l) << d.errors();
      auto r = parse_ready(*l);
      ASSERT_TRUE(r) << *l;
      EXPECT_EQ(r->serial, "DMN000" + std::to_string(i + 1));
      EXPECT_EQ(std::filesystem::path(r->path).filename().string(),
                "hid#vid_abcd&pid_00ef#" + r->serial + ".sock");
      paths.push_back(r->path);
    }
    struct stat st {};
    ASSERT_EQ(stat(bus.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the bus directory is created private";

    bus_client c(paths[1]);
    auto caps = c.caps();
    ASSERT_TRUE(caps);
    EXPECT_EQ((*caps)[2], 65) << "feature class";
    c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 12);
    auto r = c.read_feature();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 12);
    bytes info = data_of(r->reply);
    ASSERT_EQ(info.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[132])), "daemon label");
    EXPECT_EQ(info[224], 0x08);
    EXPECT_EQ(info[225], 0x00);
    EXPECT_EQ(info[227], 0x02);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    for (auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  {
    // Reopened with no settings: the stored ones stay; SIGINT stops it too.
    daemon_proc d({"--bus", bus, "--store", store, "--report", "large", "--vid", "abcd",
                   "--pid", "00ef", "--no-sync"});
    auto l = d.line();
    ASSERT_TRUE(l) << d.errors();
    auto rl = parse_ready(*l);
    ASSERT_TRUE(rl);
    EXPECT_EQ(rl->path, paths[0]);
    bus_client c(rl->path);
    c.send_large(apdu2e(0x80, 0x04, 0, 0, 0), 1);
    auto r = c.read_large();
    ASSERT_TRUE(r);
    bytes info = data_of(r->reply);
    ASSERT_EQ(info.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[132])), "daemon label");
    EXPECT_EQ(info[224], 0x08);
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(rl->path));
  }
}

TEST(Daemon, ScriptedReplyAndNotReadyOptions) {
  temp_dir t;
  daemon_proc d({"--bus", (t / "bus").string(), "--store", (t / "store").string(), "--report",
                 "feature", "--not-ready", "2", "--script-reply", "0102036A82", "--no-sync"});
  auto l = d.line();
  ASSERT_TRUE(l) << d.errors();
  auto rl = parse_ready(*l);
  ASSERT_TRUE(rl);
  bus_client c(rl->path);
  c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 1);
  unsigned empties = 0;
  auto r = c.read_feature(&empties);
  ASSERT_TRUE(r);
  EXPECT_EQ(empties, 2u);
  EXPECT_EQ(r->reply, (bytes{1, 2, 3, 0x6A, 0x82}));
  c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 2);
  r = c.read_feature(&empties);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply.size(), 290u) << "the script answers one command";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}
