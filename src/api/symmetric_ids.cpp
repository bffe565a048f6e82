// The identifier map between the caller's symmetric algorithm identifiers and
// the token's.
#include "api/alg_ids.h"

namespace skf {

namespace {

struct id_pair {
  uint32_t caller;
  uint32_t token;
};

// The maker's 3DES/DES/AES identifiers (two caller forms for 3DES-ECB and
// 3DES-CBC) and their token identifiers.
constexpr id_pair id_map[] = {
    {0x00000001, 0x80000241}, {0x00002001, 0x80000241}, {0x00000002, 0x80000242},
    {0x00002002, 0x80000242}, {0x00000801, 0x80000211}, {0x00000802, 0x80000212},
    {0x00001001, 0x80000221}, {0x00001002, 0x80000222}, {0x00004001, 0x80000111},
    {0x00004002, 0x80000112}, {0x00008001, 0x80000121}, {0x00008002, 0x80000122},
    {0x00010001, 0x80000141}, {0x00010002, 0x80000142},
};

}  // namespace

uint32_t map_algorithm_id(uint32_t caller_id) {
  for (const id_pair& p : id_map)
    if (p.caller == caller_id) return p.token;
  return caller_id;
}

bool is_accepted_algorithm(uint32_t token_id) {
  // SM1 (0x1xx), SSF33 (0x2xx), SM4 (0x4xx) in the five modes.
  uint32_t family = token_id & ~0xFFu;
  uint32_t mode = token_id & 0xFFu;
  if (token_id < 0x1000 && (family == 0x100 || family == 0x200 || family == 0x400) &&
      (mode == 0x01 || mode == 0x02 || mode == 0x04 || mode == 0x08 || mode == 0x10))
    return true;
  for (const id_pair& p : id_map)
    if (p.token == token_id) return true;
  return false;
}

}  // namespace skf
