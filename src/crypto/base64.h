// Standard Base64 (RFC 4648 alphabet, '=' padding), used for device names:
// the 20-byte SHA-1 digest of a device path gives 28 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skf {

// Characters base64_encode produces for len bytes: 4 for every started group
// of 3.
constexpr size_t base64_encoded_size(size_t len) { return (len + 2) / 3 * 4; }

// Encodes len bytes at data. May throw std::bad_alloc like any std::string.
std::string base64_encode(const uint8_t* data, size_t len);

}  // namespace skf
