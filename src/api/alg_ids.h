// Symmetric algorithm identifiers: the caller's identifiers (GM/T 0006 values
// and the maker's own) mapped to the token's algorithm identifiers, the set
// of identifiers the token accepts, and the key and block lengths that
// belong to each. Pure functions; no state, no command.
//
// A function that takes a caller's identifier maps it, then refuses one
// outside the accepted set with SAR_INVALIDPARAMERR before sending anything:
//
//   uint32_t alg = map_algorithm_id(ulAlgID);
//   if (!is_accepted_algorithm(alg)) return SAR_INVALIDPARAMERR;
//   int key_bytes = key_length_of(alg), block = block_length_of(alg);
#pragma once

#include <cstdint>

#include "core/handles.h"  // key_length_of, block_length_of

namespace skf {

// The token algorithm identifier for a caller's identifier; identifiers
// without an entry of their own pass unchanged.
uint32_t map_algorithm_id(uint32_t caller_id);

// Whether the token accepts this (already mapped) algorithm identifier:
// SM1, SSF33 and SM4 in ECB, CBC, CFB, OFB and MAC mode, and the twelve
// maker identifiers.
bool is_accepted_algorithm(uint32_t token_id);

// Mode of a token algorithm identifier: 1 ECB, 2 CBC, 4 CFB, 8 OFB, 0x10 MAC
// from the low bits of a GM/T 0006 identifier; the maker identifiers (top
// bit set) end in 1 (ECB) or 2 (CBC).
inline uint32_t algorithm_mode_of(uint32_t token_id) {
  return (token_id & 0x80000000u) != 0 ? (token_id & 0x0Fu) : (token_id & 0x1Fu);
}

// key_length_of(token_id) -> 8, 16, 24 or 32 and block_length_of(token_id)
// -> 8 or 16 are declared with the session-key handle (core/handles.h).

}  // namespace skf
