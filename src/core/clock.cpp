/*
 * Sends time reads and pauses to the test clock when one is set, otherwise to the platform.
 */
#include "core/clock.h"

#include <atomic>

#include "platform/platform.h"

namespace skf {

namespace {
std::atomic<clock_source*> test_clock{nullptr};
}  // namespace

uint64_t now_ms() {
  clock_source* c = test_clock.load();
  return c ? c->now() : platform::monotonic_ms();
}

void pause_ms(uint32_t ms) {
  clock_source* c = test_clock.load();
  if (c) {
    c->pause(ms);
  } else {
    platform::sleep_ms(ms);
  }
}

void set_clock_for_test(clock_source* clock) { test_clock = clock; }

uint32_t time_limit::left_ms() const {
  uint64_t now = now_ms();
  if (now >= end_) return 0;
  // Cannot wrap, because the same reading was just checked. A remainder of 5,000,000,000 ms is
  // reported as 4,294,967,294.
  uint64_t left = end_ - now;
  return left > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

}  // namespace skf
