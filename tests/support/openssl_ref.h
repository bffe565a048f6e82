// OpenSSL as the independent reference of the key tests: keys built from
// public numbers, standard RSA and SM2 verification (SM2 with the user ID,
// so OpenSSL computes Z and e itself), encryption to a public key, the SM2
// digest e (Z itself and the published example are in sm2_reference.h), SM4
// references. Header-only; every test that uses it links
// OpenSSL (and gtest: a failing OpenSSL call is a failed expectation).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"
#include "support/sm2_reference.h"

namespace ref {

using bytes = std::vector<uint8_t>;

using ossl::pkey_ptr;

// What `write` puts into a memory BIO (a PEM writer, say), as text.
template <class Write>
std::string written_text(Write write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(b);
  return out;
}

inline bytes hex(const std::string& s) {
  bytes v;
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  for (size_t i = 0; i + 1 < t.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(t.substr(i, 2), nullptr, 16)));
  return v;
}

inline bytes digest(const EVP_MD* md, const bytes& in) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

inline pkey_ptr rsa_public_key(const bytes& n, const bytes& e) {
  ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
  ossl::bn_ptr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  ossl::bn_ptr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  return pkey_ptr(key);
}

// An SM2 key from 32-byte coordinates (and a private number, when given).
inline pkey_ptr sm2_key(const bytes& x, const bytes& y, const bytes* d = nullptr) {
  bytes pub{0x04};
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  ossl::secret_bn_ptr priv(d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr);
  if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
  return pkey_ptr(key);
}

// A standard PKCS#1 v1.5 RSA signature of a message with a digest.
inline bool rsa_verify_message(EVP_PKEY* key, const EVP_MD* md, const bytes& msg,
                               const bytes& sig) {
  ossl::md_ctx_ptr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// DER of an SM2 signature (r, s as 32-byte numbers).
inline bytes sm2_signature_der(const bytes& r, const bytes& s) {
  ossl::ecdsa_sig_ptr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  ossl::openssl_bytes_ptr hold(der);
  return bytes(der, der + (n > 0 ? n : 0));
}

// SM2 verification of a message with a user ID: OpenSSL computes Z and e.
inline bool sm2_verify_message(EVP_PKEY* key, const std::string& id, const bytes& msg,
                               const bytes& r, const bytes& s) {
  bytes der = sm2_signature_der(r, s);
  ossl::md_ctx_ptr md(EVP_MD_CTX_new());
  ossl::pkey_ctx_ptr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// e = SM3(Z || M), with Z of the public key and user ID from sm2_reference.h.
inline bytes sm2_e(const bytes& x, const bytes& y, const std::string& id, const bytes& msg) {
  bytes zm = sm2_ref::z_of(x, y, id);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return digest(EVP_sm3(), zm);
}

// Public-key encryption or private-key decryption with OpenSSL (PKCS#1
// v1.5 for RSA; SM2 in OpenSSL's DER form).
inline std::optional<bytes> pkey_encrypt(EVP_PKEY* key, const bytes& in, bool rsa_pkcs1 = false) {
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::optional<bytes> out;
  size_t n = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
      (!rsa_pkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) == 1) {
    bytes b(n);
    if (EVP_PKEY_encrypt(ctx.get(), b.data(), &n, in.data(), in.size()) == 1) {
      b.resize(n);
      out = b;
    }
  }
  return out;
}

inline std::optional<bytes> pkey_decrypt(EVP_PKEY* key, const bytes& in, bool rsa_pkcs1 = false) {
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::optional<bytes> out;
  size_t n = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      (!rsa_pkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) == 1) {
    bytes b(n);
    if (EVP_PKEY_decrypt(ctx.get(), b.data(), &n, in.data(), in.size()) == 1) {
      b.resize(n);
      out = b;
    }
  }
  return out;
}

// A fresh key pair generated by OpenSSL ("RSA" with bits, or "SM2").
inline pkey_ptr generate(const char* type, int rsa_bits = 0) {
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      (rsa_bits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits) == 1))
    EVP_PKEY_generate(ctx.get(), &key);
  return pkey_ptr(key);
}

inline bytes bn_param(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* raw = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, name, &raw) == 1;
  ossl::secret_bn_ptr b(raw);
  bytes out(width);
  if (!got || BN_bn2binpad(b.get(), out.data(), static_cast<int>(width)) < 0) out.clear();
  return out;
}

// SM2 ciphertext DER (SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash,
// OCTET STRING c }) split into 32-byte x, y, the hash and c, written here
// independently of the token's converter.
struct sm2_parts {
  bytes x, y, hash, c;
};

inline std::optional<sm2_parts> split_sm2_der(const bytes& der) {
  size_t at = 0;
  auto read = [&](uint8_t tag, bytes* v) {
    if (at + 2 > der.size() || der[at] != tag) return false;
    size_t len = der[at + 1];
    at += 2;
    if (len & 0x80) {
      size_t k = len & 0x7F;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | der[at++];
    }
    if (at + len > der.size()) return false;
    if (v)
      v->assign(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + len));
    if (tag != 0x30) at += len;
    return true;
  };
  sm2_parts p;
  if (!read(0x30, nullptr) || !read(0x02, &p.x) || !read(0x02, &p.y) || !read(0x04, &p.hash) ||
      !read(0x04, &p.c))
    return std::nullopt;
  for (bytes* v : {&p.x, &p.y}) {
    while (v->size() > 32 && (*v)[0] == 0) v->erase(v->begin());
    if (v->size() > 32) return std::nullopt;
    v->insert(v->begin(), 32 - v->size(), 0);
  }
  return p;
}

inline bytes join_sm2_der(const sm2_parts& p) {
  auto tlv = [](uint8_t tag, const bytes& v) {
    bytes out{tag};
    if (v.size() < 0x80) {
      out.push_back(static_cast<uint8_t>(v.size()));
    } else if (v.size() < 0x100) {
      out.push_back(0x81);
      out.push_back(static_cast<uint8_t>(v.size()));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<uint8_t>(v.size() >> 8));
      out.push_back(static_cast<uint8_t>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto integer = [](bytes v) {
    while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
  };
  bytes body = tlv(0x02, integer(p.x));
  for (const bytes& b : {tlv(0x02, integer(p.y)), tlv(0x04, p.hash), tlv(0x04, p.c)})
    body.insert(body.end(), b.begin(), b.end());
  return tlv(0x30, body);
}

// SM4-ECB without padding, for building enveloped keys.
inline bytes sm4_ecb_encrypt(const bytes& key, const bytes& data) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// SM4 in counter mode from a zero counter, the reference of the token's
// position-addressed file processing (the same operation both ways).
inline bytes sm4_ctr(const bytes& key, const bytes& data) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  uint8_t iv[16] = {};
  bytes out(data.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ctr(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace ref
