/*
 * Runs the mbedTLS SHA-1 in a single call and zeroes the output on failure, so no partial digest
 * remains.
 */
#include "crypto/sha1.h"

#include <mbedtls/sha1.h>

#include <cstring>

namespace skf {

bool sha1(const void* data, size_t len, uint8_t out[20]) {
  static const unsigned char empty = 0;
  // A null pointer with length 0 is a valid empty message; the static byte gives the engine a
  // non-null address.
  const unsigned char* in = data != nullptr ? static_cast<const unsigned char*>(data) : &empty;
  if (data == nullptr && len > 0) {
    std::memset(out, 0, sha1_size);
    return false;
  }
  if (mbedtls_sha1_ret(in, len, out) != 0) {
    std::memset(out, 0, sha1_size);
    return false;
  }
  return true;
}

}  // namespace skf
