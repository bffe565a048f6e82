// Device locking between processes and tokens that go away and come back,
// through the exported functions against a virtual token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

using clock_type = std::chrono::steady_clock;

// A token whose name no other test process uses: the device locks are named
// after the name the token reports, and ctest runs the tests of this file
// in parallel, so two tokens with the default name would share their locks.
vtoken::token_settings unique_name() {
  static int n = 0;
  vtoken::token_settings s;
  s.label = "LOCK" + std::to_string(getpid()) + "-" + std::to_string(++n);
  return s;
}

long elapsed_ms(clock_type::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// A child process that runs a script of steps, each started by a byte from
// the parent and answered with one result byte. The child is forked before
// the parent makes any library call, so both start with fresh library state;
// the bus server keeps running in the parent.
class child_process {
 public:
  // step(i) runs in the child and returns the byte to report.
  template <class Step>
  explicit child_process(Step step) {
    if (pipe(to_child_) != 0 || pipe(to_parent_) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(to_child_[1]);
      close(to_parent_[0]);
      for (int i = 0;; ++i) {
        uint8_t go = 0;
        if (read(to_child_[0], &go, 1) != 1) _exit(0);  // the parent is done
        uint8_t result = step(i);
        if (write(to_parent_[1], &result, 1) != 1) _exit(3);
      }
    }
    close(to_child_[0]);
    close(to_parent_[1]);
  }
  ~child_process() {
    close(to_child_[1]);
    close(to_parent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Runs the child's next step and returns its result byte (0xFF when the
  // child is gone).
  uint8_t run_step() {
    uint8_t go = 1, result = 0xFF;
    if (write(to_child_[1], &go, 1) != 1) return 0xFF;
    if (read(to_parent_[0], &result, 1) != 1) return 0xFF;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int to_child_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
};

// Child results.
constexpr uint8_t ok = 1;
constexpr uint8_t failed = 2;

uint8_t result_of(ULONG rc) { return rc == SAR_OK ? ok : failed; }

}  // namespace

TEST(DeviceLock, AnotherProcessWaitsForTheTimeOutAndThenGetsIt) {
  virtual_bus bus(1, vtoken::report_class::chunked, unique_name());
  DEVHANDLE child_dev = nullptr;
  child_process child([&](int step) -> uint8_t {
    switch (step) {
      case 0:
        child_dev = connect_first();
        if (child_dev == nullptr) return failed;
        return result_of(SKF_LockDev(child_dev, 0xFFFFFFFF));
      case 1:
        return result_of(SKF_UnlockDev(child_dev));
      default:
        return failed;
    }
  });

  ASSERT_EQ(child.run_step(), ok);  // the child holds the token
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  auto t0 = clock_type::now();
  // A wait that ends with the time-out is a failure, never SAR_OK.
  EXPECT_EQ(SKF_LockDev(h, 100), static_cast<ULONG>(SAR_FAIL));
  long waited = elapsed_ms(t0);
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 3000);
  // Commands of a process that does not ask for the lock still go through.
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK);

  ASSERT_EQ(child.run_step(), ok);  // released
  t0 = clock_type::now();
  EXPECT_EQ(SKF_LockDev(h, 5000), SAR_OK);
  EXPECT_LT(elapsed_ms(t0), 3000);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
}

TEST(DeviceLock, TakenTwiceByOneThreadItNeedsTwoUnlocks) {
  virtual_bus bus(1, vtoken::report_class::chunked, unique_name());
  DEVHANDLE child_dev = nullptr;
  child_process child([&](int step) -> uint8_t {
    if (child_dev == nullptr) child_dev = connect_first();
    if (child_dev == nullptr) return failed;
    switch (step) {
      case 0:  // the parent holds it
      case 1:  // the parent has released it once
        return result_of(SKF_LockDev(child_dev, 100));
      case 2:  // the parent has released it twice
        if (SKF_LockDev(child_dev, 5000) != SAR_OK) return failed;
        return result_of(SKF_UnlockDev(child_dev));
      default:
        return failed;
    }
  });

  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // A time-out of 0 does not wait at all: the second call succeeds only
  // because the thread already holds the lock.
  ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
  ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
  EXPECT_EQ(child.run_step(), failed);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(child.run_step(), failed);  // still held once
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(child.run_step(), ok);
}

TEST(HotPlug, PulledTokenFailsItsHandleAndComesBackAsANewDevice) {
  virtual_bus bus(1, vtoken::report_class::chunked, unique_name());
  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(names[0].data(), &h), SAR_OK);
  BYTE r[32];
  ASSERT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK);

  bus.stop();
  auto transport_failure = [](ULONG rc) {
    return rc == SKF_SAR_SEND_FAILED || rc == SKF_SAR_RECEIVE_FAILED;
  };
  // Before any scan the device object still exists; its exchange fails.
  ULONG rc = SKF_GenRandom(h, r, sizeof r);
  EXPECT_PRED1(transport_failure, rc) << std::hex << rc;
  ULONG size = 99;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(enum_names().empty());
  // After the scan the device object is gone; the handle stays and fails.
  DEVINFO info;
  rc = SKF_GetDevInfo(h, &info);
  EXPECT_PRED1(transport_failure, rc) << std::hex << rc;
  ULONG st = 9;
  EXPECT_EQ(SKF_GetDevState(names[0].data(), &st), SAR_OK);
  EXPECT_EQ(st, 0u);
  DEVHANDLE none = nullptr;
  EXPECT_EQ(SKF_ConnectDev(names[0].data(), &none), SAR_DEVICE_REMOVED);

  bus.start();
  auto again = enum_names();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], names[0]);
  DEVHANDLE h2 = nullptr;
  ASSERT_EQ(SKF_ConnectDev(again[0].data(), &h2), SAR_OK);
  EXPECT_NE(h2, h);
  ASSERT_EQ(SKF_GetDevInfo(h2, &info), SAR_OK);
  EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), bus.token().serial());
  EXPECT_EQ(SKF_GenRandom(h2, r, sizeof r), SAR_OK);
  EXPECT_EQ(SKF_GetDevState(again[0].data(), &st), SAR_OK);
  EXPECT_EQ(st, 1u);
  // The old handle named the old device object, not the new one at the same path.
  rc = SKF_GenRandom(h, r, sizeof r);
  EXPECT_PRED1(transport_failure, rc) << std::hex << rc;
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h2), SAR_OK);
}

TEST(HotPlug, ConnectByNameFindsATokenPluggedInAfterTheLastScan) {
  virtual_bus bus(1, vtoken::report_class::chunked, unique_name());
  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  bus.stop();
  EXPECT_TRUE(enum_names().empty());
  bus.start();
  // No listing in between: the connect scans and names the devices itself.
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(names[0].data(), &h), SAR_OK);
  BYTE r[8];
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK);
}
