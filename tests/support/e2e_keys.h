// End-to-end helpers of the key families: an application with a logged-in
// user and a container on a connected token, and the GM/T 0016 key blobs
// built from OpenSSL keys (SM2 and RSA), so tests can hand OpenSSL-made
// keys to the library and check what comes back with OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skf/skf.h"
#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/virtual_bus.h"

namespace skf_test {

using ref::bytes;

// An application "E2EAPP" with the user logged in and one container.
struct logged_container {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
};

inline char* text(const char* s) { return const_cast<char*>(s); }

inline logged_container open_logged_container(DEVHANDLE dev, const char* container) {
  logged_container c;
  c.dev = dev;
  EXPECT_EQ(SKF_CreateApplication(dev, text("E2EAPP"), text("admin-pin-1"), 10, text("user-pin-1"),
                                  10, 0xFF, &c.app),
            SAR_OK);
  ULONG retry = 0;
  EXPECT_EQ(SKF_VerifyPIN(c.app, USER_TYPE, text("user-pin-1"), &retry), SAR_OK);
  EXPECT_EQ(SKF_CreateContainer(c.app, text(container), &c.cont), SAR_OK);
  return c;
}

// Connects the token listed at `index`.
inline DEVHANDLE connect_at(size_t index) {
  auto names = enum_names();
  if (names.size() <= index) return nullptr;
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(names[index].c_str()), &h) != SAR_OK) return nullptr;
  return h;
}

// --- SM2 -----------------------------------------------------------------------

struct sm2_numbers {
  bytes d, x, y;
};

inline sm2_numbers numbers_of(EVP_PKEY* k) {
  return {ref::bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, 32),
          ref::bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32),
          ref::bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32)};
}

inline ECCPUBLICKEYBLOB sm2_public_blob(const bytes& x, const bytes& y) {
  ECCPUBLICKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.BitLen = 256;
  memcpy(b.XCoordinate + 32, x.data(), 32);
  memcpy(b.YCoordinate + 32, y.data(), 32);
  return b;
}

inline ECCPRIVATEKEYBLOB sm2_private_blob(const bytes& d) {
  ECCPRIVATEKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.BitLen = 256;
  memcpy(b.PrivateKey + 32, d.data(), 32);
  return b;
}

// The 32-byte coordinates of a blob's 64-byte fields.
inline bytes tail32(const BYTE* field) { return bytes(field + 32, field + 64); }

inline ref::pkey_ptr sm2_key_of(const ECCPUBLICKEYBLOB& b) {
  return ref::sm2_key(tail32(b.XCoordinate), tail32(b.YCoordinate));
}

// An ECCCIPHERBLOB with room for `c_room` ciphertext bytes.
inline bytes cipher_room(size_t c_room) { return bytes(164 + c_room, 0); }

// OpenSSL's DER ciphertext of an ECCCIPHERBLOB held as bytes.
inline bytes der_of_cipher_blob(const bytes& b) {
  uint32_t n;
  memcpy(&n, b.data() + 160, 4);
  ref::sm2_parts p{bytes(b.begin() + 32, b.begin() + 64), bytes(b.begin() + 96, b.begin() + 128),
                   bytes(b.begin() + 128, b.begin() + 160),
                   bytes(b.begin() + 164, b.begin() + 164 + n)};
  return ref::join_sm2_der(p);
}

// --- RSA -----------------------------------------------------------------------

// An RSAPRIVATEKEYBLOB of an OpenSSL key: numbers right-aligned, zeros ahead.
inline RSAPRIVATEKEYBLOB rsa_private_blob(EVP_PKEY* k, uint32_t bits) {
  RSAPRIVATEKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.AlgID = 0x00010000;
  b.BitLen = bits;
  size_t w = bits / 8, h = w / 2;
  auto put = [](BYTE* field, size_t size, const bytes& v) {
    memcpy(field + size - v.size(), v.data(), v.size());
  };
  put(b.Modulus, 256, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_N, w));
  put(b.PublicExponent, 4, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_E, 4));
  put(b.PrivateExponent, 256, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_D, w));
  put(b.Prime1, 128, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR1, h));
  put(b.Prime2, 128, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_FACTOR2, h));
  put(b.Prime1Exponent, 128, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, h));
  put(b.Prime2Exponent, 128, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, h));
  put(b.Coefficient, 128, ref::bn_param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h));
  return b;
}

inline RSAPUBLICKEYBLOB rsa_public_blob(EVP_PKEY* k, uint32_t bits) {
  RSAPUBLICKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.AlgID = 0x00010000;
  b.BitLen = bits;
  bytes n = ref::bn_param(k, OSSL_PKEY_PARAM_RSA_N, bits / 8);
  memcpy(b.Modulus + 256 - n.size(), n.data(), n.size());
  bytes e = ref::bn_param(k, OSSL_PKEY_PARAM_RSA_E, 4);
  memcpy(b.PublicExponent, e.data(), 4);
  return b;
}

inline ref::pkey_ptr rsa_key_of(const RSAPUBLICKEYBLOB& b) {
  size_t w = b.BitLen / 8;
  return ref::rsa_public_key(bytes(b.Modulus + 256 - w, b.Modulus + 256),
                             bytes(b.PublicExponent, b.PublicExponent + 4));
}

// SM4 in ECB or CBC (zero IV unless given) through OpenSSL, with PKCS#7
// padding when asked for.
inline bytes sm4(bool encrypt, const EVP_CIPHER* c, const bytes& key, const bytes& data,
                 bool padded, const bytes& iv = bytes(16, 0)) {
  ossl::cipher_ctx_ptr owner(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* ctx = owner.get();
  bytes out(data.size() + 32);
  int a = 0, b = 0;
  bool ok =
      ctx && EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.data(), encrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
  EXPECT_TRUE(ok);
  out.resize(ok ? static_cast<size_t>(a + b) : 0);
  return out;
}

// Enciphers or deciphers whole blocks through the library with a session
// key in ECB mode; empty on failure.
inline bytes token_crypt(bool encrypt, HANDLE key, const bytes& in) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if ((encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p)) != SAR_OK) return {};
  bytes out(in.size() + 32);
  ULONG n = static_cast<ULONG>(out.size());
  BYTE* data = const_cast<BYTE*>(in.data());
  ULONG len = static_cast<ULONG>(in.size());
  if ((encrypt ? SKF_Encrypt(key, data, len, out.data(), &n)
               : SKF_Decrypt(key, data, len, out.data(), &n)) != SAR_OK)
    return {};
  out.resize(n);
  return out;
}
inline bytes token_encrypt(HANDLE key, const bytes& plain) { return token_crypt(true, key, plain); }
inline bytes token_decrypt(HANDLE key, const bytes& cipher) {
  return token_crypt(false, key, cipher);
}

}  // namespace skf_test
