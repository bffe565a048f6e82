#include "vtoken/apdu.h"

namespace vtoken {

bytes response::encode() const {
  bytes out;
  out.reserve(data.size() + 2);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw));
  return out;
}

parse_result parse_apdu(const uint8_t* apdu, size_t n, command& out) {
  out = command{};
  if (apdu == nullptr || n < 4) return parse_result::malformed;
  out.cla = apdu[0];
  out.ins = apdu[1];
  out.p1 = apdu[2];
  out.p2 = apdu[3];
  if (n == 4) {
    out.apdu_case = 1;
    return parse_result::ok;
  }
  const size_t body = n - 4;  // bytes after the header, at least 1
  const uint8_t b0 = apdu[4];

  if (body == 1) {  // case 2 short
    out.apdu_case = 2;
    out.has_le = true;
    out.le = b0 == 0 ? 256 : b0;
    return parse_result::ok;
  }

  if (b0 != 0) {  // short Lc
    const size_t lc = b0;
    if (body == 1 + lc) {
      out.apdu_case = 3;
    } else if (body == 2 + lc) {
      out.apdu_case = 4;
      out.has_le = true;
      out.le = apdu[n - 1] == 0 ? 256 : apdu[n - 1];
    } else {
      return parse_result::malformed;
    }
    out.data.assign(apdu + 5, apdu + 5 + lc);
    return parse_result::ok;
  }

  // b0 == 0 with more bytes behind it: extended lengths.
  if (body < 3) return parse_result::malformed;
  out.extended = true;
  const size_t v = get_be16(apdu + 5);
  if (body == 3) {  // case 2 extended
    out.apdu_case = 2;
    out.has_le = true;
    out.le = v == 0 ? 65536 : static_cast<uint32_t>(v);
    return parse_result::ok;
  }
  const size_t lc = v;
  if (lc == 0) return parse_result::malformed;
  if (body == 3 + lc) {
    out.apdu_case = 3;
  } else if (body == 5 + lc) {
    out.apdu_case = 4;
    out.has_le = true;
    const uint16_t le = get_be16(apdu + n - 2);
    out.le = le == 0 ? 65536 : le;
  } else {
    return parse_result::malformed;
  }
  out.data.assign(apdu + 7, apdu + 7 + lc);
  return parse_result::ok;
}

}  // namespace vtoken
