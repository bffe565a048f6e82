// Many processes and threads on two tokens at once: 8 processes of 8
// threads each, every thread on its own connection to one of the two tokens
// of a skf-vtoken daemon, mixing random numbers, device information, PIN
// login, SM2 signatures (verified with OpenSSL) and file writes read back.
// Every result is checked, the whole run ends within a bound (no deadlock),
// and the daemon's trace shows every command of each token followed by its
// reply (no frame of one exchange inside another's).
//
// SKF_STRESS_ROUNDS sets the calls per thread (default 6; `./run stress`
// gives a long run).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/openssl_ref.h"
#include "support/temp_dir.h"
#include "support/virtual_bus.h"

using ref::bytes;
using skf::test::daemon_process;

namespace {

constexpr int processes = 8;
constexpr int threads = 8;
constexpr int tokens = 2;

char app_name[] = "STRESS";
char con_name[] = "SIGNER";
char admin_pin[] = "12345678";
char user_pin[] = "87654321";
const std::string sm2_id = "1234567812345678";

int rounds() {
  const char* v = std::getenv("SKF_STRESS_ROUNDS");
  int n = v ? std::atoi(v) : 6;
  return n > 0 ? n : 6;
}

std::string file_name(int p, int t) { return "f" + std::to_string(p) + "_" + std::to_string(t); }

// The application, its key pair and every thread's file on each token.
// Returns 0 when all is made.
int set_up() {
  std::vector<std::string> names = skf_test::enum_names();
  if (names.size() != tokens) return 1;
  for (auto& n : names) {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    ECCPUBLICKEYBLOB pub{};
    if (SKF_ConnectDev(n.data(), &dev) != SAR_OK ||
        SKF_CreateApplication(dev, app_name, admin_pin, 10, user_pin, 10, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, user_pin, &retry) != SAR_OK ||
        SKF_CreateContainer(app, con_name, &con) != SAR_OK || SKF_GenECCKeyPair(con, SGD_SM2_1, &pub) != SAR_OK)
      return 2;
    for (int p = 0; p < processes; ++p)
      for (int t = 0; t < threads; ++t) {
        std::string f = file_name(p, t);
        if (SKF_CreateFile(app, f.data(), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK) return 3;
      }
    SKF_DisConnectDev(dev);
  }
  return 0;
}

struct counts {
  int calls = 0;
  int wrong = 0;
};

// One thread's run on its own connection; every wrong result is counted.
counts worker(int p, int t, const std::string& token_name) {
  counts c;
  std::mt19937 rng(static_cast<unsigned>(p * 131 + t));
  std::string name = token_name;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER con = nullptr;
  ULONG retry = 0;
  if (SKF_ConnectDev(name.data(), &dev) != SAR_OK || SKF_OpenApplication(dev, app_name, &app) != SAR_OK ||
      SKF_VerifyPIN(app, USER_TYPE, user_pin, &retry) != SAR_OK ||
      SKF_OpenContainer(app, con_name, &con) != SAR_OK) {
    c.wrong = 1;
    return c;
  }
  ECCPUBLICKEYBLOB pub{};
  ULONG pub_len = sizeof pub;
  DEVINFO first{};
  if (SKF_ExportPublicKey(con, TRUE, reinterpret_cast<BYTE*>(&pub), &pub_len) != SAR_OK ||
      SKF_GetDevInfo(dev, &first) != SAR_OK) {
    c.wrong = 1;
    SKF_DisConnectDev(dev);
    return c;
  }
  const bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  std::string file = file_name(p, t);
  for (int i = 0; i < rounds(); ++i) {
    ++c.calls;
    switch (rng() % 5) {
      case 0: {
        BYTE r[32];
        if (SKF_GenRandom(dev, r, sizeof r) != SAR_OK) ++c.wrong;
        break;
      }
      case 1: {
        DEVINFO info{};
        if (SKF_GetDevInfo(dev, &info) != SAR_OK || std::string(info.SerialNumber) != first.SerialNumber) ++c.wrong;
        break;
      }
      case 2:
        if (SKF_VerifyPIN(app, USER_TYPE, user_pin, &retry) != SAR_OK) ++c.wrong;
        break;
      case 3: {
        bytes msg(16);
        for (auto& b : msg) b = static_cast<uint8_t>(rng());
        bytes e = ref::sm2_e(x, y, sm2_id, msg);
        ECCSIGNATUREBLOB sig{};
        if (SKF_ECCSignData(con, e.data(), static_cast<ULONG>(e.size()), &sig) != SAR_OK ||
            !ref::sm2_verify_message(key.get(), sm2_id, msg, bytes(sig.r + 32, sig.r + 64),
                                          bytes(sig.s + 32, sig.s + 64)))
          ++c.wrong;
        break;
      }
      default: {
        bytes data(64);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        BYTE back[64] = {};
        ULONG len = sizeof back;
        if (SKF_WriteFile(app, file.data(), 0, data.data(), 64) != SAR_OK ||
            SKF_ReadFile(app, file.data(), 0, 64, back, &len) != SAR_OK || len != 64 ||
            !std::equal(data.begin(), data.end(), back))
          ++c.wrong;
        break;
      }
    }
  }
  SKF_DisConnectDev(dev);
  return c;
}

// One process of the run: its threads, then its wrong results as the exit
// status (0: all right), its calls written to `report`.
int run_process(int p, const std::string& report) {
  std::vector<std::string> names = skf_test::enum_names();
  if (names.size() != tokens) return 100;
  std::vector<counts> results(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { results[t] = worker(p, t, names[(p + t) % tokens]); });
  for (auto& th : pool) th.join();
  int calls = 0, wrong = 0;
  for (const auto& r : results) {
    calls += r.calls;
    wrong += r.wrong;
  }
  std::ofstream(report) << calls << "\n";
  return wrong > 99 ? 99 : wrong;
}

// Runs f in a child process; its exit status, or -1 past the deadline (the
// child is then killed).
pid_t spawn(const std::function<int()>& f) {
  pid_t pid = fork();
  if (pid == 0) _exit(f());
  return pid;
}

int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(Stress, EightProcessesOfEightThreadsOnTwoTokensGetEveryResultRight) {
  skf::test::temp_dir dir{"skfstress"};
  const std::filesystem::path bus = dir.private_subdir("bus"), trace = dir.path() / "trace.log";
  setenv("SKF_VBUS", bus.c_str(), 1);
  daemon_process d({"--bus", bus.string(), "--store", (dir.path() / "store").string(), "--tokens", "2",
                    "--no-sync", "--trace", trace.string()});
  ASSERT_TRUE(d.ready(tokens));
  // Generous: the short form takes about a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + rounds() / 2);

  // Nothing of the library runs in this process: every use is in a child.
  ASSERT_EQ(wait_for(spawn(set_up), deadline), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    std::string report = (dir.path() / ("calls" + std::to_string(p))).string();
    pids.push_back(spawn([p, report] { return run_process(p, report); }));
  }
  int total = 0;
  for (int p = 0; p < processes; ++p) {
    EXPECT_EQ(wait_for(pids[p], deadline), 0) << "process " << p << ": wrong results, or past the deadline";
    int calls = 0;
    std::ifstream(dir.path() / ("calls" + std::to_string(p))) >> calls;
    total += calls;
  }
  EXPECT_EQ(total, processes * threads * rounds());
  std::printf("stress: %d checked calls by %d threads in %d processes\n", total, processes * threads, processes);

  // Each token's trace alternates command, reply: whole exchanges only.
  std::ifstream in(trace);
  const std::regex line_re("([<>]) (\\S+) ([0-9a-fx]*)");
  std::map<std::string, char> last;
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "line " << lines << ": " << line;
    const char dir_char = m[1].str()[0];
    char& prev = last[m[2].str()];
    ASSERT_NE(prev, dir_char) << "line " << lines << ": two " << dir_char << " lines in a row for " << m[2];
    prev = dir_char;
    ++lines;
  }
  EXPECT_EQ(last.size(), static_cast<size_t>(tokens));
  EXPECT_GT(lines, static_cast<size_t>(2 * total));
}
