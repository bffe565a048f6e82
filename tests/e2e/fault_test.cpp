// Processes killed at the worst moment: a process killed with SIGKILL while
// it holds a device's lock lets the next locker in within a second; the
// daemon killed in the middle of a long operation gives the caller a
// transport failure within the exchange's time-out, and the daemon started
// again is found by the next enumeration and works; the daemon killed at
// random moments while a client changes the store keeps every change it
// acknowledged (SKF_FAULT_ROUNDS kills, 10 by default).
//
// Every use of the library is in a child process, so that the test process
// itself holds nothing when a child is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "support/virtual_bus.h"

using skf::test::daemon_process;

namespace {

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// A child running `f`, which reports through a pipe: the parent reads one
// 64-bit value per report.
class child {
 public:
  template <typename F>
  explicit child(F&& f) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      fd_ = p[1];
      _exit(f(*this));
    }
    close(p[1]);
    fd_ = p[0];
  }
  ~child() {
    kill9();
    close(fd_);
  }
  void report(uint64_t v) {
    if (write(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(120);
  }
  // The next report, or nothing within `ms`.
  bool next(uint64_t* v, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    return read(fd_, v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
  }
  void kill9() { skf::test::kill_and_reap(pid_); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::string first_token() {
  std::vector<std::string> names = skf_test::enum_names();
  return names.empty() ? std::string() : names[0];
}

// The counter the token's label "N<counter>" carries, read in a child: -1
// for any other label, no_store when the token cannot be reached.
constexpr long long no_store = -2;
long long stored_counter() {
  child reader([](child& me) {
    DEVHANDLE dev = nullptr;
    DEVINFO info{};
    std::string name = first_token();
    if (name.empty() || SKF_ConnectDev(name.data(), &dev) != SAR_OK || SKF_GetDevInfo(dev, &info) != SAR_OK)
      return 1;
    std::string label(info.Label, strnlen(info.Label, sizeof info.Label));
    long long n = label.size() >= 2 && label[0] == 'N' ? std::stoll(label.substr(1)) : -1;
    me.report(static_cast<uint64_t>(n + 1));
    return 0;
  });
  uint64_t v = 0;
  if (!reader.next(&v, 10000)) return no_store;
  return static_cast<long long>(v) - 1;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SKF_VBUS", bus.c_str(), 1); }
  std::vector<std::string> args() const {
    return {"--bus", bus.string(), "--store", (dir.path() / "store").string(), "--no-sync"};
  }
  skf::test::temp_dir dir{"skffault"};
  std::filesystem::path bus = dir.private_subdir("bus");
};

}  // namespace

TEST_F(Faults, KilledHolderOfADeviceLockLetsTheNextLockerInWithinASecond) {
  daemon_process d(args());
  ASSERT_TRUE(d.ready());
  child holder([](child& me) {
    std::string name = first_token();
    DEVHANDLE dev = nullptr;
    if (name.empty() || SKF_ConnectDev(name.data(), &dev) != SAR_OK || SKF_LockDev(dev, 0) != SAR_OK) return 1;
    me.report(1);
    pause();
    return 0;
  });
  uint64_t v = 0;
  ASSERT_TRUE(holder.next(&v, 10000));
  child locker([](child& me) {
    std::string name = first_token();
    DEVHANDLE dev = nullptr;
    if (name.empty() || SKF_ConnectDev(name.data(), &dev) != SAR_OK) return 1;
    me.report(SKF_LockDev(dev, 200));  // held: refused after its wait
    me.report(1);
    ULONG st = SKF_LockDev(dev, 10000);
    me.report(now_ms());
    me.report(st);
    return 0;
  });
  ASSERT_TRUE(locker.next(&v, 10000));
  EXPECT_NE(v, static_cast<uint64_t>(SAR_OK)) << "the lock was not held";
  ASSERT_TRUE(locker.next(&v, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t killed = now_ms();
  holder.kill9();
  ASSERT_TRUE(locker.next(&v, 12000));
  uint64_t st = 0;
  ASSERT_TRUE(locker.next(&st, 1000));
  EXPECT_EQ(st, static_cast<uint64_t>(SAR_OK));
  EXPECT_LT(v - killed, 1000u);
  std::printf("device lock: next locker in %llu ms after the kill\n", static_cast<unsigned long long>(v - killed));
}

TEST_F(Faults, DaemonKilledMidExchangeGivesATransportFailureAndARestartedOneIsFound) {
  uint64_t v = 0;
  {
    auto d = std::make_unique<daemon_process>(args());
    ASSERT_TRUE(d->ready());
    // A long operation: a fingerprint login, which polls the token until a
    // finger touches its sensor.
    child caller([](child& me) {
      std::string name = first_token();
      DEVHANDLE dev = nullptr;
      HAPPLICATION app = nullptr;
      char app_name[] = "FINGER", admin[] = "12345678", user[] = "87654321";
      if (name.empty() || SKF_ConnectDev(name.data(), &dev) != SAR_OK ||
          SKF_CreateApplication(dev, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK)
        return 1;
      me.report(1);
      ULONG retry = 0;
      ULONG st = SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry);
      me.report(now_ms());
      me.report(st);
      return 0;
    });
    ASSERT_TRUE(caller.next(&v, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t killed = now_ms();
    d->kill9();
    // Within the exchange's time-out (20 s) and a margin.
    ASSERT_TRUE(caller.next(&v, 25000)) << "no answer after the daemon's death";
    uint64_t st = 0;
    ASSERT_TRUE(caller.next(&st, 1000));
    EXPECT_TRUE(st == SKF_SAR_SEND_FAILED || st == SKF_SAR_RECEIVE_FAILED || st == SAR_DEVICE_REMOVED)
        << std::hex << st;
    std::printf("daemon killed: transport failure after %llu ms\n", static_cast<unsigned long long>(v - killed));
  }
  daemon_process again(args());
  ASSERT_TRUE(again.ready());
  child user([](child& me) {
    std::string name = first_token();
    DEVHANDLE dev = nullptr;
    BYTE r[8];
    me.report(!name.empty() && SKF_ConnectDev(name.data(), &dev) == SAR_OK && SKF_GenRandom(dev, r, sizeof r) == SAR_OK);
    return 0;
  });
  ASSERT_TRUE(user.next(&v, 10000));
  EXPECT_EQ(v, 1u) << "the restarted daemon's token was not found or did not work";
}

TEST_F(Faults, DaemonKilledDuringStoreWritesKeepsEveryAcknowledgedChange) {
  // SKF_FAULT_ROUNDS for the long form.
  const char* env = getenv("SKF_FAULT_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, atoi(env)) : 10;
  const unsigned seed = static_cast<unsigned>(now_ms());
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  long long acknowledged = -1;  // the last change answered SAR_OK
  uint64_t lost = 0, total_acks = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    auto d = std::make_unique<daemon_process>(args());
    ASSERT_TRUE(d->ready());
    // The store opened again: the label is the last acknowledged change,
    // or the one after it when the kill took only its answer.
    const long long found = stored_counter();
    ASSERT_NE(found, no_store) << "the store did not open";
    uint64_t v = 0;
    if (acknowledged >= 0) {
      EXPECT_GE(found, acknowledged) << "an acknowledged change was lost";
      EXPECT_LE(found, acknowledged + 1) << "a change that was never made";
      if (found < acknowledged) ++lost;
    }
    acknowledged = std::max(acknowledged, found);
    // A writer reports each change the token acknowledged, until the daemon dies.
    const long long start = acknowledged + 1;
    child writer([start](child& me) {
      DEVHANDLE dev = nullptr;
      std::string name = first_token();
      if (name.empty() || SKF_ConnectDev(name.data(), &dev) != SAR_OK) return 1;
      me.report(0);
      for (long long n = start;; ++n) {
        std::string label = "N" + std::to_string(n);
        if (SKF_SetLabel(dev, label.data()) != SAR_OK) return 0;
        me.report(static_cast<uint64_t>(n) + 1);
      }
    });
    ASSERT_TRUE(writer.next(&v, 10000)) << "the writer did not connect";
    // The kill comes at a random moment after the first change.
    ASSERT_TRUE(writer.next(&v, 10000)) << "the first change failed";
    acknowledged = static_cast<long long>(v) - 1;
    ++total_acks;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    d->kill9();
    while (writer.next(&v, 5000)) {
      acknowledged = std::max(acknowledged, static_cast<long long>(v) - 1);
      ++total_acks;
    }
  }
  // The last round's changes, read back once more.
  daemon_process last(args());
  ASSERT_TRUE(last.ready());
  const long long found = stored_counter();
  ASSERT_NE(found, no_store) << "the store did not open";
  EXPECT_GE(found, acknowledged);
  EXPECT_LE(found, acknowledged + 1);
  EXPECT_EQ(lost, 0u);
  std::printf("store: %d kills, %llu acknowledged changes, %llu lost\n", rounds,
              static_cast<unsigned long long>(total_acks), static_cast<unsigned long long>(lost));
}
