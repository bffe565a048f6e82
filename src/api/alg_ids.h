// Symmetric algorithm identifiers: the caller's (GM/T 0006 or the maker's)
// mapped to the token's, the set the token accepts, and the mode of a token
// identifier. Key and block lengths come with the key handle
// (key_length_of / block_length_of in core/handles.h).
#pragma once

#include <cstdint>

#include "core/handles.h"

namespace skf {

// The token algorithm identifier for a caller's identifier; values without a
// row of the map pass unchanged.
uint32_t map_algorithm_id(uint32_t caller_id);

// Whether the token accepts a (mapped) token algorithm identifier.
bool is_accepted_algorithm(uint32_t token_id);

// Cipher modes by the low bits of a token algorithm identifier.
enum class cipher_mode { ecb, cbc, cfb, ofb, mac, other };
cipher_mode mode_of(uint32_t token_id);

}  // namespace skf
