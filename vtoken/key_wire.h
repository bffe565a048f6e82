// The wire forms of keys and ciphertexts that several key families read and
// write (key pairs, session-key export, agreement, external keys, key-pair
// import), and the container lookup they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vtoken/apdu.h"
#include "vtoken/app_model.h"
#include "vtoken/asym.h"
#include "vtoken/bytes.h"

namespace vtoken {
class token;
}

namespace vtoken::wire {

// The container a command names in its first four data bytes (app ID,
// container ID), with the checks every container command makes: 0x6700
// short data, 0x6A88 application not found or not open, 0x6A8B no such
// container, 0x6982 no user logged in (when `needs_login`).
struct target {
  container_record* c = nullptr;
  uint16_t app = 0;
  bool sign = true;  // the key-pair slot, for commands that name one
};
std::optional<target> container_of(token& t, const command& cmd, response& r, bool needs_login);

// A public key the host sends: bit length (big-endian for 1024 and 2048,
// otherwise in the host's order), modulus, 4-byte exponent. `*used` is the
// number of bytes it took.
std::optional<asym::rsa_public> read_rsa_public(const uint8_t* p, size_t n, size_t* used);

// An SM2 public key the host sends (68 bytes): bit length 256 (big-endian),
// x, y; nothing unless it is a curve point.
inline constexpr size_t sm2_public_size = 68;
std::optional<asym::sm2_public> read_sm2_public(const uint8_t* p);

// The token's SM2 cipher layout: 00 00 01 00, 04, C1 x, C1 y, C3, length
// of C2 (4), C2 (at least one byte).
inline constexpr size_t cipher_fixed = 105;
std::optional<asym::sm2_cipher> read_cipher(const uint8_t* p, size_t n);
bytes write_cipher(const asym::sm2_cipher& ct);

// A plain RSAPRIVATEKEYBLOB as the host lays it out (1164 bytes): AlgID and
// BitLen in the host's (little-endian) order, numbers right-aligned in their
// fields with zeros ahead. Nothing unless it is a consistent key of a
// supported size.
inline constexpr size_t rsa_blob_size = 1164;
std::optional<asym::rsa_private> read_rsa_blob(const uint8_t* b);

// The input of an RSA signature: the bytes as given (hash code 0), or a
// digest of the named hash (1 SM3, 2 SHA-1, 3 SHA-256) wrapped in its
// DigestInfo. Answers 0x6A86 for another code, 0x6700 for a digest of the
// wrong length.
std::optional<bytes> signature_input(uint8_t hash_code, const uint8_t* data, size_t n, response& r);

}  // namespace vtoken::wire
