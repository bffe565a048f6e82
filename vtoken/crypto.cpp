/*
 * Wraps OpenSSL's random generator and SHA-256 so that a failure throws crypto_error and no caller
 * has to check a status.
 */
#include "vtoken/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace vtoken {

void random_fill(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so larger requests go in several chunks.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw crypto_error("RAND_bytes failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

bytes random_bytes(size_t n) {
  bytes out(n);
  if (n > 0) random_fill(out.data(), n);
  return out;
}

bytes sha256(const uint8_t* p, size_t n) {
  bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw crypto_error("SHA-256 failed");
  return out;
}

}  // namespace vtoken
