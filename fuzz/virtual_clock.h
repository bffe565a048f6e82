// Time for harnesses without a real token: a counter in place of the
// platform's clock. Included by exactly one file of a harness.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The harnesses never sleep: time is a counter that sleeping advances, so
// the library's pauses and deadlines run their course at once. These four
// definitions stand in for the platform's own (they are the only functions
// of its time module, which therefore is not linked).
namespace skf::platform {
inline uint64_t fuzz_clock_ms = 1000000;
void sleep_ms(uint32_t ms) { fuzz_clock_ms += ms; }
void yield() {}
uint64_t thread_id() { return 1; }
uint64_t monotonic_ms() { return ++fuzz_clock_ms; }
}  // namespace skf::platform
