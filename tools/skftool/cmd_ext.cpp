// Keys the caller holds: RSA private keys imported from DER or PEM files
// (PKCS#1 or PKCS#8) into a container, and the external-key operations that
// run a caller's key in the token's working memory (generation, SM2
// signing and decryption, RSA raw operations, encryption to a public key).
//
// Private keys are read from and written to files only (PEM, written with
// mode 0600); they are never printed.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app_common.h"
#include "os.h"
#include "public_key.h"

namespace skftool {

namespace {

// Wipes a structure that held private numbers.
template <typename T>
void wipe(T& v) {
  // Writing through a volatile pointer makes each zero store an observable access, so the compiler
  // keeps the loop although v is not read afterwards; a plain memset before the end of a lifetime
  // may be dropped. T has to be a plain structure, since the loop overwrites its raw bytes.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) p[i] = 0;
}

// The DER bytes of a key file: DER as it is, or the body of a PEM block
// ("RSA PRIVATE KEY", PKCS#1, or "PRIVATE KEY", PKCS#8).
std::optional<bytes> der_of_file(const std::string& path) {
  // On the DER path this buffer itself is returned, so wiping it falls to the caller, as
  // run_import_der does. On the PEM path it is wiped here, whether or not decoding worked.
  auto raw = read_file(path);
  if (!raw) return std::nullopt;
  static const char begin[] = "-----BEGIN";
  // The terminating zero is left out, so 10 characters are compared, not 11. The size test comes
  // first and keeps memcmp inside a shorter or empty file, which is then handed on as DER.
  if (raw->size() < sizeof begin - 1 || memcmp(raw->data(), begin, sizeof begin - 1) != 0)
    return raw;
  // The BIO refers to raw's bytes without copying them, so raw must stay alive and unwiped until
  // the BIO is finished with. The block's name is read but not compared with anything: whoever
  // parses the DER decides whether the key type suits.
  BIO* bio = BIO_new_mem_buf(raw->data(), static_cast<int>(raw->size()));
  char *pem_name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long n = 0;
  std::optional<bytes> der;
  if (bio && PEM_read_bio(bio, &pem_name, &header, &data, &n) == 1)
    der = bytes(data, data + n);
  else
    fail(path + ": not a PEM file");
  // The wipe comes before OPENSSL_free because freed heap memory can keep its contents. After a
  // failed read data is still null, hence the test; OPENSSL_free itself accepts null.
  if (data) OPENSSL_cleanse(data, static_cast<size_t>(n));
  OPENSSL_free(pem_name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  OPENSSL_cleanse(raw->data(), raw->size());
  return der;
}

// Loads the key for the ext commands that use a private key. It takes PEM only, while der_of_file
// also passes DER through. A null result means the reason has been printed, so callers just return
// exit_failed. The key type is not looked at here; sm2_blobs and rsa_blob do that.
ossl::pkey_ptr private_key_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fail("cannot read " + path);
    return nullptr;
  }
  ossl::pkey_ptr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!k) fail(path + ": not an unencrypted PEM private key");
  return k;
}

// Writes a private key as PKCS#8 PEM to a new file only the user can read
// (mode 0600).
bool write_private_pem(EVP_PKEY* k, const std::string& path) {
  // The null cipher given to PEM_write_PrivateKey below produces PEM without a passphrase, so
  // access to the key rests on the mode the file is created with.
  FILE* f = os::create_private_file(path);
  if (f == nullptr) return fail("cannot write " + path), false;
  bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands to the left of && so that it runs even after a failed write. It also flushes
  // buffered bytes, so a full disk may show up only here.
  ok = fclose(f) == 0 && ok;
  if (!ok) fail("cannot write " + path);
  return ok;
}

// --- SM2 and RSA keys between OpenSSL and the blobs -------------------------------

bool sm2_blobs(EVP_PKEY* k, ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
  // Fills both blobs from an OpenSSL key. The number fields are 64 bytes wide and hold a 256-bit
  // value right-aligned: the value goes to offset 32, and the first 32 bytes keep the zeros set
  // here. After a false result neither blob is usable.
  memset(pub, 0, sizeof *pub);
  memset(pri, 0, sizeof *pri);
  pub->BitLen = pri->BitLen = 256;
  // is_sm2 is tested first, so a key of another type is turned away before its parameters are
  // asked for.
  if (!is_sm2(k) || !fixed_param(k, OSSL_PKEY_PARAM_PRIV_KEY, pri->PrivateKey + 32, 32) ||
      !fixed_param(k, OSSL_PKEY_PARAM_EC_PUB_X, pub->XCoordinate + 32, 32) ||
      !fixed_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, pub->YCoordinate + 32, 32)) {
    // The private number is fetched before the coordinates, so it may already be in the blob when
    // a later step fails.
    wipe(*pri);
    return fail("not an SM2 private key"), false;
  }
  return true;
}

// Fills the blob from an OpenSSL RSA key, for run_ext_rsa_private. When the type or size is
// refused b is left untouched, possibly uninitialised, so callers must not read it after a false
// result.
bool rsa_blob(EVP_PKEY* k, RSAPRIVATEKEYBLOB* b) {
  int bits = EVP_PKEY_get_bits(k);
  if (!EVP_PKEY_is_a(k, "RSA") || (bits != 1024 && bits != 2048))
    return fail("not an RSA private key of 1024 or 2048 bits"), false;
  memset(b, 0, sizeof *b);
  b->AlgID = SGD_RSA;
  b->BitLen = static_cast<ULONG>(bits);
  // Widths in bytes of a full-size number and of a half-size one. A 1024-bit key gives w = 128 and
  // h = 64: the modulus fills bytes 128 to 255 of its 256-byte field, and each prime fills bytes
  // 64 to 127 of its 128-byte field.
  size_t w = static_cast<size_t>(bits) / 8, h = w / 2;
  // Each row gives the OpenSSL parameter, the start and size of the blob field, and the width of
  // the number within it. The width must not exceed the size, or the start computed in the loop
  // would fall before the field.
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
  // Numbers are big-endian and end at the last byte of their field. The exponent 65537 in its
  // 4-byte field becomes 00 01 00 01. The first number that cannot be fetched ends the loop, and
  // the wipe removes those already copied.
  for (const field& f : fields)
    if (!fixed_param(k, f.name, f.at + f.size - f.width, f.width))
      return wipe(*b), fail("unreadable RSA key"), false;
  return true;
}

// An OpenSSL key from numbers (names and big-endian values).
ossl::pkey_ptr key_from(const char* type,
                        std::initializer_list<std::pair<const char*, bytes>> numbers,
                        const bytes* sm2_point = nullptr) {
  // Builds a key from raw numbers; run_ext_gen uses it to turn the token's blobs into something
  // OpenSSL can write as PEM. An SM2 key needs the curve name and the encoded public point besides
  // its private number, so passing sm2_point selects that form. The result is null when OpenSSL
  // refuses the numbers.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  if (sm2_point) {
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, sm2_point->data(),
                                     sm2_point->size());
  }
  // The builder keeps only pointers to the BIGNUMs until OSSL_PARAM_BLD_to_param copies their
  // values. They are therefore collected in bns and freed at the end, not inside this loop.
  for (const auto& [name, v] : numbers) {
    BIGNUM* bn = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
    bns.push_back(bn);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  // Stays null unless EVP_PKEY_fromdata succeeds, so the steps above need no error exits of their
  // own and the cleanup below runs on each path.
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // BN_clear_free zeroes the value before releasing it, as most of these numbers are private.
  for (BIGNUM* bn : bns) BN_clear_free(bn);
  return ossl::pkey_ptr(key);
}

// The reverse of the right alignment used in the blobs: it returns the last width bytes of a
// field. For a 1024-bit modulus, field_tail(b.Modulus, 256, 128) gives bytes 128 to 255. width
// must not be larger than size.
bytes field_tail(const BYTE* field, size_t size, size_t width) {
  return bytes(field + size - width, field + size);
}

// --- key import-der -------------------------------------------------------------

struct ext_options {
  // One structure serves all the commands registered in add, and each run function reads just the
  // fields its command offers. The id set here is the signer ID that run_ext_sign uses when --id
  // is not given.
  std::string app, container, file, key, pubkey, out, id = "1234567812345678", data, algorithm;
  bool exchange = false, is_digest = false;
  uint32_t bits = 2048;
  pin_source pin;
};

// Imports in two stages: the file is first turned into an RSA or SM2 blob, and only then is the
// PIN asked for and the container opened. A file that cannot be parsed thus costs no login.
int run_import_der(context& ctx, ext_options& o) {
  const bool sign = !o.exchange;
  auto der = der_of_file(o.file);
  if (!der) return exit_failed;
  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  // Zero means the library accepted the DER as an RSA key. Any other code leads to the SM2 attempt
  // below, so conv also records which kind of key is held.
  ULONG conv = VKF_X509Der2RSAPRIVATEKEYBLOB(der->data(), static_cast<ULONG>(der->size()), &blob);
  // Not an RSA key for the blob: an SM2 key goes in as a plain pair.
  ossl::pkey_ptr sm2;
  if (conv != 0) {
    // d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it gets a copy
    // instead of the vector's own pointer.
    const unsigned char* p = der->data();
    sm2.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    if (sm2 && !is_sm2(sm2.get())) sm2.reset();
  }
  // Both parsers are done with the DER at this point. Wiping it before the error exits below
  // covers success and failure alike.
  OPENSSL_cleanse(der->data(), der->size());
  if (conv != 0 && !sm2)
    return fail(o.file + ": neither an RSA key of at most 2048 bits nor an SM2 key");
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  memset(&pri, 0, sizeof pri);
  if (sm2 && !sm2_blobs(sm2.get(), &pub, &pri)) return exit_failed;

  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  open_app_container cont;
  // Starting from SAR_FAIL lets a missing PIN or a failed open fall through to the wipes and then
  // to exit_failed, with no SKF result to report.
  ULONG rc = SAR_FAIL;
  const char* function = "SKF_ImportExtECCKeyPair";
  if (pin && cont.open(ctx, o.app, o.container, &*pin)) {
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
    // A code that check refuses is turned into SAR_FAIL, so the single test after the wipes gives
    // the same verdict as check.
    if (!check(rc, function)) rc = SAR_FAIL;
  }
  wipe(blob);
  wipe(pri);
  if (rc != SAR_OK) return exit_failed;
  printf("imported as the %s key pair\n", sign ? "signature" : "encryption");
  return exit_ok;
}

// --- ext ------------------------------------------------------------------------

int run_ext_gen(context& ctx, ext_options& o) {
  // Generates the pair on the token, rebuilds it as an OpenSSL key, saves the private half to
  // --out and prints the public half. The blobs are wiped as soon as the key has been rebuilt.
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  ossl::pkey_ptr key;
  if (o.algorithm == "sm2") {
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    if (!check(SKF_GenExtECCKeyPair(h, &pub, &pri), "SKF_GenExtECCKeyPair")) return exit_failed;
    // An uncompressed point: the byte 04, X in bytes 1 to 32 and Y in bytes 33 to 64, 65 bytes in
    // total. Filling the whole vector with 04 sets the first byte, and the two copies overwrite
    // the rest.
    bytes point(65, 0x04);
    memcpy(point.data() + 1, pub.XCoordinate + 32, 32);
    memcpy(point.data() + 33, pub.YCoordinate + 32, 32);
    key = key_from("SM2", {{OSSL_PKEY_PARAM_PRIV_KEY, field_tail(pri.PrivateKey, 64, 32)}}, &point);
    wipe(pri);
  } else {
    RSAPRIVATEKEYBLOB b;
    if (!check(SKF_GenExtRSAKey(h, o.bits, &b), "SKF_GenExtRSAKey")) return exit_failed;
    // For 2048 bits w is 256 and hw is 128, so the fields are taken whole. For 1024 bits
    // field_tail cuts off the unused leading half.
    size_t w = o.bits / 8, hw = w / 2;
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
  // The private key is written before the public key is printed, so a public key on standard
  // output belongs to a private key that has been saved.
  if (!write_private_pem(key.get(), o.out)) return exit_failed;
  if (PEM_write_PUBKEY(stdout, key.get()) != 1) return fail("cannot print the public key");
  return exit_ok;
}

// Computes the SM2 digest here and has the token sign it with the caller's key. Input and key are
// read before the device is asked for.
int run_ext_sign(context& ctx, ext_options& o) {
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  ossl::pkey_ptr k = private_key_file(o.key);
  if (!k) return exit_failed;
  public_key pk;
  // sm2_e needs the signer's public key besides the ID. It is taken from the private key file by
  // sm2_blobs, so the user does not have to supply it.
  pk.sm2 = true;
  ECCPRIVATEKEYBLOB pri;
  if (!sm2_blobs(k.get(), &pk.ecc, &pri)) return exit_failed;
  bytes e = o.is_digest ? *data : sm2_e(pk, o.id, *data);
  DEVHANDLE h = ctx.device();
  ECCSIGNATUREBLOB sig;
  // Without a device no SKF call is made, but the code still runs on to wipe pri before leaving.
  // The exit test looks at h first, so check does not report a call that never happened.
  ULONG rc = h == nullptr ? SAR_FAIL
                          : SKF_ExtECCSign(h, &pri, e.data(), static_cast<ULONG>(e.size()), &sig);
  wipe(pri);
  if (h == nullptr || !check(rc, "SKF_ExtECCSign")) return exit_failed;
  // The output is r || s, 64 bytes. Each half is the last 32 bytes of a right-aligned field in the
  // signature blob.
  bytes rs(64);
  memcpy(rs.data(), sig.r + 32, 32);
  memcpy(rs.data() + 32, sig.s + 32, 32);
  return write_data(rs, o.out) ? exit_ok : exit_failed;
}

int run_ext_decrypt(context& ctx, ext_options& o) {
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  // There must be at least one byte of ciphertext behind the fixed part of the blob, and at most
  // 512. This also guarantees that the length field read next lies inside the data.
  if (data->size() <= ecc_cipher_fixed || data->size() > ecc_cipher_fixed + 512)
    return fail("the ciphertext is an ECCCIPHERBLOB");
  // The declared length is copied out of the byte buffer and has to agree with the real size: with
  // CipherLen 16 the input must be exactly ecc_cipher_fixed + 16 bytes. The token call then cannot
  // be told of more ciphertext than data holds.
  uint32_t n;
  memcpy(&n, data->data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
  if (data->size() != ecc_cipher_fixed + size_t{n})
    return fail("the ECCCIPHERBLOB's length does not match");
  ossl::pkey_ptr k = private_key_file(o.key);
  if (!k) return exit_failed;
  ECCPUBLICKEYBLOB pub;
  ECCPRIVATEKEYBLOB pri;
  if (!sm2_blobs(k.get(), &pub, &pri)) return exit_failed;
  DEVHANDLE h = ctx.device();
  // The plaintext buffer is as long as the ciphertext part. len goes in as the capacity and comes
  // back as the length used, to which plain is cut below.
  bytes plain(n);
  ULONG len = n;
  ULONG rc = h == nullptr
                 ? SAR_FAIL
                 : SKF_ExtECCDecrypt(h, &pri, reinterpret_cast<ECCCIPHERBLOB*>(data->data()),
                                     plain.data(), &len);
  wipe(pri);
  if (h == nullptr || !check(rc, "SKF_ExtECCDecrypt")) return exit_failed;
  plain.resize(len);
  return write_data(plain, o.out) ? exit_ok : exit_failed;
}

int run_ext_rsa_private(context& ctx, ext_options& o) {
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  ossl::pkey_ptr k = private_key_file(o.key);
  // b is filled by rsa_blob only when a key was loaded; the || in the next test keeps a null key
  // from reaching it.
  RSAPRIVATEKEYBLOB b;
  if (!k || !rsa_blob(k.get(), &b)) return exit_failed;
  DEVHANDLE h = ctx.device();
  // 512 bytes is twice the 256-byte result of a 2048-bit key. n carries the capacity in and the
  // result length out.
  bytes result(512);
  ULONG n = static_cast<ULONG>(result.size());
  ULONG rc = h == nullptr
                 ? SAR_FAIL
                 : SKF_ExtRSAPriKeyOperation(h, &b, data->data(), static_cast<ULONG>(data->size()),
                                             result.data(), &n);
  wipe(b);
  if (h == nullptr || !check(rc, "SKF_ExtRSAPriKeyOperation")) return exit_failed;
  result.resize(n);
  return write_data(result, o.out) ? exit_ok : exit_failed;
}

// rsa-public (raw) and encrypt (RSA PKCS#1 v1.5 or SM2) with a public key.
int public_operation(context& ctx, ext_options& o, bool raw) {
  // The type of the key in --pubkey, not an option, chooses between SM2 and RSA; raw only chooses
  // between the two RSA calls.
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  auto k = read_public_key(o.pubkey);
  if (!k) return exit_failed;
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  ULONG len = static_cast<ULONG>(data->size());
  if (k->sm2) {
    if (raw) return fail("a raw public-key operation needs an RSA key");
    // SM2 ciphertext is as long as the plaintext, so the blob needs the fixed part plus
    // data->size() bytes. Encrypting 16 bytes gives ecc_cipher_fixed + 16, the size
    // run_ext_decrypt expects back.
    bytes blob(ecc_cipher_fixed + data->size(), 0);
    if (!check(SKF_ExtECCEncrypt(h, &k->ecc, data->data(), len,
                                 reinterpret_cast<ECCCIPHERBLOB*>(blob.data())),
               "SKF_ExtECCEncrypt"))
      return exit_failed;
    return write_data(blob, o.out) ? exit_ok : exit_failed;
  }
  bytes result(512);
  ULONG n = static_cast<ULONG>(result.size());
  ULONG rc = raw ? SKF_ExtRSAPubKeyOperation(h, &k->rsa, data->data(), len, result.data(), &n)
                 : SKF_ExtRSAEncrypt(h, &k->rsa, data->data(), len, result.data(), &n);
  if (!check(rc, raw ? "SKF_ExtRSAPubKeyOperation" : "SKF_ExtRSAEncrypt")) return exit_failed;
  result.resize(n);
  return write_data(result, o.out) ? exit_ok : exit_failed;
}

void add(command_line& cl) {
  // The handlers hold the options through this shared pointer, captured by value, so the structure
  // and the references given to the option parser outlive this function.
  auto o = std::make_shared<ext_options>();
  CLI::App* key = cl.family("key", "key pairs of a container");
  CLI::App* c = cl.command(key, "import-der",
                           "log in and import a private key through the library's DER "
                           "conversion (DER or PEM; RSA PKCS#1 or PKCS#8 of at most 2048 bits, "
                           "or SM2)",
                           [o](context& ctx) { return run_import_der(ctx, *o); });
  c->add_option("FILE", o->file, "the private key file")->required();
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  add_pin(c, o->pin, "--pin", "the user PIN");

  CLI::App* ext = cl.family("ext", "keys the caller holds, used in the token's working memory");
  c = cl.command(ext, "gen",
                 "generate a key pair in working memory: the private key (PEM) into --out, the "
                 "public key printed",
                 [o](context& ctx) { return run_ext_gen(ctx, *o); });
  c->add_option("ALGORITHM", o->algorithm, "rsa or sm2")
      ->required()
      ->check(CLI::IsMember({"rsa", "sm2"}));
  // run_ext_gen computes field widths from bits, so other sizes are refused during parsing. With
  // sm2 the value is not used.
  c->add_option("--bits", o->bits, "RSA modulus bits")->check(CLI::IsMember({1024, 2048}));
  c->add_option("--out", o->out, "the private key's file (written with mode 0600)")->required();

  c = cl.command(ext, "sign", "sign DATA with an SM2 private key (PEM); prints r || s",
                 [o](context& ctx) { return run_ext_sign(ctx, *o); });
  c->add_option("--key", o->key, "the SM2 private key (PEM)")->required();
  c->add_option("--id", o->id, "the signer's ID");
  c->add_flag("--digest", o->is_digest, "DATA is the digest e itself");
  add_out(c, o->out, "write the signature to FILE instead of hex on standard output");
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();

  c = cl.command(ext, "decrypt", "decrypt an ECCCIPHERBLOB with an SM2 private key (PEM)",
                 [o](context& ctx) { return run_ext_decrypt(ctx, *o); });
  c->add_option("--key", o->key, "the SM2 private key (PEM)")->required();
  add_out(c, o->out, "write the plaintext to FILE instead of hex on standard output");
  c->add_option("CIPHER", o->data, "the ECCCIPHERBLOB: hex digits, @FILE or -")->required();

  c = cl.command(ext, "rsa-private", "raw RSA private-key operation with a PEM private key",
                 [o](context& ctx) { return run_ext_rsa_private(ctx, *o); });
  c->add_option("--key", o->key, "the RSA private key (PEM)")->required();
  add_out(c, o->out, "write the result to FILE instead of hex on standard output");
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();

  c = cl.command(ext, "rsa-public", "raw RSA public-key operation (128 or 256 bytes)",
                 [o](context& ctx) { return public_operation(ctx, *o, true); });
  c->add_option("--pubkey", o->pubkey, "the RSA public key (PEM)")->required();
  add_out(c, o->out, "write the result to FILE instead of hex on standard output");
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();

  c = cl.command(ext, "encrypt",
                 "encrypt to a public key (RSA PKCS#1 v1.5; SM2 gives the ECCCIPHERBLOB)",
                 [o](context& ctx) { return public_operation(ctx, *o, false); });
  c->add_option("--pubkey", o->pubkey, "the public key (PEM, or SM2 x || y in hex)")->required();
  add_out(c, o->out, "write the ciphertext to FILE instead of hex on standard output");
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();
}

// Nothing else here refers to add: constructing this object is what passes it on. The object file
// therefore has to be linked in directly, since a linker may leave out an unreferenced member of a
// static library.
const registrar reg{add};

}  // namespace
}  // namespace skftool
