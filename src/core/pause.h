// A pause of the calling thread, for the exported functions that poll the
// token (they reach the operating system only through this layer).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace skf {

inline void pause_ms(uint32_t ms) { platform::sleep_ms(ms); }

}  // namespace skf
