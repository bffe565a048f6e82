// Owners of skftool's OpenSSL objects: each kind is freed by its own free
// function when its pointer goes.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace skftool::ossl {

// Turns an OpenSSL free function into a unique_ptr deleter type, so the owner aliases differ only
// in the object type and the function they name. Because Free is a template argument, the deleter
// holds no data, and an owner can be built from the raw pointer alone.
template <auto Free>
struct deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<&EVP_PKEY_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, deleter<&EVP_PKEY_CTX_free>>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, deleter<&EVP_CIPHER_CTX_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter<&BIO_free_all>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter<&BN_clear_free>>;
using group_ptr = std::unique_ptr<EC_GROUP, deleter<&EC_GROUP_free>>;
using param_bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, deleter<&OSSL_PARAM_BLD_free>>;
using params_ptr = std::unique_ptr<OSSL_PARAM, deleter<&OSSL_PARAM_free>>;
using ecdsa_sig_ptr = std::unique_ptr<ECDSA_SIG, deleter<&ECDSA_SIG_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<&X509_free>>;
// pop_free releases each ASN1_TYPE element and then the stack itself, so an element that has been
// pushed must not be freed separately.
inline void free_asn1_sequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using asn1_any_ptr = std::unique_ptr<ASN1_SEQUENCE_ANY, deleter<&free_asn1_sequence>>;

}  // namespace skftool::ossl
