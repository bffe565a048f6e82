// A clock for tests: the library's waits and deadlines run on it while it is
// installed, and its pauses advance it at once, so a wait of minutes takes
// no real time.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace skf::test {

class virtual_clock : public clock_source {
 public:
  virtual_clock() { set_clock_for_test(this); }
  ~virtual_clock() override { set_clock_for_test(nullptr); }
  virtual_clock(const virtual_clock&) = delete;
  virtual_clock& operator=(const virtual_clock&) = delete;

  uint64_t now() override { return now_; }
  void pause(uint32_t ms) override { now_ += ms; }
  void advance(uint64_t ms) { now_ += ms; }
  uint64_t elapsed() const { return now_ - start; }

  static constexpr uint64_t start = 1000000;

 private:
  std::atomic<uint64_t> now_{start};
};

}  // namespace skf::test
