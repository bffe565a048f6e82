/*
 * Translates callers' algorithm identifiers into the token's, tells which of those the token
 * accepts and reads the cipher mode from the low bits. Mapping comes first and the acceptance
 * check second, because unknown values leave the mapping unchanged.
 */
#include "api/alg_ids.h"

namespace skf {

uint32_t map_algorithm_id(uint32_t caller_id) {
  // The mapping cannot be reversed, since 0x00000001 and 0x00002001 both give 0x80000241. A value
  // already mapped passes through unchanged.
  switch (caller_id) {
    case 0x00000001:
    case 0x00002001:
      return 0x80000241;
    case 0x00000002:
    case 0x00002002:
      return 0x80000242;
    case 0x00000801:
      return 0x80000211;
    case 0x00000802:
      return 0x80000212;
    case 0x00001001:
      return 0x80000221;
    case 0x00001002:
      return 0x80000222;
    case 0x00004001:
      return 0x80000111;
    case 0x00004002:
      return 0x80000112;
    case 0x00008001:
      return 0x80000121;
    case 0x00008002:
      return 0x80000122;
    case 0x00010001:
      return 0x80000141;
    case 0x00010002:
      return 0x80000142;
    default:
      return caller_id;
  }
}

bool is_accepted_algorithm(uint32_t token_id) {
  switch (token_id) {
    // SM1, SSF33 and SM4 in ECB, CBC, CFB, OFB and MAC mode.
    case 0x101: case 0x102: case 0x104: case 0x108: case 0x110:
    case 0x201: case 0x202: case 0x204: case 0x208: case 0x210:
    case 0x401: case 0x402: case 0x404: case 0x408: case 0x410:
    // The maker's identifiers.
    case 0x80000111: case 0x80000112:
    case 0x80000121: case 0x80000122:
    case 0x80000141: case 0x80000142:
    case 0x80000211: case 0x80000212:
    case 0x80000221: case 0x80000222:
    case 0x80000241: case 0x80000242:
      return true;
    default:
      return false;
  }
}

cipher_mode mode_of(uint32_t token_id) {
  // MAC needs five bits and must be tested first: 0x410 has low four bits of 0 and would end as
  // `other`. 0x80000111 gives 0x11 here, so it goes on to ECB.
  if ((token_id & 0x1F) == 0x10) return cipher_mode::mac;
  switch (token_id & 0x0F) {
    case 1:
      return cipher_mode::ecb;
    case 2:
      return cipher_mode::cbc;
    case 4:
      return cipher_mode::cfb;
    case 8:
      return cipher_mode::ofb;
    default:
      return cipher_mode::other;
  }
}

}  // namespace skf
