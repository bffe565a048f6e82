// Messages of the I/O service written and read by the tests themselves, by
// offset (independent of the library's layout structs): little-endian
// 32-bit fields, the "qzkr" header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace skf::test::iosvc_bytes {

using bytes = std::vector<uint8_t>;

inline void put32(bytes& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const bytes& m, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m[at + i]) << (8 * i);
  return v;
}
// A message of `size` bytes with the magic and the code, the rest zero.
inline bytes message(uint32_t code, size_t size) {
  bytes m(size, 0);
  if (size >= 8) {
    memcpy(m.data(), "qzkr", 4);
    put32(m, 4, code);
  }
  return m;
}

}  // namespace skf::test::iosvc_bytes
