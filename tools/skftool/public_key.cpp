// Public keys between the header's blobs, PEM files and OpenSSL, and the
// digests the signing commands compute.
#include "public_key.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace skftool {

using ossl::pkey_ptr;



namespace {

// Moves public keys between fixed-width blob fields and OpenSSL's EVP_PKEY, and also hashes
// messages and recodes SM2 ciphertext. A key argument is read into a public_key; going out,
// to_openssl turns that into OpenSSL parameters, from_params builds the key, and to_pem writes it
// as text. A failed build leaves a null pointer, so callers have to test the returned key.
// sm2_cipher_der and sm2_cipher_blob carry the same four fields in opposite directions. No state
// is kept between calls.
pkey_ptr from_params(const char* type, OSSL_PARAM_BLD* bld) {
  ossl::params_ptr params(OSSL_PARAM_BLD_to_param(bld));
  ossl::pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  return pkey_ptr(key);
}

}  // namespace

pkey_ptr to_openssl(const public_key& k) {
  ossl::param_bld_ptr bld(OSSL_PARAM_BLD_new());
  if (k.sm2) {
    // 0x04 marks an uncompressed point, so pub ends up as 1 + 32 + 32 = 65 bytes.
    bytes pub{0x04};
    bytes x = k.x(), y = k.y();
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // The builder keeps a reference to pub's bytes until OSSL_PARAM_BLD_to_param runs inside
    // from_params, so pub has to outlive that call. The same goes for n and x in the RSA case.
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    return from_params("SM2", bld.get());
  }
  bytes m = k.modulus(), e = k.exponent();
  ossl::bn_ptr n(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
  ossl::bn_ptr x(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, x.get());
  return from_params("RSA", bld.get());
}

// The null b makes OpenSSL allocate the number, and owned then frees it. A value too large for
// width makes BN_bn2binpad return -1, hence false; a smaller one gets zeros on the left, so an
// exponent of 65537 in 4 bytes becomes 00 01 00 01.
bool fixed_param(EVP_PKEY* k, const char* name, uint8_t* out, size_t width) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return false;
  ossl::bn_ptr owned(b);
  return BN_bn2binpad(b, out, static_cast<int>(width)) >= 0;
}

bool is_sm2(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  char group[64] = {};
  size_t n = 0;
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n) ==
             1 &&
         strcmp(group, "SM2") == 0;
}

namespace {

// An SM2 public key as x || y in hex (64 bytes, 04 in front allowed).
std::optional<public_key> from_hex(const std::string& hex) {
  auto b = parse_hex(hex);
  if (!b) return std::nullopt;
  // 65 bytes starting with 04 lose that byte and leave 64; with another first byte they stay 65
  // and fail the next test.
  if (b->size() == 2 * sm2_size + 1 && (*b)[0] == 0x04) b->erase(b->begin());
  if (b->size() != 2 * sm2_size) return std::nullopt;
  public_key k;
  k.sm2 = true;
  k.ecc.BitLen = 256;
  // Each 32-byte value goes into the last half of its 64-byte field; the first half stays zero
  // from the ecc{} initializer.
  std::copy(b->begin(), b->begin() + sm2_size, std::end(k.ecc.XCoordinate) - sm2_size);
  std::copy(b->begin() + sm2_size, b->end(), std::end(k.ecc.YCoordinate) - sm2_size);
  return k;
}

}  // namespace

// A PEM public key file (SubjectPublicKeyInfo), or an SM2 key as x || y in
// hex, read into the blob form.
std::optional<public_key> read_public_key(const std::string& arg) {
  FILE* f = fopen(arg.c_str(), "rb");
  if (f == nullptr) {
    // Hex is tried only when the file can't be opened, so a file whose name happens to be valid
    // hex wins.
    if (auto k = from_hex(arg)) return k;
    fail("cannot read " + arg + ": " + strerror(errno) +
         " (give a PEM public key file, or an SM2 key as x and y in hex)");
    return std::nullopt;
  }
  pkey_ptr key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!key) {
    fail(arg + ": not a PEM public key");
    return std::nullopt;
  }
  public_key k;
  if (is_sm2(key.get())) {
    k.sm2 = true;
    k.ecc.BitLen = 256;
    if (!fixed_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, std::end(k.ecc.XCoordinate) - sm2_size, sm2_size) ||
        !fixed_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, std::end(k.ecc.YCoordinate) - sm2_size, sm2_size)) {
      fail(arg + ": unreadable SM2 key");
      return std::nullopt;
    }
    return k;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    int bits = EVP_PKEY_get_bits(key.get());
    // 1024 bits give w = 128, so the modulus fills the last 128 of its 256 bytes, where modulus()
    // finds it from BitLen. The size test must stay first in the condition: 4096 bits would give w
    // = 512 and a start before the array.
    size_t w = static_cast<size_t>(bits / 8);
    if ((bits != 1024 && bits != 2048) ||
        !fixed_param(key.get(), OSSL_PKEY_PARAM_RSA_N, std::end(k.rsa.Modulus) - w, w) ||
        !fixed_param(key.get(), OSSL_PKEY_PARAM_RSA_E, k.rsa.PublicExponent, sizeof k.rsa.PublicExponent)) {
      fail(arg + ": only 1024- and 2048-bit RSA keys with a 4-byte exponent are supported");
      return std::nullopt;
    }
    k.rsa.AlgID = SGD_RSA;
    k.rsa.BitLen = static_cast<ULONG>(bits);
    return k;
  }
  fail(arg + ": neither an SM2 nor an RSA key");
  return std::nullopt;
}

std::optional<std::string> to_pem(const public_key& k) {
  pkey_ptr key = to_openssl(k);
  if (!key) return std::nullopt;
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return std::nullopt;
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // p points into memory the BIO owns and has no terminator, so the text is copied by length
  // before bio is destroyed.
  return std::string(p, static_cast<size_t>(n));
}

// --- Digests ----------------------------------------------------------------------

bytes digest(const EVP_MD* md, const bytes& in) {
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// e = SM3(Z || M), Z from the user ID, the curve and the public key.
bytes sm2_e(const public_key& k, const std::string& id, const bytes& msg) {
  size_t bits = id.size() * 8;
  // The ID length goes in as a two-byte count of bits, high byte first: a 16-byte ID gives 128, so
  // 00 80.
  bytes z{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  z.insert(z.end(), id.begin(), id.end());
  ossl::group_ptr g(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr);
  EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(),
                                  nullptr);
  // The order a, b, gx, gy and the full 32 bytes of each are part of the hash input; dropping a
  // leading zero would change Z. p is fetched with the curve but isn't hashed.
  for (BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    uint8_t buf[sm2_size];
    BN_bn2binpad(v, buf, sm2_size);
    z.insert(z.end(), buf, buf + sm2_size);
  }
  bytes x = k.x(), y = k.y();
  z.insert(z.end(), x.begin(), x.end());
  z.insert(z.end(), y.begin(), y.end());
  bytes zm = digest(EVP_sm3(), z);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return digest(EVP_sm3(), zm);
}

// The token blob as the GM/T 0009 DER form: SEQUENCE { INTEGER x,
// INTEGER y, OCTET STRING hash, OCTET STRING ciphertext }.
std::optional<bytes> sm2_cipher_der(const bytes& blob) {
  if (blob.size() < ecc_cipher_fixed) return std::nullopt;
  const auto* b = reinterpret_cast<const ECCCIPHERBLOB*>(blob.data());
  // The size test above keeps this subtraction from wrapping. CipherLen comes from the blob itself
  // and must not reach past its end; bytes beyond it are ignored.
  if (b->CipherLen > blob.size() - ecc_cipher_fixed) return std::nullopt;
  // Going through a BIGNUM yields a minimal INTEGER: leading zeros go, and DER adds a 00 byte when
  // the top bit is set, so 32 bytes starting with 80 encode as 33.
  auto integer = [](const BYTE* p) {
    ossl::bn_ptr bn(BN_bin2bn(p, sm2_size, nullptr));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_INTEGER* i = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
    if (t == nullptr || i == nullptr) {
      ASN1_TYPE_free(t);
      ASN1_INTEGER_free(i);
      return static_cast<ASN1_TYPE*>(nullptr);
    }
    // ASN1_TYPE_set takes ownership of i, so from here on freeing t frees both.
    ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
    return t;
  };
  auto octets = [](const BYTE* p, size_t n) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    if (t == nullptr || o == nullptr || ASN1_OCTET_STRING_set(o, p, static_cast<int>(n)) != 1) {
      ASN1_TYPE_free(t);
      ASN1_OCTET_STRING_free(o);
      return static_cast<ASN1_TYPE*>(nullptr);
    }
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, o);
    return t;
  };
  ossl::asn1_any_ptr seq(sk_ASN1_TYPE_new_null());
  for (ASN1_TYPE* t : {integer(std::end(b->XCoordinate) - sm2_size),
                       integer(std::end(b->YCoordinate) - sm2_size), octets(b->HASH, sizeof b->HASH),
                       octets(b->Cipher, b->CipherLen)}) {
    if (t == nullptr || !seq || sk_ASN1_TYPE_push(seq.get(), t) <= 0) {
      ASN1_TYPE_free(t);
      return std::nullopt;
    }
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output, which is why it is released with OPENSSL_free
  // after the copy.
  int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  if (n <= 0) return std::nullopt;
  bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The DER form read back into a token blob; nullopt when it is not one.
std::optional<bytes> sm2_cipher_blob(const bytes& der) {
  const unsigned char* p = der.data();
  ossl::asn1_any_ptr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed, so p short of the end means trailing bytes, which are
  // refused.
  if (!seq || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 4) return std::nullopt;
  ASN1_TYPE* t[4];
  for (int i = 0; i < 4; ++i) t[i] = sk_ASN1_TYPE_value(seq.get(), i);
  if (t[0]->type != V_ASN1_INTEGER || t[1]->type != V_ASN1_INTEGER ||
      t[2]->type != V_ASN1_OCTET_STRING || t[3]->type != V_ASN1_OCTET_STRING ||
      ASN1_STRING_length(t[2]->value.octet_string) != 32)
    return std::nullopt;
  const ASN1_STRING* c = t[3]->value.octet_string;
  bytes blob(ecc_cipher_fixed + static_cast<size_t>(ASN1_STRING_length(c)), 0);
  auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
  for (int i = 0; i < 2; ++i) {
    ossl::bn_ptr bn(ASN1_INTEGER_to_BN(t[i]->value.integer, nullptr));
    BYTE* field = i == 0 ? std::end(b->XCoordinate) - sm2_size : std::end(b->YCoordinate) - sm2_size;
    if (!bn || BN_bn2binpad(bn.get(), field, sm2_size) != sm2_size) return std::nullopt;
  }
  memcpy(b->HASH, ASN1_STRING_get0_data(t[2]->value.octet_string), sizeof b->HASH);
  b->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c));
  if (b->CipherLen > 0) memcpy(blob.data() + ecc_cipher_fixed, ASN1_STRING_get0_data(c), b->CipherLen);
  return blob;
}

}  // namespace skftool
