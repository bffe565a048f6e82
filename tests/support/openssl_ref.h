// OpenSSL as the independent reference of the key tests: keys built from
// public numbers, standard RSA and SM2 verification (SM2 with the user ID,
// so OpenSSL computes Z and e itself), encryption to a public key and the
// SM2 value Z, SM4 references. Header-only; every test that uses it links
// OpenSSL (and gtest: a failing OpenSSL call is a failed expectation).
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ref {

using bytes = std::vector<uint8_t>;

struct pkey_deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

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
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return pkey_ptr(key);
}

// An SM2 key from 32-byte coordinates (and a private number, when given).
inline pkey_ptr sm2_key(const bytes& x, const bytes& y, const bytes* d = nullptr) {
  bytes pub{0x04};
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* priv = d ? BN_bin2bn(d->data(), static_cast<int>(d->size()), nullptr) : nullptr;
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  return pkey_ptr(key);
}

// A standard PKCS#1 v1.5 RSA signature of a message with a digest.
inline bool rsa_verify_message(EVP_PKEY* key, const EVP_MD* md, const bytes& msg,
                               const bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// DER of an SM2 signature (r, s as 32-byte numbers).
inline bytes sm2_signature_der(const bytes& r, const bytes& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// SM2 verification of a message with a user ID: OpenSSL computes Z and e.
inline bool sm2_verify_message(EVP_PKEY* key, const std::string& id, const bytes& msg,
                               const bytes& r, const bytes& s) {
  bytes der = sm2_signature_der(r, s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// Z of GB/T 32918.2 for a public key and user ID, with the recommended
// curve's parameters; e = SM3(Z || M).
inline bytes sm2_z(const bytes& x, const bytes& y, const std::string& id) {
  bytes in{static_cast<uint8_t>((id.size() * 8) >> 8), static_cast<uint8_t>(id.size() * 8)};
  in.insert(in.end(), id.begin(), id.end());
  for (const char* h : {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"}) {
    bytes v = hex(h);
    in.insert(in.end(), v.begin(), v.end());
  }
  in.insert(in.end(), x.begin(), x.end());
  in.insert(in.end(), y.begin(), y.end());
  return digest(EVP_sm3(), in);
}

inline bytes sm2_e(const bytes& x, const bytes& y, const std::string& id, const bytes& msg) {
  bytes zm = sm2_z(x, y, id);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return digest(EVP_sm3(), zm);
}

// Public-key encryption or private-key decryption with OpenSSL (PKCS#1
// v1.5 for RSA; SM2 in OpenSSL's DER form).
inline std::optional<bytes> pkey_encrypt(EVP_PKEY* key, const bytes& in, bool rsa_pkcs1 = false) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::optional<bytes> out;
  size_t n = 0;
  if (EVP_PKEY_encrypt_init(ctx) == 1 &&
      (!rsa_pkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size()) == 1) {
    bytes b(n);
    if (EVP_PKEY_encrypt(ctx, b.data(), &n, in.data(), in.size()) == 1) {
      b.resize(n);
      out = b;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline std::optional<bytes> pkey_decrypt(EVP_PKEY* key, const bytes& in, bool rsa_pkcs1 = false) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  std::optional<bytes> out;
  size_t n = 0;
  if (EVP_PKEY_decrypt_init(ctx) == 1 &&
      (!rsa_pkcs1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size()) == 1) {
    bytes b(n);
    if (EVP_PKEY_decrypt(ctx, b.data(), &n, in.data(), in.size()) == 1) {
      b.resize(n);
      out = b;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A fresh key pair generated by OpenSSL ("RSA" with bits, or "SM2").
inline pkey_ptr generate(const char* type, int rsa_bits = 0) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) == 1 &&
      (rsa_bits == 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, rsa_bits) == 1))
    EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return pkey_ptr(key);
}

inline bytes bn_param(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* b = nullptr;
  bytes out(width);
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1 ||
      BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0)
    out.clear();
  BN_clear_free(b);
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
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// SM4 in counter mode from a zero counter, the reference of the token's
// position-addressed file processing (the same operation both ways).
inline bytes sm4_ctr(const bytes& key, const bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  bytes out(data.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The SM2 example of GM/T 0003.5: recommended curve, user ID
// 1234567812345678, message "message digest".
namespace gm_example {
inline const char* const d = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
inline const char* const x = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
inline const char* const y = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
inline const char* const z = "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3";
inline const char* const e = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
inline const char* const r = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
inline const char* const s = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";
inline const char* const id = "1234567812345678";
inline const char* const message = "message digest";
}  // namespace gm_example

}  // namespace ref
