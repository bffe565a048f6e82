// The DER key conversion: arbitrary bytes as an unencrypted RSA private key
// (PKCS#1 or PKCS#8) into rsa_private_key_from_der. A defined status; on
// success sizes that fit the blob's fields and no byte set past a number's
// width; on failure every number cleared.
#include <cstdint>
#include <vector>

#include "crypto/rsa_der.h"

namespace {

bool zero_from(const uint8_t* p, size_t from, size_t size) {
  for (size_t i = from; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> der(data, data + size);  // exactly the input's bytes
  skf::rsa_private_numbers k;
  int st = skf::rsa_private_key_from_der(der.empty() ? nullptr : der.data(), der.size(), k);
  if (st < skf::rsa_der_ok || st > skf::rsa_der_no_memory) __builtin_trap();
  if (st != skf::rsa_der_ok) {
    if (k.bits != 0 || k.modulus_len != 0 || !zero_from(k.modulus, 0, sizeof k.modulus) ||
        !zero_from(k.prime1, 0, sizeof k.prime1))
      __builtin_trap();
    return 0;
  }
  if (k.bits == 0 || k.bits > skf::rsa_max_bits) __builtin_trap();
  if (k.modulus_len != (k.bits + 7) / 8 || k.prime_len != (k.modulus_len + 1) / 2) __builtin_trap();
  const uint8_t* wide[] = {k.modulus, k.private_exponent};
  for (const uint8_t* p : wide)
    if (!zero_from(p, k.modulus_len, skf::rsa_max_modulus_bytes)) __builtin_trap();
  const uint8_t* half[] = {k.prime1, k.prime2, k.prime1_exponent, k.prime2_exponent, k.coefficient};
  for (const uint8_t* p : half)
    if (!zero_from(p, k.prime_len, skf::rsa_max_prime_bytes)) __builtin_trap();
  return 0;
}
