// Owners of the OpenSSL objects that tests make: one unique_ptr type per
// object type, freed with that type's own free function. Every test that
// holds an OpenSSL object uses these, so no path through a test (an early
// return, a failed ASSERT) leaks one.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace ossl {

template <auto free_function>
struct deleter {
  template <typename T>
  void operator()(T* p) const {
    free_function(p);
  }
};
template <typename T, auto free_function>
using owner = std::unique_ptr<T, deleter<free_function>>;

using pkey_ptr = owner<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = owner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using md_ctx_ptr = owner<EVP_MD_CTX, EVP_MD_CTX_free>;
using cipher_ctx_ptr = owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using bn_ptr = owner<BIGNUM, BN_free>;
using secret_bn_ptr = owner<BIGNUM, BN_clear_free>;  // private numbers
using bn_ctx_ptr = owner<BN_CTX, BN_CTX_free>;
using group_ptr = owner<EC_GROUP, EC_GROUP_free>;
using point_ptr = owner<EC_POINT, EC_POINT_free>;
using ecdsa_sig_ptr = owner<ECDSA_SIG, ECDSA_SIG_free>;
using param_bld_ptr = owner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using params_ptr = owner<OSSL_PARAM, OSSL_PARAM_free>;
using bio_ptr = owner<BIO, BIO_free>;
using encoder_ctx_ptr = owner<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

// Memory that OpenSSL allocated for a result (i2d_*, encoders).
inline void free_openssl_memory(unsigned char* p) { OPENSSL_free(p); }
using openssl_bytes_ptr = owner<unsigned char, free_openssl_memory>;

}  // namespace ossl
