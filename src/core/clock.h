// Time for the library's waits (polling a token that is not ready yet).
#pragma once

#include <cstdint>

namespace skf {

// Monotonic milliseconds.
uint64_t now_ms();
// Sleeps the calling thread.
void pause_ms(uint32_t ms);

}  // namespace skf
