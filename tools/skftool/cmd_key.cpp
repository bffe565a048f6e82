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

#include <cstdio>
#include <cstring>
#include <memory>

#include "app_common.h"
#include "key_common.h"

namespace skftool {

namespace {
constexpr const char* default_sm2_id = "1234567812345678";
}  // namespace

// --- Public keys between blobs and OpenSSL -------------------------------------

pkey_ptr from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey_ptr(key);
}

pkey_ptr to_openssl(const public_key& k) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  pkey_ptr key;
  if (k.sm2) {
    bytes pub{0x04};
    bytes x = k.x(), y = k.y();
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    key = from_params("SM2", bld);
  } else {
    bytes m = k.modulus(), e = k.exponent();
    BIGNUM* n = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
    BIGNUM* x = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, x);
    key = from_params("RSA", bld);
    BN_free(n);
    BN_free(x);
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

std::optional<bytes> fixed_param(EVP_PKEY* k, const char* name, size_t width) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &b) != 1) return std::nullopt;
  bytes out(width);
  int ok = BN_bn2binpad(b, out.data(), static_cast<int>(width));
  BN_free(b);
  if (ok < 0) return std::nullopt;
  return out;
}

// A PEM public key (SubjectPublicKeyInfo) read into the blob form.
std::optional<public_key> from_pem_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    fail("cannot read " + path);
    return std::nullopt;
  }
  pkey_ptr key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!key) {
    fail(path + ": not a PEM public key");
    return std::nullopt;
  }
  public_key k;
  if (EVP_PKEY_is_a(key.get(), "SM2") || (EVP_PKEY_is_a(key.get(), "EC") && [&] {
        char group[64] = {};
        size_t n = 0;
        return EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                              sizeof group, &n) == 1 &&
               strcmp(group, "SM2") == 0;
      }())) {
    auto x = fixed_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = fixed_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!x || !y) {
      fail(path + ": unreadable SM2 key");
      return std::nullopt;
    }
    k.sm2 = true;
    k.blob.assign(132, 0);
    uint32_t bits = 256;
    memcpy(k.blob.data(), &bits, 4);
    std::copy(x->begin(), x->end(), k.blob.begin() + 36);
    std::copy(y->begin(), y->end(), k.blob.begin() + 100);
    return k;
  }
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    int bits = EVP_PKEY_get_bits(key.get());
    auto n = bits == 1024 || bits == 2048
                 ? fixed_param(key.get(), OSSL_PKEY_PARAM_RSA_N, static_cast<size_t>(bits / 8))
                 : std::nullopt;
    auto e = fixed_param(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
    if (!n || !e) {
      fail(path + ": only 1024- and 2048-bit RSA keys with a 4-byte exponent are supported");
      return std::nullopt;
    }
    k.blob.assign(268, 0);
    uint32_t alg = SGD_RSA, b = static_cast<uint32_t>(bits);
    memcpy(k.blob.data(), &alg, 4);
    memcpy(k.blob.data() + 4, &b, 4);
    std::copy(n->begin(), n->end(), k.blob.begin() + 264 - static_cast<long>(n->size()));
    std::copy(e->begin(), e->end(), k.blob.begin() + 264);
    return k;
  }
  fail(path + ": neither an SM2 nor an RSA key");
  return std::nullopt;
}

std::optional<std::string> to_pem(const public_key& k) {
  pkey_ptr key = to_openssl(k);
  if (!key) return std::nullopt;
  BIO* bio = BIO_new(BIO_s_mem());
  std::optional<std::string> out;
  if (bio && PEM_write_bio_PUBKEY(bio, key.get()) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out = std::string(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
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
  bytes z{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  z.insert(z.end(), id.begin(), id.end());
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  for (BIGNUM* v : {a, b, gx, gy}) {
    uint8_t buf[32];
    BN_bn2binpad(v, buf, 32);
    z.insert(z.end(), buf, buf + 32);
  }
  for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
  EC_GROUP_free(g);
  bytes x = k.x(), y = k.y();
  z.insert(z.end(), x.begin(), x.end());
  z.insert(z.end(), y.begin(), y.end());
  bytes zm = digest(EVP_sm3(), z);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return digest(EVP_sm3(), zm);
}

struct hash_choice {
  const char* name;
  const EVP_MD* (*md)();
  ULONG alg;   // GM/T 0006 identifier
  bytes info;  // DigestInfo prefix
};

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

// The container's public key; nullopt after printing the reason.
std::optional<public_key> export_key(HCONTAINER c, bool sign) {
  ULONG n = 0;
  if (!check(SKF_ExportPublicKey(c, sign ? TRUE : FALSE, nullptr, &n), "SKF_ExportPublicKey"))
    return std::nullopt;
  public_key k;
  k.blob.assign(n, 0);
  if (!check(SKF_ExportPublicKey(c, sign ? TRUE : FALSE, k.blob.data(), &n), "SKF_ExportPublicKey"))
    return std::nullopt;
  if (n != 132 && n != 268) {
    fail("SKF_ExportPublicKey gave an unknown blob size");
    return std::nullopt;
  }
  k.sm2 = n == 132;
  return k;
}

namespace {

// --- Options shared by the commands ------------------------------------------------

std::optional<container_target> take_target(args& a, const char* name) {
  auto t = take_container_target(a, name);
  if (!t) return std::nullopt;
  bool exchange = take_flag(a, "--exchange");
  bool sign = take_flag(a, "--sign");
  if (exchange && sign) {
    usage_error(name, "give --sign or --exchange, not both");
    return std::nullopt;
  }
  t->sign = !exchange;
  return t;
}

// The message options of sign and verify.
struct message_options {
  const hash_choice* hash = &hashes[2];
  std::string id = default_sm2_id;
  bool is_digest = false;
};

std::optional<message_options> take_message_options(args& a, const char* name) {
  message_options m;
  option_value h = take_option(a, "--hash");
  option_value id = take_option(a, "--id");
  if (h.missing || id.missing) {
    usage_error(name, "--hash and --id need a value");
    return std::nullopt;
  }
  if (h.value) {
    m.hash = nullptr;
    for (const hash_choice& c : hashes)
      if (*h.value == c.name) m.hash = &c;
    if (m.hash == nullptr) {
      usage_error(name, "--hash is sm3, sha1 or sha256");
      return std::nullopt;
    }
  }
  if (id.value) {
    if (id.value->empty() || id.value->size() > 8191) {
      usage_error(name, "--id has 1 to 8191 characters");
      return std::nullopt;
    }
    m.id = *id.value;
  }
  m.is_digest = take_flag(a, "--digest");
  return m;
}

// The container's public key as PEM on standard output or into --out;
// `unencodable` is the message when the key cannot be encoded.
int print_public_key(HCONTAINER c, bool sign, const option_value& out, const char* unencodable) {
  auto k = export_key(c, sign);
  if (!k) return exit_failed;
  auto pem = to_pem(*k);
  if (!pem) return fail(unencodable);
  return print_or_write(*pem, out) ? exit_ok : exit_failed;
}

// --- key gen ------------------------------------------------------------------------

int run_gen(context& ctx, args& a) {
  const char* name = "key gen";
  if (a.empty() || (a[0] != "rsa" && a[0] != "sm2")) return usage_error(name, "give rsa or sm2");
  bool sm2 = a[0] == "sm2";
  a.erase(a.begin());
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  option_value bits_opt = take_option(a, "--bits");
  option_value pin_opt = take_option(a, "--pin");
  option_value out = take_option(a, "--out");
  bool create = take_flag(a, "--create");
  if (bits_opt.missing || pin_opt.missing || out.missing)
    return usage_error(name, "an option needs a value");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  uint32_t bits = 2048;
  if (bits_opt.value) {
    auto b = parse_number(*bits_opt.value);
    if (sm2 || !b || (*b != 1024 && *b != 2048))
      return usage_error(name, "--bits is 1024 or 2048 (RSA only)");
    bits = *b;
  }
  // GM/T 0016 generates an SM2 signature key pair only; an SM2 exchange key
  // pair is imported in an envelope.
  if (sm2 && !t->sign)
    return usage_error(name, "an SM2 key pair is generated as the signature key pair");

  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  if (!pin) return exit_failed;
  open_application app;
  if (!app.open(ctx, t->app) || !login(app.get(), USER_TYPE, *pin)) return exit_failed;
  HCONTAINER cont = nullptr;
  ULONG rc = SKF_OpenContainer(app.get(), t->container.data(), &cont);
  if (rc != SAR_OK && create) rc = SKF_CreateContainer(app.get(), t->container.data(), &cont);
  if (!check(rc, create ? "SKF_CreateContainer" : "SKF_OpenContainer")) return exit_failed;
  std::unique_ptr<void, ULONG (*)(HCONTAINER)> closer(cont, SKF_CloseContainer);

  if (sm2) {
    ECCPUBLICKEYBLOB pub;
    if (!check(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), "SKF_GenECCKeyPair")) return exit_failed;
  } else {
    RSAPUBLICKEYBLOB pub;
    rc = t->sign ? SKF_GenRSAKeyPair(cont, bits, &pub) : SKF_GenRSAKeyPairEx(cont, 0, bits, &pub);
    if (!check(rc, t->sign ? "SKF_GenRSAKeyPair" : "SKF_GenRSAKeyPairEx")) return exit_failed;
  }
  return print_public_key(cont, t->sign, out, "cannot encode the public key");
}

// --- key export ---------------------------------------------------------------------

int run_export(context& ctx, args& a) {
  const char* name = "key export";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container)) return exit_failed;
  return print_public_key(cont.get(), t->sign, out, "the exported key is not a valid public key");
}

// --- sign ------------------------------------------------------------------------

int run_sign(context& ctx, args& a) {
  const char* name = "sign";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  auto m = take_message_options(a, name);
  if (!m) return exit_usage;
  option_value pin_opt = take_option(a, "--pin");
  option_value out = take_option(a, "--out");
  bool interactive = take_flag(a, "--interactive");
  option_value timeout_opt = take_option(a, "--timeout");
  if (pin_opt.missing || out.missing || timeout_opt.missing)
    return usage_error(name, "an option needs a value");
  if (timeout_opt.value && !interactive)
    return usage_error(name, "--timeout goes with --interactive");
  uint32_t timeout = 30;
  if (timeout_opt.value) {
    auto v = parse_number(*timeout_opt.value, 86400);
    if (!v) return usage_error(name, "--timeout is 0 to 86400 seconds");
    timeout = *v;
  }
  if (a.size() != 1) return usage_error(name, "give the data (hex, @FILE or -)");
  auto data = read_data(a[0]);
  if (!data) return exit_failed;

  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container, &*pin)) return exit_failed;
  auto k = export_key(cont.get(), t->sign);
  if (!k) return exit_failed;

  bytes signature;
  if (k->sm2) {
    bytes e = m->is_digest ? *data : sm2_e(*k, m->id, *data);
    if (e.size() != 32) return fail("an SM2 digest has 32 bytes");
    ECCSIGNATUREBLOB sig;
    if (interactive) {
      fprintf(stderr, "confirm the signature on the token (%u s)\n", timeout);
      ULONG rc =
          SKF_ECCSignDataInteractive(cont.get(), t->sign ? 1 : 0, timeout, e.data(), 32, &sig);
      if (!check(rc, "SKF_ECCSignDataInteractive")) return exit_failed;
    } else {
      ULONG rc = t->sign ? SKF_ECCSignData(cont.get(), e.data(), 32, &sig)
                         : SKF_ECCSignDataEx(cont.get(), 0, e.data(), 32, &sig);
      if (!check(rc, t->sign ? "SKF_ECCSignData" : "SKF_ECCSignDataEx")) return exit_failed;
    }
    signature.assign(sig.r + 32, sig.r + 64);
    signature.insert(signature.end(), sig.s + 32, sig.s + 64);
  } else {
    bytes h_value = m->is_digest ? *data : digest(m->hash->md(), *data);
    if (h_value.size() != static_cast<size_t>(EVP_MD_get_size(m->hash->md())))
      return fail(std::string("a ") + m->hash->name + " digest has " +
                  std::to_string(EVP_MD_get_size(m->hash->md())) + " bytes");
    ULONG n = 256;
    signature.assign(n, 0);
    ULONG rc;
    if (interactive) {
      // The token wraps the digest in its DigestInfo.
      fprintf(stderr, "confirm the signature on the token (%u s)\n", timeout);
      rc = SKF_RSASignDataInteractive(cont.get(), t->sign ? 1 : 0, m->hash->alg, h_value.data(),
                                      static_cast<ULONG>(h_value.size()), timeout, signature.data(),
                                      &n);
      if (!check(rc, "SKF_RSASignDataInteractive")) return exit_failed;
    } else if (t->sign) {
      bytes info = m->hash->info;
      info.insert(info.end(), h_value.begin(), h_value.end());
      rc = SKF_RSASignData(cont.get(), info.data(), static_cast<ULONG>(info.size()),
                           signature.data(), &n);
    } else {
      rc = SKF_RSASignEx(cont.get(), 0, m->hash->alg, h_value.data(),
                         static_cast<ULONG>(h_value.size()), signature.data(), &n);
    }
    if (!interactive && !check(rc, t->sign ? "SKF_RSASignData" : "SKF_RSASignEx"))
      return exit_failed;
    signature.resize(n);
  }
  if (out.value) return write_data(signature, *out.value) ? exit_ok : exit_failed;
  printf("%s\n", to_hex(signature).c_str());
  return exit_ok;
}

// --- verify ---------------------------------------------------------------------

// An SM2 signature as r || s (64 bytes) or DER.
std::optional<std::pair<bytes, bytes>> sm2_signature(const bytes& sig) {
  if (sig.size() == 64)
    return std::make_pair(bytes(sig.begin(), sig.begin() + 32), bytes(sig.begin() + 32, sig.end()));
  const unsigned char* p = sig.data();
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (s == nullptr || p != sig.data() + sig.size()) {
    ECDSA_SIG_free(s);
    return std::nullopt;
  }
  const BIGNUM *r = nullptr, *sv = nullptr;
  ECDSA_SIG_get0(s, &r, &sv);
  bytes rb(32), sb(32);
  bool ok = BN_bn2binpad(r, rb.data(), 32) == 32 && BN_bn2binpad(sv, sb.data(), 32) == 32;
  ECDSA_SIG_free(s);
  if (!ok) return std::nullopt;
  return std::make_pair(rb, sb);
}

int run_verify(context& ctx, args& a) {
  const char* name = "verify";
  option_value pubkey = take_option(a, "--pubkey");
  if (pubkey.missing) return usage_error(name, "--pubkey needs a file name");
  std::optional<container_target> t;
  if (!pubkey.value) {
    t = take_target(a, name);
    if (!t) return exit_usage;
  }
  auto m = take_message_options(a, name);
  if (!m) return exit_usage;
  if (a.size() != 2) return usage_error(name, "give the data and the signature (hex, @FILE or -)");
  auto data = read_data(a[0]);
  if (!data) return exit_failed;
  auto sig = read_data(a[1]);
  if (!sig) return exit_failed;

  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  std::optional<public_key> k;
  if (pubkey.value) {
    k = from_pem_file(*pubkey.value);
  } else {
    open_app_container cont;
    if (!cont.open(ctx, t->app, t->container)) return exit_failed;
    k = export_key(cont.get(), t->sign);
  }
  if (!k) return exit_failed;

  ULONG rc;
  if (k->sm2) {
    bytes e = m->is_digest ? *data : sm2_e(*k, m->id, *data);
    if (e.size() != 32) return fail("an SM2 digest has 32 bytes");
    auto rs = sm2_signature(*sig);
    if (!rs) return fail("an SM2 signature is r || s (64 bytes) or DER");
    ECCSIGNATUREBLOB s;
    memset(&s, 0, sizeof s);
    memcpy(s.r + 32, rs->first.data(), 32);
    memcpy(s.s + 32, rs->second.data(), 32);
    rc = SKF_ECCVerify(h, reinterpret_cast<ECCPUBLICKEYBLOB*>(k->blob.data()), e.data(), 32, &s);
    if (!check(rc, "SKF_ECCVerify")) return exit_failed;
  } else {
    bytes info = m->hash->info;
    bytes h_value = m->is_digest ? *data : digest(m->hash->md(), *data);
    info.insert(info.end(), h_value.begin(), h_value.end());
    if (sig->size() != k->bits() / 8) return fail("the signature does not have the key's length");
    rc = SKF_RSAVerify(h, reinterpret_cast<RSAPUBLICKEYBLOB*>(k->blob.data()), info.data(),
                       static_cast<ULONG>(info.size()), sig->data(),
                       static_cast<ULONG>(sig->size()));
    if (!check(rc, "SKF_RSAVerify")) return exit_failed;
  }
  printf("signature verified\n");
  return exit_ok;
}

const registrar reg{{
    {"key gen",
     "rsa|sm2 --app NAME --container NAME [--create] [--sign|--exchange] [--bits 1024|2048] [--pin "
     "PIN] "
     "[--out FILE]",
     "log in, generate a key pair in a container, print its public key (PEM)", run_gen},
    {"key export", "--app NAME --container NAME [--sign|--exchange] [--out FILE]",
     "export a container's public key as PEM", run_export},
    {"sign",
     "--app NAME --container NAME [--sign|--exchange] [--hash sm3|sha1|sha256] [--id ID] "
     "[--digest] "
     "[--pin PIN] [--out FILE] [--interactive [--timeout S]] DATA",
     "log in and sign DATA (hex, @FILE or -): SM2 r||s or an RSA PKCS#1 v1.5 signature; "
     "--interactive waits for the confirmation on the token",
     run_sign},
    {"verify",
     "(--app NAME --container NAME [--sign|--exchange] | --pubkey PEM) [--hash sm3|sha1|sha256] "
     "[--id ID] "
     "[--digest] DATA SIGNATURE",
     "verify a signature on the token with a container's key or a PEM public key", run_verify},
}};

}  // namespace
}  // namespace skftool
