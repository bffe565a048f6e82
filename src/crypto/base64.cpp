/*
 * Encodes bytes as Base64 in one pass: full groups of three bytes become four characters, and a
 * last group of one or two bytes is filled up with '='.
 */
#include "crypto/base64.h"

namespace skf {

std::string base64_encode(const uint8_t* data, size_t len) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  if (len == 0 || data == nullptr) return out;
  out.reserve(base64_encoded_size(len));
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = len - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: the single byte 0x4D gives the indexes 19 and 16,
    // hence "TQ==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace skf
