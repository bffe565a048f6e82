// Time for the library's waits (polling a token that is not ready yet, the
// deadline of one exchange with a token, the bound of a collection).
#pragma once

#include <cstdint>

namespace skf {

// Monotonic milliseconds.
uint64_t now_ms();
// Sleeps the calling thread.
void pause_ms(uint32_t ms);

// Test seam: a clock that replaces the monotonic one (its pauses advance it
// instead of sleeping). Null restores the real clock.
class clock_source {
 public:
  virtual ~clock_source() = default;
  virtual uint64_t now() = 0;
  virtual void pause(uint32_t ms) = 0;
};
void set_clock_for_test(clock_source* clock);

// A point in time after which a wait gives up.
class time_limit {
 public:
  explicit time_limit(uint64_t ms) : end_(now_ms() + ms) {}
  bool expired() const { return now_ms() >= end_; }
  // Milliseconds left, 0 once expired.
  uint32_t left_ms() const;

 private:
  uint64_t end_;
};

}  // namespace skf
