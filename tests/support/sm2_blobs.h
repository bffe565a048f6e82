// The library's SM2 structures built from what OpenSSL produces, for the
// tests that carry OpenSSL ciphertexts and key pairs to the token.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "skf/skf.h"
#include "support/openssl_ref.h"

namespace ref {

// An ECCCIPHERBLOB as bytes (164 fixed bytes, then C): the coordinates
// right-aligned in their 64-byte fields, CipherLen in the host's order.
inline bytes ecc_cipher_blob(const sm2_parts& p) {
  bytes b(164 + p.c.size(), 0);
  std::copy(p.x.begin(), p.x.end(), b.begin() + 32);
  std::copy(p.y.begin(), p.y.end(), b.begin() + 96);
  std::copy(p.hash.begin(), p.hash.end(), b.begin() + 128);
  uint32_t n = static_cast<uint32_t>(p.c.size());
  memcpy(b.data() + 160, &n, 4);
  std::copy(p.c.begin(), p.c.end(), b.begin() + 164);
  return b;
}

// The same from OpenSSL's DER ciphertext; empty, after a failed
// expectation, when the DER does not split.
inline bytes ecc_cipher_blob(const bytes& der) {
  auto p = split_sm2_der(der);
  EXPECT_TRUE(p);
  if (!p) return {};
  return ecc_cipher_blob(*p);
}

// An ENVELOPEDKEYBLOB (with 16 ciphertext bytes) carrying the SM2 key pair
// d, (x, y): d enciphered with the SM4-ECB key `session`, which OpenSSL
// encrypts to `wrap` (the container's signature public key). Empty, after a
// failed expectation, when the encryption fails.
inline bytes enveloped_key_blob(EVP_PKEY* wrap, const bytes& session, const bytes& d,
                                const bytes& x, const bytes& y) {
  auto der = pkey_encrypt(wrap, session);
  EXPECT_TRUE(der);
  if (!der) return {};
  bytes cb = ecc_cipher_blob(*der);
  if (cb.empty()) return {};
  bytes env(sizeof(ENVELOPEDKEYBLOB) - 1 + 16, 0);
  auto put32 = [&](size_t at, uint32_t v) { memcpy(env.data() + at, &v, 4); };
  put32(0, 1);
  put32(4, SGD_SM4_ECB);
  put32(8, 256);
  bytes enc_d = sm4_ecb_encrypt(session, d);
  std::copy(enc_d.begin(), enc_d.end(), env.begin() + 12 + 32);
  put32(76, 256);
  std::copy(x.begin(), x.end(), env.begin() + 80 + 32);
  std::copy(y.begin(), y.end(), env.begin() + 144 + 32);
  std::copy(cb.begin(), cb.end(), env.begin() + 208);
  return env;
}

}  // namespace ref
