// The key pairs a container keeps: one signature and one exchange
// (encryption) key pair, in container_record::objects under
//   "key.sign"  the signature key pair
//   "key.exch"  the exchange key pair
// in this form (numbers big-endian, fixed width):
//   u8 form version (1), u8 kind (1 RSA, 2 SM2), then
//   RSA: u32 bit length, n (k), e (4), d (k), p, q, dp, dq, qinv (k/2 each),
//        with k = bit length / 8 (1024 or 2048 bits);
//   SM2: d (32), x (32), y (32).
// A container holds key pairs of one kind; its type (1 RSA, 2 SM2) and the
// bit lengths "GetContainerInfo" reports follow the key pairs it holds.
//
// Other families (session-key import and export, agreement) find a
// container's keys here and use them through vtoken/asym.h, e.g.
//   auto k = key_store::load(*container, /*sign=*/false);
//   if (k && k->kind == key_store::kind_sm2) plain = asym::sm2_decrypt(k->sm2, cipher);
#pragma once

#include <cstdint>
#include <optional>

#include "vtoken/app_model.h"
#include "vtoken/asym.h"

namespace vtoken::key_store {

inline constexpr uint8_t kind_rsa = 1;
inline constexpr uint8_t kind_sm2 = 2;

inline constexpr const char* sign_object = "key.sign";
inline constexpr const char* exch_object = "key.exch";

// A key pair as a container keeps it; the private numbers are wiped when it
// goes.
struct stored_key {
  uint8_t kind = 0;
  asym::rsa_private rsa;  // kind_rsa
  asym::sm2_private sm2;  // kind_sm2
  stored_key() = default;
  stored_key(const stored_key&) = default;
  stored_key& operator=(const stored_key&) = default;
  ~stored_key() {
    rsa.wipe();
    sm2.wipe();
  }
  uint32_t bits() const { return kind == kind_rsa ? rsa.bits : 256; }
};

inline const char* slot_name(bool sign) { return sign ? sign_object : exch_object; }

// The stored form of a key pair, and back (empty for anything that is not
// exactly one of the two layouts).
bytes serialise(const stored_key& k);
std::optional<stored_key> parse(const bytes& raw);

// The key pair of a slot (sign: the signature key pair); empty when the slot
// is empty or does not hold a readable key pair.
std::optional<stored_key> load(const container_record& c, bool sign);
// The kind of key pair a slot holds (0: none).
uint8_t kind_in(const container_record& c, bool sign);
// Puts a key pair into a slot and updates the container's type and bit
// lengths: false (nothing changed) when the other slot holds a key pair of
// the other kind.
bool put(container_record& c, bool sign, const stored_key& k);
// Removes a slot's key pair: false when it was empty.
bool remove(container_record& c, bool sign);

}  // namespace vtoken::key_store
