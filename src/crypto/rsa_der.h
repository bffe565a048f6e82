// Parsing of an unencrypted DER RSA private key (PKCS#1 RSAPrivateKey or
// PKCS#8 PrivateKeyInfo) into fixed-width big-endian numbers, ready to be
// placed right-aligned into the fields of an RSA private-key blob.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf {

// Field sizes of the private-key blob: the largest key it holds is 2048 bits.
inline constexpr size_t rsa_max_modulus_bytes = 256;
inline constexpr size_t rsa_max_prime_bytes = 128;
inline constexpr size_t rsa_max_bits = 2048;

// The numbers of one key. Each number occupies the first bytes of its array,
// big-endian, zero-padded on the left to exactly its width:
//   modulus, private_exponent                       modulus_len bytes
//   public_exponent                                 4 bytes
//   prime1, prime2, prime1_exponent, prime2_exponent, coefficient
//                                                   prime_len bytes
// Bytes past the width are zero. The destructor wipes everything.
struct rsa_private_numbers {
  uint32_t bits = 0;        // size of the modulus in bits
  size_t modulus_len = 0;   // (bits + 7) / 8
  size_t prime_len = 0;     // (modulus_len + 1) / 2
  uint8_t modulus[rsa_max_modulus_bytes] = {};
  uint8_t public_exponent[4] = {};
  uint8_t private_exponent[rsa_max_modulus_bytes] = {};
  uint8_t prime1[rsa_max_prime_bytes] = {};           // p
  uint8_t prime2[rsa_max_prime_bytes] = {};           // q
  uint8_t prime1_exponent[rsa_max_prime_bytes] = {};  // d mod (p - 1)
  uint8_t prime2_exponent[rsa_max_prime_bytes] = {};  // d mod (q - 1)
  uint8_t coefficient[rsa_max_prime_bytes] = {};      // q^-1 mod p

  rsa_private_numbers() = default;
  rsa_private_numbers(const rsa_private_numbers&) = delete;
  rsa_private_numbers& operator=(const rsa_private_numbers&) = delete;
  ~rsa_private_numbers() { clear(); }
  // Wipes every number and resets the sizes.
  void clear() noexcept;
};

enum rsa_der_status : int {
  rsa_der_ok = 0,
  rsa_der_unparsable = 1,   // not an unencrypted private key the parser reads
  rsa_der_not_rsa = 2,      // a valid private key of another type (EC, ...)
  rsa_der_too_large = 3,    // modulus over 2048 bits
  rsa_der_bad_number = 4,   // a number wider than its field (public exponent
                            // over 32 bits, a prime or CRT value over half
                            // the modulus width)
  rsa_der_no_memory = 5,    // the parser could not allocate
};

// Parses len bytes at der. On success fills out and returns rsa_der_ok; on
// any failure out is cleared (all zero) and the status says why.
int rsa_private_key_from_der(const uint8_t* der, size_t len, rsa_private_numbers& out);

}  // namespace skf
