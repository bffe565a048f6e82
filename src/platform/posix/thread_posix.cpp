// Threads and time on POSIX.
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"

namespace skf::platform {

void sleep_ms(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep leaves the unslept rest in `left` when a signal interrupts it.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void yield() { ::sched_yield(); }

uint64_t thread_id() { return static_cast<uint64_t>(::gettid()); }

uint64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace skf::platform
