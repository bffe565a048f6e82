// Reading back the extended-length APDUs a scripted device was sent, and
// joining the parts of the bytes a test expects in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace skf::test {

struct apdu_view {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::vector<uint8_t> data;
  bool has_le = false;
  uint32_t le = 0;  // as encoded (00 00 stays 0)
  bool well_formed = false;

  // Two-byte big-endian field of the data at offset i.
  uint32_t be16(size_t i) const { return (uint32_t{data.at(i)} << 8) | data.at(i + 1); }
};

// Case 1 (4 bytes), extended case 2 (00 Le Le), extended cases 3 and 4
// (00 Lc Lc data [Le Le]).
inline apdu_view view_apdu(const std::vector<uint8_t>& b) {
  apdu_view v;
  if (b.size() < 4) return v;
  v.cla = b[0];
  v.ins = b[1];
  v.p1 = b[2];
  v.p2 = b[3];
  if (b.size() == 4) {
    v.well_formed = true;
    return v;
  }
  if (b.size() < 7 || b[4] != 0) return v;
  if (b.size() == 7) {
    v.has_le = true;
    v.le = (uint32_t{b[5]} << 8) | b[6];
    v.well_formed = true;
    return v;
  }
  size_t lc = (size_t{b[5]} << 8) | b[6];
  if (b.size() != 7 + lc && b.size() != 9 + lc) return v;
  v.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<long>(lc));
  if (b.size() == 9 + lc) {
    v.has_le = true;
    v.le = (uint32_t{b[7 + lc]} << 8) | b[8 + lc];
  }
  v.well_formed = true;
  return v;
}

// The parts one after the other.
inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace skf::test
