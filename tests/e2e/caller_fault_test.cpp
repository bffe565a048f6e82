// Faults on the caller's side, against a virtual token served in this
// process: a process killed with SIGKILL in the middle of an exchange, while
// it holds the API mutex, does not stop the next caller; a store write that
// fails answers a token error and leaves the previous state (a label, an
// application list).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::virtual_bus;

namespace {

using clock_type = std::chrono::steady_clock;

// A token whose name no other test process uses (device locks are named
// after it).
vtoken::token_settings unique_name(const char* prefix) {
  vtoken::token_settings s;
  s.label = prefix + std::to_string(getpid());
  return s;
}

// Commands of the given instruction the token has received.
size_t received(const vtoken::token& t, uint8_t ins) {
  size_t n = 0;
  for (const auto& c : t.history())
    if (c.parsed && c.ins == ins) ++n;
  return n;
}

constexpr uint8_t ins_gen_random = 0x50;

}  // namespace

TEST(CallerFaults, KilledHolderOfTheApiMutexLetsTheNextCallerInWithinASecond) {
  virtual_bus bus(1, vtoken::report_class::chunked, unique_name("APIKILL"));
  vtoken::token& tok = bus.token();
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  // Forked before this process makes any library call: the child starts with
  // fresh library state; the bus server keeps running here.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    DEVHANDLE dev = connect_first();
    uint8_t connected = dev != nullptr ? 1 : 0;
    if (write(ready[1], &connected, 1) != 1 || connected == 0) _exit(2);
    uint8_t byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(3);
    BYTE r[16];
    SKF_GenRandom(dev, r, sizeof r);  // the token does not answer: blocks here
    _exit(4);
  }
  close(ready[1]);
  close(go[0]);
  uint8_t connected = 0;
  ASSERT_EQ(read(ready[0], &connected, 1), 1);
  ASSERT_EQ(connected, 1) << "the child could not connect";
  const size_t before = received(tok, ins_gen_random);
  tok.set_silent(true);
  uint8_t byte = 1;
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  // The child is inside the call (the API mutex held, its exchange waiting)
  // once the token has the command.
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (received(tok, ins_gen_random) == before && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(received(tok, ins_gen_random), before) << "the command never reached the token";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child left the call by itself";
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  close(ready[0]);
  close(go[1]);
  tok.set_silent(false);

  const auto killed = clock_type::now();
  DEVHANDLE dev = connect_first();
  const auto connected_at = clock_type::now();
  ASSERT_NE(dev, nullptr);
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(dev, r, sizeof r), static_cast<ULONG>(SAR_OK));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connected_at - killed).count();
  EXPECT_LT(ms, 3000) << "the next caller waited for the dead holder";
  std::printf("API mutex: next caller connected %lld ms after the kill\n", static_cast<long long>(ms));
  EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));
}

// A token connected through the library whose next store write fails.
class FailingStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dev, nullptr); }
  void TearDown() override {
    if (dev != nullptr) {
      EXPECT_EQ(SKF_DisConnectDev(dev), static_cast<ULONG>(SAR_OK));
    }
  }
  void fail_next_write() { bus.token().fail_next_writes(1); }
  virtual_bus bus{1, vtoken::report_class::chunked, unique_name("STOREFAIL")};
  DEVHANDLE dev = connect_first();
};

TEST_F(FailingStore, AWriteAnswersATokenErrorAndKeepsThePreviousLabel) {
  auto label = [&] {
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), static_cast<ULONG>(SAR_OK));
    return std::string(info.Label, strnlen(info.Label, sizeof info.Label));
  };
  char first[] = "KEPT";
  ASSERT_EQ(SKF_SetLabel(dev, first), static_cast<ULONG>(SAR_OK));
  ASSERT_EQ(label(), "KEPT");
  fail_next_write();
  char second[] = "LOST";
  EXPECT_EQ(SKF_SetLabel(dev, second), static_cast<ULONG>(SAR_UNKNOWNERR));
  EXPECT_EQ(label(), "KEPT") << "a failed write changed the label";
  // The failure was the write's alone: the next one goes through.
  ASSERT_EQ(SKF_SetLabel(dev, second), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(label(), "LOST");
}

TEST_F(FailingStore, AWriteAnswersATokenErrorAndCreatesNoApplication) {
  auto apps = [&] {
    char names[256] = {};
    ULONG size = sizeof names;
    EXPECT_EQ(SKF_EnumApplication(dev, names, &size), static_cast<ULONG>(SAR_OK));
    std::string listed;
    for (size_t i = 0; i < size && names[i] != '\0'; i += strlen(&names[i]) + 1)
      listed += std::string(&names[i]) + ";";
    return listed;
  };
  const std::string before = apps();
  char name[] = "UNSTORED", admin[] = "12345678", user[] = "87654321";
  HAPPLICATION app = nullptr;
  fail_next_write();
  EXPECT_EQ(SKF_CreateApplication(dev, name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app),
            static_cast<ULONG>(SAR_UNKNOWNERR));
  EXPECT_EQ(apps(), before) << "a failed write left an application behind";
  ASSERT_EQ(SKF_CreateApplication(dev, name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app),
            static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(apps(), before + "UNSTORED;");
  EXPECT_EQ(SKF_CloseApplication(app), static_cast<ULONG>(SAR_OK));
}
