// The size and length rules of the cipher streams, shared with the MAC
// family and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "skf/skf.h"

namespace skf {

// Ciphertext size of n bytes with block size b: whole blocks, one more when
// padded data already fills whole blocks (so 0 bytes padded give b).
uint64_t encrypted_size(uint64_t n, size_t b, bool padded);
// n cut down to whole blocks.
uint64_t whole_block_size(uint64_t n, size_t b);
// Without padding, ECB and CBC take whole blocks only.
bool encrypt_length_ok(uint32_t alg_id, int32_t padding, uint64_t n, size_t b);
// Ciphertext comes in whole blocks, except what a stream mode (CFB, OFB)
// produced without padding.
bool decrypt_length_ok(uint32_t alg_id, int32_t padding, uint64_t n, size_t b);
// The chaining modes of SM1, SSF33 and SM4 need an IV of one block.
bool iv_rule_ok(uint32_t alg_id, uint32_t iv_length, size_t b);
// The length of a well-formed padding (n bytes of value n, 1 <= n <= b) at
// the end of whole blocks; false when there is none.
bool pkcs7_padding_length(const uint8_t* p, size_t length, size_t b, size_t* n);

}  // namespace skf
