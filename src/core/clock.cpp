#include "core/clock.h"

#include "platform/platform.h"

namespace skf {

uint64_t now_ms() { return platform::monotonic_ms(); }
void pause_ms(uint32_t ms) { platform::sleep_ms(ms); }

}  // namespace skf
