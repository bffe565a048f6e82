// The token's cryptography, through OpenSSL 3.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "vtoken/bytes.h"

namespace vtoken {

struct crypto_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// n bytes from the OpenSSL DRBG; throws crypto_error when it fails.
bytes random_bytes(size_t n);
void random_fill(uint8_t* out, size_t n);

// SHA-256 of the bytes (the store's integrity check).
bytes sha256(const uint8_t* p, size_t n);

}  // namespace vtoken
