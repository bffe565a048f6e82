// Keys the caller holds: RSA private keys imported from DER or PEM files
// (PKCS#1 or PKCS#8) into a container, and the external-key operations that
// run a caller's key in the token's working memory (generation, SM2
// signing and decryption, RSA raw operations, encryption to a public key).
//
// Private keys are read from and written to files only (PEM, written with
// mode 0600); they are never printed.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app_common.h"
#include "key_common.h"

namespace skftool {

namespace {

// Wipes a structure that held private numbers.
template <typename T>
void wipe(T& v) {
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = 0;
}

std::optional<bytes> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fail("cannot read " + path);
    return std::nullopt;
  }
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The DER bytes of a key file: DER as it is, or the body of a PEM block
// ("RSA PRIVATE KEY", PKCS#1, or "PRIVATE KEY", PKCS#8).
std::optional<bytes> der_of_file(const std::string& path) {
  auto raw = read_file(path);
  if (!raw) return std::nullopt;
  static const char begin[] = "-----BEGIN";
  if (raw->size() < sizeof begin - 1 || memcmp(raw->data(), begin, sizeof begin - 1) != 0)
    return raw;
  BIO* bio = BIO_new_mem_buf(raw->data(), static_cast<int>(raw->size()));
  char *pem_name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long n = 0;
  std::optional<bytes> der;
  if (bio && PEM_read_bio(bio, &pem_name, &header, &data, &n) == 1)
    der = bytes(data, data + n);
  else
    fail(path + ": not a PEM file");
  if (data) OPENSSL_cleanse(data, static_cast<size_t>(n));
  OPENSSL_free(pem_name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  OPENSSL_cleanse(raw->data(), raw->size());
  return der;
}

pkey_ptr private_key_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fail("cannot read " + path);
    return nullptr;
  }
  pkey_ptr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!k) fail(path + ": not an unencrypted PEM private key");
  return k;
}

// Writes a private key as PKCS#8 PEM to a new file of mode 0600.
bool write_private_pem(EVP_PKEY* k, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + path), false;
  FILE* f = fdopen(fd, "wb");
  bool ok = f != nullptr && PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f)
    fclose(f);
  else
    ::close(fd);
  if (!ok) fail("cannot write " + path);
  return ok;
}

// --- SM2 and RSA keys between OpenSSL and the blobs -------------------------------

bool sm2_blobs(EVP_PKEY* k, ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
  auto d = fixed_param(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  auto x = fixed_param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32);
  auto y = fixed_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  if (!EVP_PKEY_is_a(k, "SM2") || !d || !x || !y) return fail("not an SM2 private key"), false;
  memset(pub, 0, sizeof *pub);
  memset(pri, 0, sizeof *pri);
  pub->BitLen = pri->BitLen = 256;
  memcpy(pub->XCoordinate + 32, x->data(), 32);
  memcpy(pub->YCoordinate + 32, y->data(), 32);
  memcpy(pri->PrivateKey + 32, d->data(), 32);
  OPENSSL_cleanse(d->data(), d->size());
  return true;
}

bool rsa_blob(EVP_PKEY* k, RSAPRIVATEKEYBLOB* b) {
  int bits = EVP_PKEY_get_bits(k);
  if (!EVP_PKEY_is_a(k, "RSA") || (bits != 1024 && bits != 2048))
    return fail("not an RSA private key of 1024 or 2048 bits"), false;
  memset(b, 0, sizeof *b);
  b->AlgID = SGD_RSA;
  b->BitLen = static_cast<ULONG>(bits);
  size_t w = static_cast<size_t>(bits) / 8, h = w / 2;
  struct field {
    const char* name;
    BYTE* at;
    size_t size, width;
  } fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, b->Modulus, 256, w},
      {OSSL_PKEY_PARAM_RSA_E, b->PublicExponent, 4, 4},
      {OSSL_PKEY_PARAM_RSA_D, b->PrivateExponent, 256, w},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, b->Prime1, 128, h},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, b->Prime2, 128, h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, b->Prime1Exponent, 128, h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, b->Prime2Exponent, 128, h},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b->Coefficient, 128, h},
  };
  for (const field& f : fields) {
    auto v = fixed_param(k, f.name, f.width);
    if (!v) return wipe(*b), fail("unreadable RSA key"), false;
    memcpy(f.at + f.size - f.width, v->data(), f.width);
    OPENSSL_cleanse(v->data(), v->size());
  }
  return true;
}

// An OpenSSL key from numbers (names and big-endian values).
pkey_ptr key_from(const char* type, std::initializer_list<std::pair<const char*, bytes>> numbers,
                  const bytes* sm2_point = nullptr) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  if (sm2_point) {
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, sm2_point->data(),
                                     sm2_point->size());
  }
  for (const auto& [name, v] : numbers) {
    BIGNUM* bn = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
    bns.push_back(bn);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* bn : bns) BN_clear_free(bn);
  return pkey_ptr(key);
}

bytes field_tail(const BYTE* field, size_t size, size_t width) {
  return bytes(field + size - width, field + size);
}

// --- key import-der -------------------------------------------------------------

int run_import_der(context& ctx, args& a) {
  const char* name = "key import-der";
  auto t = take_container_target(a, name);
  if (!t) return exit_usage;
  bool sign = take_flag(a, "--sign");
  take_flag(a, "--exchange");
  option_value pin_opt = take_option(a, "--pin");
  if (pin_opt.missing) return usage_error(name, "--pin needs a value");
  if (a.size() != 1) return usage_error(name, "give the key file (DER or PEM)");
  auto der = der_of_file(a[0]);
  if (!der) return exit_failed;
  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  ULONG conv = VKF_X509Der2RSAPRIVATEKEYBLOB(der->data(), static_cast<ULONG>(der->size()), &blob);
  // Not an RSA key for the blob: an SM2 key goes in as a plain pair.
  pkey_ptr sm2;
  if (conv != 0) {
    const unsigned char* p = der->data();
    sm2.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    if (sm2 && !EVP_PKEY_is_a(sm2.get(), "SM2")) sm2.reset();
  }
  OPENSSL_cleanse(der->data(), der->size());
  if (conv != 0 && !sm2)
    return fail(a[0] + ": neither an RSA key of at most 2048 bits nor an SM2 key");
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  if (sm2 && !sm2_blobs(sm2.get(), &pub, &pri)) return exit_failed;

  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  open_app_container cont;
  ULONG rc = SAR_FAIL;
  const char* function = "SKF_ImportExtECCKeyPair";
  if (pin && cont.open(ctx, t->app, t->container, &*pin)) {
    if (sm2) {
      rc = SKF_ImportExtECCKeyPair(cont.get(), sign ? 1 : 0, &pub, &pri);
    } else if (sign) {
      function = "SKF_ImportExtRSAKeyPair";
      rc = SKF_ImportExtRSAKeyPair(cont.get(), 1, &blob);
    } else {
      // The encryption key pair takes the plain form of SKF_ImportRSAKeyPair.
      function = "SKF_ImportRSAKeyPair";
      rc = SKF_ImportRSAKeyPair(cont.get(), 0, nullptr, 0, reinterpret_cast<BYTE*>(&blob),
                                sizeof blob);
    }
    if (!check(rc, function)) rc = SAR_FAIL;
  }
  wipe(blob);
  wipe(pri);
  if (rc != SAR_OK) return exit_failed;
  printf("imported as the %s key pair\n", sign ? "signature" : "encryption");
  return exit_ok;
}

// --- ext ------------------------------------------------------------------------

int run_ext_gen(context& ctx, args& a) {
  const char* name = "ext gen";
  if (a.empty() || (a[0] != "rsa" && a[0] != "sm2")) return usage_error(name, "give rsa or sm2");
  bool sm2 = a[0] == "sm2";
  a.erase(a.begin());
  option_value bits_opt = take_option(a, "--bits");
  option_value out = take_option(a, "--out");
  if (bits_opt.missing || out.missing || !out.value)
    return usage_error(name, "give the private key's file with --out FILE");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  uint32_t bits = 2048;
  if (bits_opt.value) {
    auto b = parse_number(*bits_opt.value);
    if (sm2 || !b || (*b != 1024 && *b != 2048))
      return usage_error(name, "--bits is 1024 or 2048 (RSA only)");
    bits = *b;
  }
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  pkey_ptr key;
  if (sm2) {
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    if (!check(SKF_GenExtECCKeyPair(h, &pub, &pri), "SKF_GenExtECCKeyPair")) return exit_failed;
    bytes point(65, 0x04);
    memcpy(point.data() + 1, pub.XCoordinate + 32, 32);
    memcpy(point.data() + 33, pub.YCoordinate + 32, 32);
    key = key_from("SM2", {{OSSL_PKEY_PARAM_PRIV_KEY, field_tail(pri.PrivateKey, 64, 32)}}, &point);
    wipe(pri);
  } else {
    RSAPRIVATEKEYBLOB b;
    if (!check(SKF_GenExtRSAKey(h, bits, &b), "SKF_GenExtRSAKey")) return exit_failed;
    size_t w = bits / 8, hw = w / 2;
    key = key_from("RSA", {{OSSL_PKEY_PARAM_RSA_N, field_tail(b.Modulus, 256, w)},
                           {OSSL_PKEY_PARAM_RSA_E, field_tail(b.PublicExponent, 4, 4)},
                           {OSSL_PKEY_PARAM_RSA_D, field_tail(b.PrivateExponent, 256, w)},
                           {OSSL_PKEY_PARAM_RSA_FACTOR1, field_tail(b.Prime1, 128, hw)},
                           {OSSL_PKEY_PARAM_RSA_FACTOR2, field_tail(b.Prime2, 128, hw)},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT1, field_tail(b.Prime1Exponent, 128, hw)},
                           {OSSL_PKEY_PARAM_RSA_EXPONENT2, field_tail(b.Prime2Exponent, 128, hw)},
                           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, field_tail(b.Coefficient, 128, hw)}});
    wipe(b);
  }
  if (!key) return fail("the generated numbers do not make a key");
  if (!write_private_pem(key.get(), *out.value)) return exit_failed;
  if (PEM_write_PUBKEY(stdout, key.get()) != 1) return fail("cannot print the public key");
  return exit_ok;
}

// The data argument and a key-file option of the ext operations.
struct ext_input {
  std::string file;
  bytes data;
};
std::optional<ext_input> take_ext_input(args& a, const char* name, const char* option) {
  option_value f = take_option(a, option);
  if (f.missing || !f.value) {
    usage_error(name, std::string("give the key file with ") + option + " FILE");
    return std::nullopt;
  }
  if (a.size() != 1) {
    usage_error(name, "give the data (hex, @FILE or -)");
    return std::nullopt;
  }
  auto d = read_data(a[0]);
  if (!d) return std::nullopt;
  return ext_input{*f.value, *d};
}

int print_result(const bytes& b, const option_value& out) {
  return write_data(b, out.value.value_or("")) ? exit_ok : exit_failed;
}

int run_ext_sign(context& ctx, args& a) {
  const char* name = "ext sign";
  option_value id = take_option(a, "--id");
  option_value out = take_option(a, "--out");
  bool is_digest = take_flag(a, "--digest");
  if (id.missing || out.missing) return usage_error(name, "an option needs a value");
  auto in = take_ext_input(a, name, "--key");
  if (!in) return exit_usage;
  pkey_ptr k = private_key_file(in->file);
  if (!k) return exit_failed;
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  if (!sm2_blobs(k.get(), &pub, &pri)) return exit_failed;
  public_key pk;
  pk.sm2 = true;
  pk.blob.assign(reinterpret_cast<uint8_t*>(&pub), reinterpret_cast<uint8_t*>(&pub) + sizeof pub);
  bytes e = is_digest ? in->data : sm2_e(pk, id.value.value_or("1234567812345678"), in->data);
  DEVHANDLE h = ctx.device();
  ECCSIGNATUREBLOB sig;
  ULONG rc = h == nullptr ? SAR_FAIL
                          : SKF_ExtECCSign(h, &pri, e.data(), static_cast<ULONG>(e.size()), &sig);
  wipe(pri);
  if (h == nullptr || !check(rc, "SKF_ExtECCSign")) return exit_failed;
  bytes rs(64);
  memcpy(rs.data(), sig.r + 32, 32);
  memcpy(rs.data() + 32, sig.s + 32, 32);
  return print_result(rs, out);
}

int run_ext_decrypt(context& ctx, args& a) {
  const char* name = "ext decrypt";
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  auto in = take_ext_input(a, name, "--key");
  if (!in) return exit_usage;
  if (in->data.size() < 165 || in->data.size() > 164 + 512)
    return fail("the ciphertext is an ECCCIPHERBLOB");
  uint32_t n;
  memcpy(&n, in->data.data() + 160, 4);
  if (n == 0 || in->data.size() != 164 + size_t{n})
    return fail("the ECCCIPHERBLOB's length does not match");
  pkey_ptr k = private_key_file(in->file);
  if (!k) return exit_failed;
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  if (!sm2_blobs(k.get(), &pub, &pri)) return exit_failed;
  DEVHANDLE h = ctx.device();
  bytes plain(n);
  ULONG len = n;
  ULONG rc = h == nullptr
                 ? SAR_FAIL
                 : SKF_ExtECCDecrypt(h, &pri, reinterpret_cast<ECCCIPHERBLOB*>(in->data.data()),
                                     plain.data(), &len);
  wipe(pri);
  if (h == nullptr || !check(rc, "SKF_ExtECCDecrypt")) return exit_failed;
  plain.resize(len);
  return print_result(plain, out);
}

int run_ext_rsa_private(context& ctx, args& a) {
  const char* name = "ext rsa-private";
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  auto in = take_ext_input(a, name, "--key");
  if (!in) return exit_usage;
  pkey_ptr k = private_key_file(in->file);
  RSAPRIVATEKEYBLOB b;
  if (!k || !rsa_blob(k.get(), &b)) return exit_failed;
  DEVHANDLE h = ctx.device();
  bytes result(512);
  ULONG n = static_cast<ULONG>(result.size());
  ULONG rc = h == nullptr ? SAR_FAIL
                          : SKF_ExtRSAPriKeyOperation(h, &b, in->data.data(),
                                                      static_cast<ULONG>(in->data.size()),
                                                      result.data(), &n);
  wipe(b);
  if (h == nullptr || !check(rc, "SKF_ExtRSAPriKeyOperation")) return exit_failed;
  result.resize(n);
  return print_result(result, out);
}

// rsa-public (raw) and encrypt (RSA PKCS#1 v1.5 or SM2) with a PEM public key.
int public_operation(context& ctx, args& a, const char* name, bool raw) {
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  auto in = take_ext_input(a, name, "--pubkey");
  if (!in) return exit_usage;
  auto k = from_pem_file(in->file);
  if (!k) return exit_failed;
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  ULONG len = static_cast<ULONG>(in->data.size());
  if (k->sm2) {
    if (raw) return fail("a raw public-key operation needs an RSA key");
    bytes blob(164 + in->data.size(), 0);
    if (!check(
            SKF_ExtECCEncrypt(h, reinterpret_cast<ECCPUBLICKEYBLOB*>(k->blob.data()),
                              in->data.data(), len, reinterpret_cast<ECCCIPHERBLOB*>(blob.data())),
            "SKF_ExtECCEncrypt"))
      return exit_failed;
    return print_result(blob, out);
  }
  bytes result(512);
  ULONG n = static_cast<ULONG>(result.size());
  auto* pub = reinterpret_cast<RSAPUBLICKEYBLOB*>(k->blob.data());
  ULONG rc = raw ? SKF_ExtRSAPubKeyOperation(h, pub, in->data.data(), len, result.data(), &n)
                 : SKF_ExtRSAEncrypt(h, pub, in->data.data(), len, result.data(), &n);
  if (!check(rc, raw ? "SKF_ExtRSAPubKeyOperation" : "SKF_ExtRSAEncrypt")) return exit_failed;
  result.resize(n);
  return print_result(result, out);
}

int run_ext_rsa_public(context& ctx, args& a) {
  return public_operation(ctx, a, "ext rsa-public", true);
}
int run_ext_encrypt(context& ctx, args& a) {
  return public_operation(ctx, a, "ext encrypt", false);
}

const registrar reg{{
    {"key import-der", "--app NAME --container NAME [--sign|--exchange] [--pin PIN] FILE",
     "import a private key (DER or PEM; RSA PKCS#1 or PKCS#8, or SM2) into a container (default: "
     "the encryption key pair)",
     run_import_der},
    {"ext gen", "rsa|sm2 [--bits 1024|2048] --out FILE",
     "generate a key pair in the token's working memory: private key (PEM) into FILE, public key "
     "printed",
     run_ext_gen},
    {"ext sign", "--key FILE [--id ID] [--digest] [--out FILE] DATA",
     "sign DATA with an SM2 private key (PEM) in working memory; prints r||s", run_ext_sign},
    {"ext decrypt", "--key FILE [--out FILE] CIPHER",
     "decrypt an ECCCIPHERBLOB with an SM2 private key (PEM) in working memory", run_ext_decrypt},
    {"ext rsa-private", "--key FILE [--out FILE] DATA",
     "raw RSA private-key operation with a PEM private key in working memory", run_ext_rsa_private},
    {"ext rsa-public", "--pubkey FILE [--out FILE] DATA",
     "raw RSA public-key operation (128 or 256 bytes) with a PEM public key", run_ext_rsa_public},
    {"ext encrypt", "--pubkey FILE [--out FILE] DATA",
     "encrypt to a PEM public key (RSA PKCS#1 v1.5; SM2 prints the ECCCIPHERBLOB)",
     run_ext_encrypt},
}};

}  // namespace
}  // namespace skftool
