// The token's store survives a process killed with SIGKILL while it writes
// (POSIX: fork and kill).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vt_helpers.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

// A child process writes new states as fast as it can and is killed with
// SIGKILL at some moment; every time, the store must open and hold one of
// the states the child wrote (or the first one).
TEST(StoreKill, SurvivesKillDuringWrites) {
  temp_dir dir_;
  const vtoken::dispatcher without_family_;
  auto open = [&](const vtoken::dispatcher& d) { return vtoken::token::open(dir_ / "t", "STORE0001", {}, d); };
  { open(without_family_)->set_label("L0"); }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        auto t = vtoken::token::open(dir_ / "t", "STORE0001", {}, without_family_);
        // Numbering goes on from the state the last writer left, so that a
        // state's OEM bytes always carry its own number or the one before.
        unsigned first = static_cast<unsigned>(std::stoul(t->info().label.substr(1))) + 1;
        for (unsigned i = first;; ++i) {
          t->set_label("L" + std::to_string(i));
          bytes big(2000, static_cast<uint8_t>(i));
          std::copy(big.begin(), big.end(), t->model().oem.begin() + 0x1000);
          t->commit();
        }
      } catch (...) {
        _exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 17 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
    auto t = open(without_family_);
    std::string label = t->info().label;
    ASSERT_EQ(label[0], 'L');
    unsigned n = static_cast<unsigned>(std::stoul(label.substr(1)));
    // The OEM bytes of a state are written with the label of the same
    // state or with the one before (set_label commits on its own first).
    uint8_t b = t->model().oem[0x1000];
    if (n > 0 && b != 0xFF) {
      EXPECT_TRUE(b == static_cast<uint8_t>(n) || b == static_cast<uint8_t>(n - 1));
    }
    for (size_t k = 0x1000; k < 0x1000 + 2000; ++k) ASSERT_EQ(t->model().oem[k], b) << "torn state";
  }
}

}  // namespace
