// Public keys between the header's blobs (RSAPUBLICKEYBLOB,
// ECCPUBLICKEYBLOB), PEM files and OpenSSL; SM2's e = SM3(Z || M).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "commands.h"
#include "ossl.h"

namespace skftool {

// SM2 values (coordinates, r, s) sit at the end of their 64-byte fields,
// as the RSA modulus does in its 256 bytes: big-endian, left-padded.
constexpr size_t sm2_size = 32;

// A public key in the header's blob form.
struct public_key {
  bool sm2 = false;
  ECCPUBLICKEYBLOB ecc{};
  RSAPUBLICKEYBLOB rsa{};

  bytes x() const {
    return bytes(std::end(ecc.XCoordinate) - sm2_size, std::end(ecc.XCoordinate));
  }
  bytes y() const {
    return bytes(std::end(ecc.YCoordinate) - sm2_size, std::end(ecc.YCoordinate));
  }
  uint32_t bits() const { return sm2 ? ecc.BitLen : rsa.BitLen; }
  bytes modulus() const {
    size_t w = std::min<size_t>(rsa.BitLen / 8, sizeof rsa.Modulus);
    return bytes(std::end(rsa.Modulus) - w, std::end(rsa.Modulus));
  }
  bytes exponent() const { return bytes(std::begin(rsa.PublicExponent), std::end(rsa.PublicExponent)); }
};

// A PEM public key file (SubjectPublicKeyInfo, SM2 or RSA), or an SM2 key as
// x || y in hex; nullopt after printing the reason.
std::optional<public_key> read_public_key(const std::string& arg);
// The key as a PEM SubjectPublicKeyInfo; nullopt when OpenSSL refuses it.
std::optional<std::string> to_pem(const public_key& k);
ossl::pkey_ptr to_openssl(const public_key& k);
// A big-number parameter of a key, right-aligned in `width` bytes.
bool fixed_param(EVP_PKEY* k, const char* name, uint8_t* out, size_t width);
// An SM2 key (type SM2, or EC on the SM2 curve).
bool is_sm2(EVP_PKEY* key);
// The digest of `in` with `md`.
bytes digest(const EVP_MD* md, const bytes& in);
// e = SM3(Z || M), Z from the user ID, the curve and the public key.
bytes sm2_e(const public_key& k, const std::string& id, const bytes& msg);

// An ECCCIPHERBLOB as bytes: the fixed part, then CipherLen bytes.
constexpr size_t ecc_cipher_fixed = offsetof(ECCCIPHERBLOB, Cipher);
// Such bytes in the GM/T 0009 DER form (SEQUENCE { INTEGER x, INTEGER y,
// OCTET STRING hash, OCTET STRING ciphertext }), as OpenSSL writes SM2
// ciphertext; nullopt when it cannot be encoded.
std::optional<bytes> sm2_cipher_der(const bytes& blob);
// The DER form read back into the blob bytes; nullopt when it is not one.
std::optional<bytes> sm2_cipher_blob(const bytes& der);

}  // namespace skftool
