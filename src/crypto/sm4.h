// SM4 (GB/T 32907-2016) and the padding and MAC rules the PIN and
// remote-unblock code builds on. Pure computation on caller buffers: no state
// survives a call, every function is reentrant, key schedules are wiped
// before returning.
//
// Results: the int-returning functions give one of sm4_status; nothing is
// written to an output (and, for sm4_crypt_ecb, to the buffer) when the
// result is not sm4_ok.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skf {

inline constexpr size_t sm4_key_size = 16;
inline constexpr size_t sm4_block_size = 16;

// Directions of sm4_crypt_ecb: 1 encrypts, any other value decrypts.
inline constexpr int sm4_encrypt = 1;
inline constexpr int sm4_decrypt = 0;

// Largest data sm4_mac4 accepts: padded, it fills at most 10240 bytes.
inline constexpr size_t sm4_mac_max_data = 10224;
// Largest data sm4_encrypt_with_length accepts: the length travels in a
// 16-bit field.
inline constexpr size_t sm4_with_length_max_data = 0xFFFF;

enum sm4_status : int {
  sm4_ok = 0,
  sm4_err_length = 1,    // length is not a whole number of blocks, or block size 0
  sm4_err_capacity = 2,  // the padded data would not fit the buffer's capacity
  sm4_err_too_long = 3,  // data longer than the operation accepts
  sm4_err_argument = 4,  // null pointer where bytes are needed
};

// Transforms len bytes of buf in place, block by block (ECB), under the
// 16-byte key: encrypts when direction is 1, decrypts otherwise.
// len must be a multiple of 16 (0 is accepted and does nothing); any other
// length returns sm4_err_length and leaves buf untouched.
int sm4_crypt_ecb(const uint8_t key[16], uint8_t* buf, size_t len, int direction);

// Padding to a multiple of the block size, in place. buf holds len bytes of
// data and has room for capacity bytes; new_len receives the padded length.
//
// pad_block_partial: aligned data is left as it is; otherwise 0x80 and zeros
// up to the next multiple of block.
// pad_block_full (ISO/IEC 9797-1 method 2): always at least one padding byte,
// so aligned data gains a whole block 80 00 .. 00.
//
// Refusals: block 0 -> sm4_err_length; padded length over capacity (or len
// over capacity) -> sm4_err_capacity; null buf when padding has to be
// written -> sm4_err_argument. Nothing is written then.
int pad_block_partial(uint8_t* buf, size_t len, size_t capacity, size_t block, size_t& new_len);
int pad_block_full(uint8_t* buf, size_t len, size_t capacity, size_t block, size_t& new_len);

// Size of the sm4_encrypt_with_length result for n data bytes:
// ((n + 2) / 16) * 16 + 16.
constexpr size_t sm4_with_length_size(size_t n) { return ((n + 2) / 16) * 16 + 16; }

// SM4-ECB under key of: n as 16-bit little-endian, the n data bytes, 0x80,
// zeros up to sm4_with_length_size(n) bytes. Returns that many bytes.
// Returns an empty vector when n > 0xFFFF, when data is null with n > 0, or
// when the buffer cannot be allocated (a success is never empty).
std::vector<uint8_t> sm4_encrypt_with_length(const uint8_t key[16], const uint8_t* data, size_t n);

enum class sm4_padding { partial, full };

// SM4 CBC-MAC: the data padded by the rule (pad_block_partial or
// pad_block_full with block 16), chained from the 16-byte initial value iv;
// writes the first 4 bytes of the final chaining value to mac.
// n > 10224 -> sm4_err_too_long; null data with n > 0, or null key, iv or mac
// -> sm4_err_argument.
int sm4_mac4(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t n,
             sm4_padding rule, uint8_t mac[4]);

}  // namespace skf
