// Threads and time on Windows. Time comes from the performance counter:
// GetTickCount64 moves in steps of the timer interrupt (10 to 16 ms), too
// coarse for the library's pauses of a few milliseconds.
#include <windows.h>

#include "platform/platform.h"

namespace skf::platform {

uint64_t monotonic_ms() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : int64_t{0};
  }();
  LARGE_INTEGER now;
  if (frequency == 0 || !::QueryPerformanceCounter(&now)) return static_cast<uint64_t>(::GetTickCount64());
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart), f = static_cast<uint64_t>(frequency);
  return ticks / f * 1000 + ticks % f * 1000 / f;
}

// Sleep() may end early by up to one timer step: sleep again until the
// whole time has passed on the clock the callers measure with.
void sleep_ms(uint32_t ms) {
  if (ms == wait_forever) {
    ::Sleep(INFINITE);
    return;
  }
  const uint64_t end = monotonic_ms() + ms;
  ::Sleep(ms);
  for (uint64_t now = monotonic_ms(); now < end; now = monotonic_ms()) {
    ::Sleep(static_cast<DWORD>(end - now));
  }
}

void yield() { ::Sleep(0); }

uint64_t thread_id() { return static_cast<uint64_t>(::GetCurrentThreadId()); }

}  // namespace skf::platform
