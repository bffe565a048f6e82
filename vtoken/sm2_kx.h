// SM2 key agreement (GB/T 32918.3) on OpenSSL's EC point and big-number
// functions, with the SM3 key-derivation function and the SM2 value Z that
// both the agreement and the digest family use.
//
// Both parties hold a static key pair and a temporary one. The sponsor (A)
// and the responder (B) each compute
//   x̄ = 2^w + (x mod 2^w) with w = 127 for the 256-bit curve,
//   t = (d + x̄(own temporary) · r) mod n,
//   U = t · (P(peer) + x̄(peer temporary) · R(peer)),
// and the key K = KDF(xU || yU || ZA || ZB, klen), where ZA is the
// sponsor's Z and ZB the responder's. Both sides arrive at the same point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vtoken/asym.h"
#include "vtoken/bytes.h"

namespace vtoken::kx {

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... (32-bit big-endian),
// concatenated and cut to `length` bytes.
bytes sm3_kdf(const uint8_t* z, size_t n, size_t length);

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y); nothing when (x, y)
// is not a point of the curve or the ID is longer than ENTL can say.
std::optional<bytes> sm2_z(const uint8_t* x, const uint8_t* y, const uint8_t* id, size_t id_length);

// One side's agreed key of `length` bytes: `own` and `own_temp` are this
// party's static and temporary key pairs, `peer` and `peer_temp` the other
// party's public keys, `z_sponsor` and `z_responder` the two Z values.
// Nothing when a peer key is not a curve point or the shared point is the
// point at infinity.
std::optional<bytes> agreed_key(const asym::sm2_private& own, const asym::sm2_private& own_temp,
                                const asym::sm2_public& peer, const asym::sm2_public& peer_temp,
                                const bytes& z_sponsor, const bytes& z_responder, size_t length);

}  // namespace vtoken::kx
