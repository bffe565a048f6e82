// Public keys between the library's blobs and OpenSSL, shared by the key
// commands (cmd_key.cpp defines them).
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"

namespace skftool {

struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// A container's public key as the library exports it.
struct public_key {
  bool sm2 = false;
  bytes blob;  // ECCPUBLICKEYBLOB (132) or RSAPUBLICKEYBLOB (268)

  uint32_t u32(size_t at) const {
    uint32_t v;
    memcpy(&v, blob.data() + at, 4);
    return v;
  }
  bytes x() const { return bytes(blob.begin() + 36, blob.begin() + 68); }
  bytes y() const { return bytes(blob.begin() + 100, blob.begin() + 132); }
  uint32_t bits() const { return sm2 ? 256 : u32(4); }
  bytes modulus() const {
    size_t w = bits() / 8;
    return bytes(blob.begin() + 8 + static_cast<long>(256 - w), blob.begin() + 264);
  }
  bytes exponent() const { return bytes(blob.begin() + 264, blob.begin() + 268); }
};

// The OpenSSL key of a blob; null when the numbers make none.
pkey_ptr to_openssl(const public_key& k);
// A number of an OpenSSL key, big-endian in `width` bytes.
std::optional<bytes> fixed_param(EVP_PKEY* k, const char* name, size_t width);
// A PEM public key (SubjectPublicKeyInfo, SM2 or RSA of 1024 or 2048 bits)
// in the blob form; nullopt after printing the reason.
std::optional<public_key> from_pem_file(const std::string& path);
// The container's public key; nullopt after printing the reason.
std::optional<public_key> export_key(HCONTAINER c, bool sign);
bytes digest(const EVP_MD* md, const bytes& in);
// e = SM3(Z || M) for an SM2 key and user ID.
bytes sm2_e(const public_key& k, const std::string& id, const bytes& msg);

}  // namespace skftool
