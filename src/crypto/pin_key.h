// The SM4 key derived from a PIN text: the first 16 bytes of the SHA-1
// digest of the PIN placed in a zero-filled buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace skf {

inline constexpr size_t pin_key_size = 16;
// Longest PIN the verify form takes.
inline constexpr size_t pin_verify_max_length = 32;

enum class pin_key_form {
  // Login ("VerifyPin"): the hash covers max(16, PIN length) bytes, so a PIN
  // of up to 16 characters is hashed as 16 bytes with zero fill and a longer
  // one whole. PINs over 32 characters are refused.
  verify,
  // PIN change, PIN unblock and remote-unblock responses: exactly 16 bytes
  // are hashed; characters beyond the 16th do not enter the key. Any length
  // is accepted.
  fixed16,
};

enum pin_key_status : int {
  pin_key_ok = 0,
  pin_key_too_long = 1,     // verify form with a PIN over 32 characters
  pin_key_hash_failed = 2,  // the digest engine failed
};

// Derives the 16-byte key of pin in the given form into key. On failure key
// is zero-filled. Every internal copy of the PIN is wiped before returning.
int pin_key(std::string_view pin, pin_key_form form, uint8_t key[16]);

}  // namespace skf
