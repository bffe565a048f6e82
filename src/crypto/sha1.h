// SHA-1 one-shot digest (device names, PIN-derived keys).
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf {

inline constexpr size_t sha1_size = 20;

// Writes the 20-byte SHA-1 digest of len bytes at data to out. Returns false
// (and zeros out) only if the digest engine reports a failure.
bool sha1(const void* data, size_t len, uint8_t out[20]);

}  // namespace skf
