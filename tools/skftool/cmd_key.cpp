// Key-pair commands: generate an RSA or SM2 key pair in a container, export
// a container's public key as PEM, sign data with a container key, verify a
// signature on the token (with a container's key or a PEM public key).
//
// Hashing runs here with OpenSSL: SM2 signs e = SM3(Z || M) with Z from the
// public key and the user ID (default 1234567812345678); RSA signs the
// PKCS#1 v1.5 DigestInfo of the message's hash. With --digest the data is
// the digest itself.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include <memory>

#include "app_common.h"
#include "os.h"
#include "ossl.h"
#include "public_key.h"

namespace skftool {

namespace {

// Used when --id is not given. Signer and verifier must use the same ID, since it enters the
// digest through Z.
constexpr const char* default_sm2_id = "1234567812345678";

using ossl::pkey_ptr;

// Ties a --hash name to what the two signing routes need: alg for the calls that take a bare
// digest, and info for those that take a finished DigestInfo. info followed directly by the digest
// is that DigestInfo.
struct hash_choice {
  const char* name;
  const EVP_MD* (*md)();
  ULONG alg;   // GM/T 0006 identifier
  bytes info;  // DigestInfo prefix
};

// The order matters: hash_of falls back on index 2. A new entry also has to be added to the --hash
// check in add_message_options.
const hash_choice hashes[] = {
    {"sm3",
     EVP_sm3,
     SGD_SM3,
     {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05,
      0x00, 0x04, 0x20}},
    {"sha1",
     EVP_sha1,
     SGD_SHA1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {"sha256",
     EVP_sha256,
     SGD_SHA256,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
};


// Shared by all commands registered in add. data is the key file for import and the message for
// sign and verify.
struct key_options {
  std::string app, container, out;
  bool exchange = false;
  pin_source pin;
  // key gen
  std::string algorithm;
  // The value is passed to the RSA generation calls only; add refuses an explicit --bits together
  // with sm2.
  uint32_t bits = 2048;
  bool create = false, force = false;
  // sign and verify
  std::string hash = "sha256", id = default_sm2_id, format = "rs", pubkey, data, signature;
  bool is_digest = false;
  // sign --interactive [--timeout S]
  bool interactive = false;
  uint32_t timeout = 30;
};

// Returns a reference into the static table, so it stays valid. The option check admits only names
// found there, which leaves the fallback, sha256, for a value that did not pass through the
// parser.
const hash_choice& hash_of(const key_options& o) {
  for (const hash_choice& c : hashes)
    if (o.hash == c.name) return c;
  return hashes[2];
}

// The container's public key; nullopt after printing the reason (`quiet`:
// without a message).
std::optional<public_key> export_key(HCONTAINER c, bool sign, bool quiet = false) {
  // The token decides which kind of key comes back, so one buffer has to have room for either
  // blob. The reported length then tells them apart, which works because the two structures differ
  // in size.
  union {
    RSAPUBLICKEYBLOB rsa;
    ECCPUBLICKEYBLOB ecc;
  } blob;
  ULONG n = sizeof blob;
  ULONG rc = SKF_ExportPublicKey(c, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &n);
  // A caller that only asks whether a key pair exists passes quiet: an empty container is then an
  // expected answer. The unknown-size message further down is held back the same way.
  if (quiet && rc != SAR_OK) return std::nullopt;
  if (!check(rc, "SKF_ExportPublicKey")) return std::nullopt;
  public_key k;
  if (n == sizeof(ECCPUBLICKEYBLOB)) {
    k.sm2 = true;
    k.ecc = blob.ecc;
  } else if (n == sizeof(RSAPUBLICKEYBLOB)) {
    k.rsa = blob.rsa;
  } else {
    if (!quiet) fail("SKF_ExportPublicKey gave an unknown blob size");
    return std::nullopt;
  }
  return k;
}

// The container's public key as PEM on standard output or into --out;
// `unencodable` is the message when the key cannot be encoded.
int print_public_key(HCONTAINER c, bool sign, const std::string& out, const char* unencodable) {
  // Used after generation and import too, so what gets printed is what the container reports and
  // not the numbers that were sent or returned earlier.
  auto k = export_key(c, sign);
  if (!k) return exit_failed;
  auto pem = to_pem(*k);
  if (!pem) return fail(unencodable);
  return write_text(*pem, out) ? exit_ok : exit_failed;
}

// --- key gen ------------------------------------------------------------------------

int run_gen(context& ctx, key_options& o) {
  // Goes from login to an open container, then guards an existing key pair, generates and prints.
  // The combination of sm2 and exchange is refused before the PIN is asked for.
  bool sm2 = o.algorithm == "sm2";
  bool sign = !o.exchange;
  // An SM2 key pair is generated as the signature key pair only; an SM2
  // exchange key pair is imported in an envelope.
  if (sm2 && !sign) return usage_error("an SM2 key pair is generated as the signature key pair");
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  open_application app;
  if (!app.open(ctx, o.app) || !login(app.get(), USER_TYPE, *pin)) return exit_failed;
  HCONTAINER cont = nullptr;
  ULONG rc = SKF_OpenContainer(app.get(), o.container.data(), &cont);
  // A failed open can mean that the container is missing or that something else went wrong;
  // has_container separates the two. Only a missing container may be created. When the container
  // exists, the original code goes to check in the else branch, which reports it.
  if (rc != SAR_OK && !has_container(app.get(), o.container)) {
    if (!o.create)
      return fail("no container " + o.container + " in application " + o.app +
                  " (--create makes it)");
    rc = SKF_CreateContainer(app.get(), o.container.data(), &cont);
    if (!check(rc, "SKF_CreateContainer")) return exit_failed;
  } else if (!check(rc, "SKF_OpenContainer")) {
    return exit_failed;
  }
  // Declared after app, so it is destroyed first: the container is closed before the application
  // it belongs to. From here on each return closes it.
  std::unique_ptr<void, ULONG (*)(HCONTAINER)> closer(cont, SKF_CloseContainer);
  // A new key pair replaces the old one for good: what it signed no longer
  // verifies with the container's key.
  if (auto old = export_key(cont, sign, true); old && !o.force)
    return fail("container " + o.container + " already holds a " +
                (sign ? "signature" : "exchange") + " key pair (" + (old->sm2 ? "SM2" : "RSA") +
                " " + std::to_string(old->bits()) +
                "); --force replaces it, and what it signed stops verifying");
  if (ctx.options().progress || os::stderr_is_terminal())
    fprintf(stderr, "generating an %s key pair...\n", sm2 ? "SM2" : ("RSA " + std::to_string(o.bits)).c_str());
  if (sm2) {
    ECCPUBLICKEYBLOB pub;
    if (!check(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), "SKF_GenECCKeyPair")) return exit_failed;
  } else {
    RSAPUBLICKEYBLOB pub;
    // The plain call makes the signature pair; the Ex call takes a selector, and 0 stands for the
    // exchange pair.
    rc = sign ? SKF_GenRSAKeyPair(cont, o.bits, &pub) : SKF_GenRSAKeyPairEx(cont, 0, o.bits, &pub);
    if (!check(rc, sign ? "SKF_GenRSAKeyPair" : "SKF_GenRSAKeyPairEx")) return exit_failed;
  }
  return print_public_key(cont, sign, o.out, "cannot encode the public key");
}

// --- key export ---------------------------------------------------------------------

int run_export(context& ctx, key_options& o) {
  // No PIN is passed to open, since exporting a public key is done here without a login.
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container)) return exit_failed;
  return print_public_key(cont.get(), !o.exchange, o.out,
                          "the exported key is not a valid public key");
}

// --- key import -------------------------------------------------------------------

// A private key file: PEM (PKCS#8 or the traditional forms; an encrypted one
// asks for its passphrase) or DER.
pkey_ptr read_private_key(const bytes& content) {
  // PEM is tried first and DER second, with no look at the file name. A null result means that
  // neither form could be read. The BIO does not copy content, so content has to outlive it.
  ossl::bio_ptr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  pkey_ptr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (k) return k;
  const unsigned char* p = content.data();
  return pkey_ptr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(content.size())));
}

// An RSA private key into the container's key pair (in plain: the library
// sends it to the token in pieces).
int import_rsa(HCONTAINER cont, EVP_PKEY* key, bool sign) {
  // Only these sizes are taken because w and h below are derived from bits and must fit the blob
  // fields.
  int bits = EVP_PKEY_get_bits(key);
  if (bits != 1024 && bits != 2048) return fail("only 1024- and 2048-bit RSA keys can be imported");
  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  blob.AlgID = SGD_RSA;
  blob.BitLen = static_cast<ULONG>(bits);
  // For 1024 bits w is 128 and h is 64. Numbers are stored right-aligned, so each is written from
  // field_end - width up to the end of its field, behind the zeros left by memset.
  const size_t w = static_cast<size_t>(bits / 8), h = w / 2;
  struct {
    const char* name;
    BYTE* field_end;
    size_t width;
  } parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, std::end(blob.Modulus), w},
      {OSSL_PKEY_PARAM_RSA_E, std::end(blob.PublicExponent), sizeof blob.PublicExponent},
      {OSSL_PKEY_PARAM_RSA_D, std::end(blob.PrivateExponent), w},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, std::end(blob.Prime1), h},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, std::end(blob.Prime2), h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, std::end(blob.Prime1Exponent), h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, std::end(blob.Prime2Exponent), h},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, std::end(blob.Coefficient), h},
  };
  // Once one number fails, ok keeps the later rounds from calling OpenSSL; b is then null, which
  // BN_clear_free accepts. BN_bn2binpad pads with leading zeros and gives -1 when the number is
  // too wide, so an exponent of more than 4 bytes ends up here as well.
  bool ok = true;
  for (const auto& part : parts) {
    BIGNUM* b = nullptr;
    ok = ok && EVP_PKEY_get_bn_param(key, part.name, &b) == 1 &&
         BN_bn2binpad(b, part.field_end - part.width, static_cast<int>(part.width)) >= 0;
    BN_clear_free(b);
  }
  // SAR_OK is only a filler when the blob could not be completed: ok is tested before rc is used.
  // Deferring both tests lets the wipe run on every path from here.
  ULONG rc = ok ? SKF_ImportExtRSAKeyPair(cont, sign ? 1 : 0, &blob) : SAR_OK;
  OPENSSL_cleanse(&blob, sizeof blob);
  if (!ok) return fail("the RSA key lacks its CRT values");
  return check(rc, "SKF_ImportExtRSAKeyPair") ? exit_ok : exit_failed;
}

// An SM2 private key as the container's exchange key pair: the library
// imports it in an envelope, the private key enciphered (SM4-ECB) with a
// fresh session key that is enciphered to the container's signature key.
int import_sm2(HCONTAINER cont, EVP_PKEY* key) {
  // The export is quiet because a missing signature pair gets the more helpful message below. The
  // token needs the private half of that pair to open the envelope, so an RSA signature key will
  // not do.
  auto wrap = export_key(cont, true, true);
  if (!wrap || !wrap->sm2)
    return fail("an SM2 key is imported as the exchange key pair, under the container's SM2 "
                "signature key pair: generate that first (skftool key gen sm2)");
  // Room for the 16 bytes of enciphered session key behind the blob.
  std::vector<uint8_t> buf(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  env->PubKey.BitLen = 256;
  uint8_t d[sm2_size], session[16];
  // One chain for all the inputs: the private number, the two halves of the public key that
  // travels in the envelope, and a random session key. The && stops at the first failure, and each
  // later stage begins by testing ok.
  bool ok = fixed_param(key, OSSL_PKEY_PARAM_PRIV_KEY, d, sm2_size) &&
            fixed_param(key, OSSL_PKEY_PARAM_EC_PUB_X, std::end(env->PubKey.XCoordinate) - sm2_size, sm2_size) &&
            fixed_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, std::end(env->PubKey.YCoordinate) - sm2_size, sm2_size) &&
            RAND_bytes(session, sizeof session) == 1;
  // The private key under the session key.
  if (ok) {
    ossl::cipher_ctx_ptr c(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    // The 32 enciphered bytes take the end of their field, like the numbers in the other blobs.
    BYTE* out = std::end(env->cbEncryptedPriKey) - sm2_size;
    // Padding has to be off: 32 bytes are exactly two SM4 blocks, and PKCS#7 padding would add a
    // third and write 48 bytes into a space of 32. The final test expects n1 + n2 to be 32.
    ok = c && EVP_EncryptInit_ex(c.get(), EVP_sm4_ecb(), nullptr, session, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
         EVP_EncryptUpdate(c.get(), out, &n1, d, sm2_size) == 1 &&
         EVP_EncryptFinal_ex(c.get(), out + n1, &n2) == 1 && n1 + n2 == static_cast<int>(sm2_size);
  }
  // The plain private number is not needed once it is enciphered, so it is wiped here, on failure
  // too.
  OPENSSL_cleanse(d, sizeof d);
  // The session key to the signature key, in the token's blob form.
  if (ok) {
    pkey_ptr to = to_openssl(*wrap);
    ossl::pkey_ctx_ptr ctx(to ? EVP_PKEY_CTX_new(to.get(), nullptr) : nullptr);
    // The first EVP_PKEY_encrypt, with a null output, gives an upper bound for the length; the
    // second gives the real one, to which der is cut. OpenSSL produces DER, which sm2_cipher_blob
    // turns into the token's layout.
    size_t len = 0;
    ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), nullptr, &len, session, sizeof session) == 1;
    bytes der(len);
    ok = ok && EVP_PKEY_encrypt(ctx.get(), der.data(), &len, session, sizeof session) == 1;
    der.resize(len);
    auto blob = ok ? sm2_cipher_blob(der) : std::nullopt;
    // The size must match exactly, because buf was given room for 16 bytes of ciphertext behind
    // the blob and the copy below takes the whole of it.
    ok = blob && blob->size() == ecc_cipher_fixed + sizeof session;
    if (ok) memcpy(&env->ECCCipherBlob, blob->data(), blob->size());
  }
  OPENSSL_cleanse(session, sizeof session);
  // As in import_rsa, SAR_OK is a filler that is not looked at when ok is false; both wipes come
  // before the exits.
  ULONG rc = ok ? SKF_ImportECCKeyPair(cont, env) : SAR_OK;
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) return fail("cannot build the key envelope");
  return check(rc, "SKF_ImportECCKeyPair") ? exit_ok : exit_failed;
}

// Settles what can be decided from the file and the options before asking for the PIN: readable,
// SM2 or RSA, and the right key pair for the type. Then it logs in, guards an existing pair,
// imports, and prints the public key as the container now reports it.
int run_import(context& ctx, key_options& o) {
  auto content = read_file(o.data);
  if (!content) return exit_failed;
  pkey_ptr key = read_private_key(*content);
  // The parsed key no longer depends on the file's bytes, so they are wiped before any of the
  // exits below.
  OPENSSL_cleanse(content->data(), content->size());
  if (!key) return fail(o.data + ": not a private key (PKCS#8 or PEM, SM2 or RSA)");
  bool sm2 = is_sm2(key.get());
  if (!sm2 && !EVP_PKEY_is_a(key.get(), "RSA")) return fail(o.data + ": neither an SM2 nor an RSA key");
  bool sign = !o.exchange;
  if (sm2 && sign) return usage_error("an SM2 key is imported as the exchange key pair: give --exchange");
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container, &*pin)) return exit_failed;
  if (auto old = export_key(cont.get(), sign, true); old && !o.force)
    return fail("container " + o.container + " already holds " + (sign ? "a signature" : "an exchange") +
                " key pair; --force replaces it");
  // import_sm2 takes no sign argument, as an SM2 key gets this far only with --exchange.
  int r = sm2 ? import_sm2(cont.get(), key.get()) : import_rsa(cont.get(), key.get(), sign);
  if (r != exit_ok) return r;
  return print_public_key(cont.get(), sign, o.out, "cannot encode the public key");
}

// --- sign ------------------------------------------------------------------------

// r || s (32 bytes each) as the DER SEQUENCE of two INTEGERs that openssl
// verifies.
std::optional<bytes> sm2_der(const ECCSIGNATUREBLOB& sig) {
  // Needed because the token returns two fixed-width fields, while DER integers have variable
  // length: leading zeros are dropped and a zero byte is put before a value whose top bit is set.
  // The result has at most 72 bytes.
  ossl::ecdsa_sig_ptr s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(std::end(sig.r) - sm2_size, sm2_size, nullptr);
  BIGNUM* sv = BN_bin2bn(std::end(sig.s) - sm2_size, sm2_size, nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers when it succeeds, so they are freed here only
  // on failure. BN_free accepts null.
  if (!s || r == nullptr || sv == nullptr || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
    BN_free(r);
    BN_free(sv);
    return std::nullopt;
  }
  // The first call only measures and the second writes. i2d_ECDSA_SIG moves p past the bytes it
  // wrote, which is why out.data() is not passed directly.
  int n = i2d_ECDSA_SIG(s.get(), nullptr);
  if (n <= 0) return std::nullopt;
  bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(s.get(), &p);
  return out;
}

// The container's key, not an option, decides between SM2 and RSA, so the public key is exported
// first. It is also needed to compute Z. --hash has no effect on an SM2 key, and --id and --format
// none on an RSA key.
int run_sign(context& ctx, key_options& o) {
  const bool sign = !o.exchange;
  const hash_choice& hash = hash_of(o);
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container, &*pin)) return exit_failed;
  auto k = export_key(cont.get(), sign);
  if (!k) return exit_failed;

  bytes signature;
  if (k->sm2) {
    bytes e = o.is_digest ? *data : sm2_e(*k, o.id, *data);
    // A digest given with --digest comes from the user and may have any length, while the calls
    // below are told sm2_size bytes whatever e holds.
    if (e.size() != sm2_size) return fail("an SM2 digest has 32 bytes");
    ECCSIGNATUREBLOB sig;
    if (o.interactive) {
      fprintf(stderr, "confirm the signature on the token (%u s)\n", o.timeout);
      ULONG rc =
          SKF_ECCSignDataInteractive(cont.get(), sign ? 1 : 0, o.timeout, e.data(), sm2_size, &sig);
      if (!check(rc, "SKF_ECCSignDataInteractive")) return exit_failed;
    } else {
      ULONG rc = sign ? SKF_ECCSignData(cont.get(), e.data(), sm2_size, &sig)
                      : SKF_ECCSignDataEx(cont.get(), 0, e.data(), sm2_size, &sig);
      if (!check(rc, sign ? "SKF_ECCSignData" : "SKF_ECCSignDataEx")) return exit_failed;
    }
    if (o.format == "der") {
      auto der = sm2_der(sig);
      if (!der) return fail("cannot encode the signature as DER");
      signature = std::move(*der);
    } else {
      // Without der the signature is the last 32 bytes of each field put together, 64 bytes in
      // all.
      signature.assign(std::end(sig.r) - sm2_size, std::end(sig.r));
      signature.insert(signature.end(), std::end(sig.s) - sm2_size, std::end(sig.s));
    }
  } else {
    bytes h_value = o.is_digest ? *data : digest(hash.md(), *data);
    // Catches a --digest value that does not belong to the chosen hash: sha1 needs 20 bytes, sm3
    // and sha256 need 32.
    if (h_value.size() != static_cast<size_t>(EVP_MD_get_size(hash.md())))
      return fail(std::string("a ") + hash.name + " digest has " +
                  std::to_string(EVP_MD_get_size(hash.md())) + " bytes");
    // The buffer has the size of the blob's modulus field, the largest signature a supported key
    // can give. n returns the real length, and signature is cut to it below.
    ULONG n = sizeof(RSAPUBLICKEYBLOB::Modulus);
    signature.assign(n, 0);
    ULONG rc;
    if (o.interactive) {
      // The token wraps the digest in its DigestInfo.
      fprintf(stderr, "confirm the signature on the token (%u s)\n", o.timeout);
      rc = SKF_RSASignDataInteractive(cont.get(), sign ? 1 : 0, hash.alg, h_value.data(),
                                      static_cast<ULONG>(h_value.size()), o.timeout,
                                      signature.data(), &n);
      if (!check(rc, "SKF_RSASignDataInteractive")) return exit_failed;
    } else if (sign) {
      // SKF_RSASignData gets a finished DigestInfo, so prefix and digest are joined here; for
      // sha256 that is 19 + 32 = 51 bytes. The other two calls get the bare digest and hash.alg
      // instead.
      bytes info = hash.info;
      info.insert(info.end(), h_value.begin(), h_value.end());
      rc = SKF_RSASignData(cont.get(), info.data(), static_cast<ULONG>(info.size()),
                           signature.data(), &n);
    } else {
      rc = SKF_RSASignEx(cont.get(), 0, hash.alg, h_value.data(),
                         static_cast<ULONG>(h_value.size()), signature.data(), &n);
    }
    // The interactive branch has already reported its own result under its own function name, so
    // it is left out here.
    if (!o.interactive && !check(rc, sign ? "SKF_RSASignData" : "SKF_RSASignEx"))
      return exit_failed;
    signature.resize(n);
  }
  return write_data(signature, o.out) ? exit_ok : exit_failed;
}

// --- verify ---------------------------------------------------------------------

// An SM2 signature as r || s (64 bytes) or DER.
std::optional<ECCSIGNATUREBLOB> sm2_signature(const bytes& sig) {
  // The length decides the form: exactly 64 bytes are split into r and s, anything else is parsed
  // as DER. In both cases the values end up right-aligned in zeroed fields, as the token returns
  // them in sm2_der's input.
  ECCSIGNATUREBLOB blob;
  memset(&blob, 0, sizeof blob);
  if (sig.size() == 2 * sm2_size) {
    std::copy(sig.begin(), sig.begin() + sm2_size, std::end(blob.r) - sm2_size);
    std::copy(sig.begin() + sm2_size, sig.end(), std::end(blob.s) - sm2_size);
    return blob;
  }
  const unsigned char* p = sig.data();
  ossl::ecdsa_sig_ptr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  // d2i_ECDSA_SIG leaves p behind the last byte it used. Comparing it with the end of the input
  // refuses a valid signature followed by extra bytes.
  if (!s || p != sig.data() + sig.size()) return std::nullopt;
  const BIGNUM *r = nullptr, *sv = nullptr;
  ECDSA_SIG_get0(s.get(), &r, &sv);
  // BN_bn2binpad returns 32 when the number fits and -1 when it does not, so an r or s of more
  // than 32 bytes is refused instead of being cut.
  if (BN_bn2binpad(r, std::end(blob.r) - sm2_size, sm2_size) != sm2_size ||
      BN_bn2binpad(sv, std::end(blob.s) - sm2_size, sm2_size) != sm2_size)
    return std::nullopt;
  return blob;
}

// Verification itself runs on the token, with a public key from --pubkey or from a container. No
// PIN is asked for.
int run_verify(context& ctx, key_options& o) {
  const hash_choice& hash = hash_of(o);
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  auto sig = read_data(o.signature);
  if (!sig) return exit_failed;

  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  std::optional<public_key> k;
  if (!o.pubkey.empty()) {
    k = read_public_key(o.pubkey);
  } else {
    // add leaves --app and --container optional because --pubkey can replace them, so the demand
    // for both is made here.
    if (o.app.empty() || o.container.empty())
      return usage_error("verify: give --app and --container, or --pubkey");
    open_app_container cont;
    if (!cont.open(ctx, o.app, o.container)) return exit_failed;
    // k is a copy of the exported key, so the container can be closed at the end of this block,
    // before the verification.
    k = export_key(cont.get(), !o.exchange);
  }
  if (!k) return exit_failed;

  ULONG rc;
  if (k->sm2) {
    bytes e = o.is_digest ? *data : sm2_e(*k, o.id, *data);
    if (e.size() != sm2_size) return fail("an SM2 digest has 32 bytes");
    auto s = sm2_signature(*sig);
    if (!s) return fail("an SM2 signature is r || s (64 bytes) or DER");
    rc = SKF_ECCVerify(h, &k->ecc, e.data(), sm2_size, &*s);
    if (!check(rc, "SKF_ECCVerify")) return exit_failed;
  } else {
    // The same joining of prefix and digest as in run_sign, so the --hash given here has to be the
    // one used for signing.
    bytes info = hash.info;
    bytes h_value = o.is_digest ? *data : digest(hash.md(), *data);
    info.insert(info.end(), h_value.begin(), h_value.end());
    // An RSA signature is as long as the modulus: 128 bytes for 1024 bits, 256 for 2048.
    if (sig->size() != k->bits() / 8) return fail("the signature does not have the key's length");
    rc = SKF_RSAVerify(h, &k->rsa, info.data(), static_cast<ULONG>(info.size()), sig->data(),
                       static_cast<ULONG>(sig->size()));
    if (!check(rc, "SKF_RSAVerify")) return exit_failed;
  }
  printf("signature verified\n");
  return exit_ok;
}

// --hash, --id and --digest of sign and verify.
void add_message_options(CLI::App* c, key_options& o) {
  // The values must match names in the hashes table, or hash_of would fall back on sha256.
  c->add_option("--hash", o.hash, "the hash of an RSA signature")
      ->check(CLI::IsMember({"sm3", "sha1", "sha256"}));
  c->add_option("--id", o.id, "the signer's ID of an SM2 signature")
      ->type_name("ID")
      ->check(CLI::Validator(
          [](std::string& s) {
            // An empty return value means accepted. The upper limit follows from Z, which holds
            // the ID's length in bits in two bytes: 8191 * 8 = 65528 fits, 8192 * 8 = 65536 does
            // not.
            return s.empty() || s.size() > 8191 ? std::string("--id has 1 to 8191 characters")
                                                : std::string();
          },
          "1-8191 CHARS"));
  c->add_flag("--digest", o.is_digest, "DATA is the digest itself (SM2: e), not the message");
}

void add(command_line& cl) {
  CLI::App* fam = cl.family("key", "key pairs of a container");
  // One structure is bound to all the commands below, and the handlers share its ownership.
  auto o = std::make_shared<key_options>();
  CLI::App* c = cl.command(fam, "gen", "log in, generate a key pair in a container, print its public key (PEM)",
                           [o](context& ctx) { return run_gen(ctx, *o); });
  c->add_option("ALGORITHM", o->algorithm, "rsa or sm2")->required()->check(CLI::IsMember({"rsa", "sm2"}));
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  auto* bits = c->add_option("--bits", o->bits, "RSA modulus bits")->check(CLI::IsMember({1024, 2048}));
  c->add_flag("--create", o->create, "create the container when it is missing");
  c->add_flag("--force", o->force, "replace a key pair the container already holds");
  add_pin(c, o->pin, "--pin", "the user PIN");
  add_out(c, o->out, "write the public key to FILE instead of standard output");
  // bits has a default, so its value cannot show whether the user gave the option; count() can.
  // The check is made after parsing because --bits may come before ALGORITHM.
  c->callback([o, bits] {
    if (o->algorithm == "sm2" && bits->count() > 0)
      throw CLI::ValidationError("--bits", "goes with rsa only");
  });

  c = cl.command(fam, "import",
                 "log in and import a private key (PKCS#8 or PEM: RSA as either key pair, SM2 as the "
                 "exchange key pair), print its public key",
                 [o](context& ctx) { return run_import(ctx, *o); });
  c->add_option("FILE", o->data, "the private key file (- for standard input)")->required();
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  c->add_flag("--force", o->force, "replace a key pair the container already holds");
  add_pin(c, o->pin, "--pin", "the user PIN");
  add_out(c, o->out, "write the public key to FILE instead of standard output");

  c = cl.command(fam, "export", "export a container's public key as PEM",
                 [o](context& ctx) { return run_export(ctx, *o); });
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  add_out(c, o->out, "write it to FILE instead of standard output");

  // With a null family the command is registered outside the key family, as is verify below.
  c = cl.command(nullptr, "sign",
                 "log in and sign DATA: SM2 (r || s, or DER) or an RSA PKCS#1 v1.5 signature",
                 [o](context& ctx) { return run_sign(ctx, *o); });
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  add_message_options(c, *o);
  c->add_option("--format", o->format, "SM2 signature form: rs (r || s, 64 bytes) or der (as openssl verifies)")
      ->check(CLI::IsMember({"rs", "der"}));
  add_pin(c, o->pin, "--pin", "the user PIN");
  add_out(c, o->out, "write the signature to FILE instead of hex on standard output");
  // Kept in a variable so that --timeout can require it: a timeout without --interactive is then
  // refused instead of being ignored.
  auto* interactive = c->add_flag("--interactive", o->interactive,
                                  "wait for the user to confirm the signature on the token");
  c->add_option("--timeout", o->timeout, "seconds the token waits for the confirmation")
      ->check(CLI::Range(0u, 86400u))
      ->needs(interactive);
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();

  c = cl.command(nullptr, "verify",
                 "verify a signature on the token with a container's key or a public key",
                 [o](context& ctx) { return run_verify(ctx, *o); });
  auto* app = c->add_option("--app", o->app, "the application")->type_name("NAME");
  auto* cont = c->add_option("--container", o->container, "the container")->type_name("NAME");
  add_key_pair(c, o->exchange);
  auto* pub = c->add_option("--pubkey", o->pubkey,
                            "a PEM public key file, or an SM2 key as x || y in hex")
                  ->type_name("KEY");
  // Excluding both options leaves one source for the key, so run_verify need not choose between
  // them.
  pub->excludes(app)->excludes(cont);
  add_message_options(c, *o);
  c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();
  c->add_option("SIGNATURE", o->signature, "hex digits, @FILE or - (SM2: r || s or DER)")->required();
}

// Hands add to the command line machinery through the registrar's constructor; no other code here
// calls it.
const registrar reg{add};

}  // namespace
}  // namespace skftool
