// Wiping of secret material (key schedules, PIN copies, private numbers).
#pragma once

#include <cstddef>

namespace skf {

// Overwrites len bytes at p with zeros in a way the compiler may not drop as
// a dead store, even when the buffer is about to go out of scope.
void secure_wipe(void* p, size_t len) noexcept;

}  // namespace skf
