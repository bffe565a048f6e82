// Threads and time on Windows.
#include <windows.h>

#include "platform/platform.h"

namespace skf::platform {

void sleep_ms(uint32_t ms) { ::Sleep(ms); }

void yield() { ::Sleep(0); }

uint64_t thread_id() { return static_cast<uint64_t>(::GetCurrentThreadId()); }

uint64_t monotonic_ms() { return static_cast<uint64_t>(::GetTickCount64()); }

}  // namespace skf::platform
