// Session-key helpers other families use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skf {

// The name of the token's reserved application and of its reserved
// container, which hold device-level and file keys: the eight bytes
// D8 E4 E3 B5 A8 A9 B2 D8.
const std::string& reserved_object_name();

// The token's SM2 cipher encoding of an ECCCIPHERBLOB (X, Y, HASH, then
// CipherLen ciphertext bytes from offset 164): 105 + cipher_len bytes. The
// caller has checked that the blob holds cipher_len ciphertext bytes.
void ecc_cipher_to_token(const uint8_t* blob, uint32_t cipher_len, std::vector<uint8_t>* out);

}  // namespace skf
