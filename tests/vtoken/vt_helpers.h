// Helpers of the virtual-token tests: temporary directories and APDU
// builders (the socket bus's client is in bus_client.h).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "support/temp_dir.h"

namespace vt_test {

using bytes = std::vector<uint8_t>;

using skf::test::temp_dir;

inline uint16_t sw_of(const bytes& reply) {
  if (reply.size() < 2) return 0;
  return static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
}
inline bytes data_of(const bytes& reply) {
  if (reply.size() < 2) return {};
  return bytes(reply.begin(), reply.end() - 2);
}

// Case 1.
inline bytes apdu1(uint8_t cla, uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0) {
  return {cla, ins, p1, p2};
}
// Case 2 extended: 00 Le-hi Le-lo (Le 65536 as 00 00).
inline bytes apdu2e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t le) {
  return {cla, ins, p1, p2, 0, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)};
}
// Case 3 extended.
inline bytes apdu3e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data) {
  // Sized once and filled: GCC 12 misreads an insert that grows the 7-byte
  // header as an overflow (-Warray-bounds).
  bytes a(7 + data.size());
  const uint8_t header[7] = {cla, ins, p1, p2, 0, static_cast<uint8_t>(data.size() >> 8),
                             static_cast<uint8_t>(data.size())};
  std::copy(header, header + 7, a.begin());
  std::copy(data.begin(), data.end(), a.begin() + 7);
  return a;
}
// Case 4 extended.
inline bytes apdu4e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data,
                    uint32_t le) {
  bytes a = apdu3e(cla, ins, p1, p2, data);
  a.push_back(static_cast<uint8_t>(le >> 8));
  a.push_back(static_cast<uint8_t>(le));
  return a;
}

// A request frame: FE 01, zeros, payload length LE at 16, sequence at 19,
// tag 0x12, APDU length BE, APDU.
inline bytes request_frame(const bytes& apdu, uint8_t seq) {
  bytes f(23 + apdu.size(), 0);
  f[0] = 0xFE;
  f[1] = 0x01;
  const size_t pl = apdu.size() + 3;
  f[16] = static_cast<uint8_t>(pl);
  f[17] = static_cast<uint8_t>(pl >> 8);
  f[19] = seq;
  f[20] = 0x12;
  f[21] = static_cast<uint8_t>(apdu.size() >> 8);
  f[22] = static_cast<uint8_t>(apdu.size());
  std::memcpy(f.data() + 23, apdu.data(), apdu.size());
  return f;
}

// 65-byte output reports for a frame, as the host cuts it.
inline std::vector<bytes> chunk_reports(const bytes& frame) {
  std::vector<bytes> out;
  for (size_t pos = 0; pos < frame.size(); pos += 63) {
    size_t k = std::min<size_t>(63, frame.size() - pos);
    bytes r(65, 0);
    r[1] = static_cast<uint8_t>(k | (pos == 0 ? 0x80 : 0) | (pos + k == frame.size() ? 0x40 : 0));
    std::memcpy(r.data() + 2, frame.data() + pos, k);
    out.push_back(r);
  }
  return out;
}

}  // namespace vt_test
