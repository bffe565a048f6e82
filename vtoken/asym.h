// The token's asymmetric cryptography (OpenSSL 3): RSA key pairs and their
// PKCS#1 v1.5 and raw operations, SM2 key pairs, signatures of a given
// digest, and SM2 encryption with the ciphertext in the token's layout
// (C1 = x, y; C3 = hash; C2 = ciphertext).
//
// Keys travel as fixed-width big-endian numbers, right-aligned, which is
// also how the key family keeps them. Inputs that do not make a valid key,
// signature or ciphertext give an empty optional or false; a failure of
// OpenSSL itself throws crypto_error. Buffers that held private numbers are
// wiped before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vtoken/bytes.h"
#include "vtoken/crypto.h"

namespace vtoken::asym {

// --- RSA ---------------------------------------------------------------------

// Bit lengths the token supports.
inline bool rsa_bits_supported(uint32_t bits) { return bits == 1024 || bits == 2048; }

struct rsa_public {
  bytes n;  // bits/8 bytes
  bytes e;  // 4 bytes
};

// A private key with its CRT values: n, d bits/8 bytes; p, q, dp, dq, qinv
// bits/16 bytes each; e 4 bytes.
struct rsa_private {
  uint32_t bits = 0;
  bytes n, e, d, p, q, dp, dq, qinv;
  rsa_public pub() const { return {n, e}; }
  void wipe();
};

// A new key pair with exponent 65537.
rsa_private rsa_generate(uint32_t bits);
// Whether the numbers form a consistent key of a supported size (the import
// check): n = p*q, the exponents and coefficient agree.
bool rsa_valid(const rsa_private& k);

// PKCS#1 v1.5 signature (block type 1) of the bytes as given: a hash or a
// DigestInfo, at most bits/8 - 11 bytes. Empty when the input is too long.
std::optional<bytes> rsa_sign(const rsa_private& k, const uint8_t* data, size_t n);
// Whether `sig` is a PKCS#1 v1.5 type 1 signature of exactly these bytes.
bool rsa_verify(const rsa_public& k, const uint8_t* data, size_t n, const uint8_t* sig,
                size_t sig_len);

// Raw modular exponentiation of a bits/8-byte input below the modulus.
std::optional<bytes> rsa_raw_public(const rsa_public& k, const uint8_t* in, size_t n);
std::optional<bytes> rsa_raw_private(const rsa_private& k, const uint8_t* in, size_t n);

// PKCS#1 v1.5 encryption (block type 2) and its decryption.
std::optional<bytes> rsa_encrypt(const rsa_public& k, const uint8_t* in, size_t n);
std::optional<bytes> rsa_decrypt(const rsa_private& k, const uint8_t* in, size_t n);

// The DigestInfo prefix of a hash (1 SM3, 2 SHA-1, 3 SHA-256) and the
// digest length; empty for other codes.
bytes digest_info_prefix(uint8_t hash_code);
size_t digest_length(uint8_t hash_code);

// --- SM2 ---------------------------------------------------------------------

inline constexpr size_t sm2_bytes = 32;

struct sm2_public {
  bytes x, y;  // 32 bytes each
};

struct sm2_private {
  bytes d;  // 32 bytes
  bytes x, y;
  sm2_public pub() const { return {x, y}; }
  void wipe();
};

sm2_private sm2_generate();
// The key pair of a private number: empty unless 0 < d < n - 1.
std::optional<sm2_private> sm2_from_private(const uint8_t* d);
// Whether (x, y) is a point of the curve (and not the point at infinity).
bool sm2_valid_public(const sm2_public& k);

struct sm2_signature {
  bytes r, s;  // 32 bytes each
};

// Signs the 32-byte digest as given (no Z, no hashing).
sm2_signature sm2_sign_digest(const sm2_private& k, const uint8_t* digest);
bool sm2_verify_digest(const sm2_public& k, const uint8_t* digest, const sm2_signature& sig);

struct sm2_cipher {
  bytes x, y;  // C1, 32 bytes each
  bytes hash;  // C3, 32 bytes
  bytes c;     // C2, as long as the plaintext
};

// Encryption of at least one byte (SM3 as the hash).
std::optional<sm2_cipher> sm2_encrypt(const sm2_public& k, const uint8_t* plain, size_t n);
// Empty when C1 is not a curve point or the hash does not match.
std::optional<bytes> sm2_decrypt(const sm2_private& k, const sm2_cipher& c);

// The DER form OpenSSL uses, SEQUENCE { INTEGER x, INTEGER y, OCTET STRING
// hash, OCTET STRING ciphertext }, and back (strict: exactly one SEQUENCE of
// those four, x and y of at most 32 bytes, a 32-byte hash).
bytes sm2_cipher_to_der(const sm2_cipher& c);
std::optional<sm2_cipher> sm2_cipher_from_der(const uint8_t* der, size_t n);

}  // namespace vtoken::asym
