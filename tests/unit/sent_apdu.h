// Reading back the extended-length APDUs a scripted device was sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace skf::test {

struct sent_apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::vector<uint8_t> data;
  bool has_le = false;
  uint32_t le = 0;
};

// Splits an extended APDU (cases 1, 2E, 3E, 4E). `with_le` tells case 4
// from case 3 for commands with data.
// The parts one after the other.
inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<uint8_t> out(n);
  size_t at = 0;
  for (const auto& p : parts)
    for (uint8_t b : p) out[at++] = b;
  return out;
}

inline sent_apdu parse_sent(const std::vector<uint8_t>& a, bool with_le) {
  sent_apdu s;
  if (a.size() < 4) return s;
  s.cla = a[0];
  s.ins = a[1];
  s.p1 = a[2];
  s.p2 = a[3];
  if (a.size() == 4) return s;
  if (a.size() == 7) {  // case 2E
    s.has_le = true;
    s.le = (uint32_t{a[5]} << 8) | a[6];
    return s;
  }
  size_t lc = (size_t{a[5]} << 8) | a[6];
  s.data.assign(a.begin() + 7, a.begin() + 7 + static_cast<long>(lc));
  if (with_le && a.size() == 9 + lc) {
    s.has_le = true;
    s.le = (uint32_t{a[7 + lc]} << 8) | a[8 + lc];
  }
  return s;
}

}  // namespace skf::test
