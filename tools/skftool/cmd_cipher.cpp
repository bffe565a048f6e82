// Cipher commands: encrypt, decrypt and mac with a session key on the token,
// and encrypt and decrypt with a container's RSA or SM2 key pair (--rsa,
// --sm2).
//
// The key is given in hex (--key) or generated on the token (--generate,
// encryption only: a generated key never leaves the token). Without --app it
// is set at device level (SKF_SetSymmKey, the token's reserved container);
// with --app and --container it goes into that container, after a user
// login when --pin is given. The key slot is closed when the command ends.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "commands.h"

namespace skftool {

namespace {

struct alg_name {
  const char* name;
  ULONG id;
};

const alg_name algorithms[] = {
    {"sm1-ecb", SGD_SM1_ECB},     {"sm1-cbc", SGD_SM1_CBC},     {"sm1-cfb", SGD_SM1_CFB},
    {"sm1-ofb", SGD_SM1_OFB},     {"sm1-mac", SGD_SM1_MAC},     {"ssf33-ecb", SGD_SSF33_ECB},
    {"ssf33-cbc", SGD_SSF33_CBC}, {"ssf33-cfb", SGD_SSF33_CFB}, {"ssf33-ofb", SGD_SSF33_OFB},
    {"ssf33-mac", SGD_SSF33_MAC}, {"sm4-ecb", SGD_SM4_ECB},     {"sm4-cbc", SGD_SM4_CBC},
    {"sm4-cfb", SGD_SM4_CFB},     {"sm4-ofb", SGD_SM4_OFB},     {"sm4-mac", SGD_SM4_MAC},
};

// Overwrites a buffer that held a key.
void wipe(bytes& b) {
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  b.clear();
}

// What every cipher command takes.
struct key_options {
  ULONG alg = SGD_SM4_CBC;
  bool named_alg = true;
  bytes key;  // wiped by the destructor
  bool generate = false;
  bytes iv;
  bool have_iv = false;
  ULONG padding = SKF_PADDING_PKCS7;
  std::string app, container, pin;
  std::string out;
  size_t chunk = 0;  // 0: one call
  ~key_options() {
    wipe(key);
    for (char& c : pin) c = 0;
  }
};

bool is_chaining_mode(ULONG alg) {
  ULONG mode = alg & 0x1F;
  return (alg & 0x80000000u) == 0 && (mode == 2 || mode == 4 || mode == 8);
}

// Reads the options; a usage error has been printed when it returns false
// with *rc set.
bool parse_key_options(const char* cmd, args& a, key_options& o, int* rc, bool allow_generate) {
  auto fail_usage = [&](const std::string& msg) {
    *rc = usage_error(cmd, msg);
    return false;
  };
  option_value v = take_option(a, "--alg");
  if (v.missing) return fail_usage("--alg needs a value");
  if (v.value) {
    bool found = false;
    for (const alg_name& n : algorithms) {
      if (*v.value == n.name) {
        o.alg = n.id;
        found = true;
      }
    }
    if (!found) {
      std::optional<uint32_t> num = parse_number(*v.value);
      if (!num) return fail_usage("unknown algorithm \"" + *v.value + "\"");
      o.alg = *num;
      o.named_alg = false;
    }
  }
  o.generate = allow_generate && take_flag(a, "--generate");
  v = take_option(a, "--key");
  if (v.missing) return fail_usage("--key needs a value");
  if (v.value) {
    std::optional<bytes> k = parse_hex(*v.value);
    for (char& c : *v.value) c = 0;
    if (!k) return fail_usage("--key takes hex digits");
    o.key = std::move(*k);
  }
  if (o.generate == !o.key.empty()) {
    return fail_usage(allow_generate ? "give either --key HEX or --generate" : "--key HEX is needed");
  }
  // SM1, SSF33 and SM4 have 16-byte keys; the maker's identifiers 8 to 32.
  if (!o.generate) {
    size_t n = o.key.size();
    if (o.named_alg ? n != 16 : (n != 8 && n != 16 && n != 24 && n != 32))
      return fail_usage("the key has " + std::to_string(n) + " bytes; " +
                        (o.named_alg ? "16 are needed" : "8, 16, 24 or 32 are needed"));
  }
  v = take_option(a, "--iv");
  if (v.missing) return fail_usage("--iv needs a value");
  if (v.value) {
    std::optional<bytes> iv = parse_hex(*v.value);
    if (!iv || iv->size() > 32) return fail_usage("--iv takes at most 32 bytes in hex");
    o.iv = std::move(*iv);
    o.have_iv = true;
  }
  v = take_option(a, "--padding");
  if (v.missing) return fail_usage("--padding needs a value");
  if (v.value) {
    if (*v.value == "pkcs7") {
      o.padding = SKF_PADDING_PKCS7;
    } else if (*v.value == "none") {
      o.padding = SKF_PADDING_NONE;
    } else {
      return fail_usage("--padding is pkcs7 or none");
    }
  }
  for (auto [name, field] : {std::pair{"--app", &o.app}, std::pair{"--container", &o.container},
                             std::pair{"--pin", &o.pin}, std::pair{"--out", &o.out}}) {
    v = take_option(a, name);
    if (v.missing) return fail_usage(std::string(name) + " needs a value");
    if (v.value) *field = *v.value;
  }
  if (o.app.empty() != o.container.empty()) return fail_usage("--app and --container go together");
  if (o.generate && o.app.empty()) return fail_usage("--generate needs --app and --container");
  if (!o.pin.empty() && o.app.empty()) return fail_usage("--pin needs --app");
  v = take_option(a, "--chunk");
  if (v.missing) return fail_usage("--chunk needs a value");
  if (v.value) {
    std::optional<uint32_t> n = parse_number(*v.value, 1u << 24);
    if (!n || *n == 0) return fail_usage("--chunk takes a byte count from 1");
    o.chunk = *n;
  }
  return true;
}

// Opens --app/--container (and logs in with --pin) for one command.
class container_session {
 public:
  ~container_session() {
    if (container_ != nullptr) SKF_CloseContainer(container_);
    if (app_ != nullptr) SKF_CloseApplication(app_);
  }
  bool open(DEVHANDLE dev, std::string& app, std::string& container, std::string& pin) {
    if (!check(SKF_OpenApplication(dev, app.data(), &app_), "SKF_OpenApplication")) return false;
    if (!pin.empty()) {
      ULONG retry = 0;
      bool ok = check(SKF_VerifyPIN(app_, USER_TYPE, pin.data(), &retry), "SKF_VerifyPIN");
      for (char& c : pin) c = 0;
      if (!ok) return false;
    }
    return check(SKF_OpenContainer(app_, container.data(), &container_), "SKF_OpenContainer");
  }
  HCONTAINER container() const { return container_; }

 private:
  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
};

// The key handle and what holds it; closes everything it opened.
class key_session {
 public:
  ~key_session() {
    if (key_ != nullptr) SKF_CloseHandle(key_);
  }
  bool open(DEVHANDLE dev, key_options& o) {
    // The library reads the algorithm's key length from the buffer: give it
    // the whole 32-byte field.
    bytes field(32, 0);
    std::copy(o.key.begin(), o.key.end(), field.begin());
    bool ok = open_with(dev, o, field);
    wipe(field);
    return ok;
  }
  HANDLE key() const { return key_; }

 private:
  bool open_with(DEVHANDLE dev, key_options& o, bytes& field) {
    if (o.app.empty()) return check(SKF_SetSymmKey(dev, field.data(), o.alg, &key_), "SKF_SetSymmKey");
    if (!holder_.open(dev, o.app, o.container, o.pin)) return false;
    if (o.generate)
      return check(SKF_GenerateSessionKey(holder_.container(), o.alg, &key_), "SKF_GenerateSessionKey");
    return check(SKF_SetSessionKey(holder_.container(), field.data(), o.alg, &key_), "SKF_SetSessionKey");
  }

  container_session holder_;  // closed after the key
  HANDLE key_ = nullptr;
};

BLOCKCIPHERPARAM param_of(const key_options& o) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if (!o.iv.empty()) memcpy(p.IV, o.iv.data(), o.iv.size());
  p.IVLen = static_cast<ULONG>(o.iv.size());
  p.PaddingType = o.padding;
  return p;
}

using one_shot_fn = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
using final_fn = ULONG (*)(HANDLE, BYTE*, ULONG*);

// A call with a size query first; its output is appended.
bool call_into(bytes& out, const char* name, const std::function<ULONG(BYTE*, ULONG*)>& f) {
  ULONG len = 0;
  if (!check(f(nullptr, &len), name)) return false;
  // A null output asks for the size only: a call whose output is empty
  // still needs a buffer to take the data in.
  size_t at = out.size();
  out.resize(at + len + 1);
  if (!check(f(out.data() + at, &len), name)) return false;
  out.resize(at + len);
  return true;
}

// The whole input in one call, or in --chunk pieces of updates and a final.
bool run_stream(HANDLE key, bytes& in, size_t chunk, one_shot_fn one_shot, const char* one_shot_name,
                one_shot_fn update, const char* update_name, final_fn final_call, const char* final_name,
                bytes& out) {
  if (chunk == 0) {
    return call_into(out, one_shot_name, [&](BYTE* p, ULONG* n) {
      return one_shot(key, in.data(), static_cast<ULONG>(in.size()), p, n);
    });
  }
  for (size_t at = 0; at < in.size(); at += chunk) {
    ULONG n = static_cast<ULONG>(std::min(chunk, in.size() - at));
    if (!call_into(out, update_name, [&](BYTE* p, ULONG* len) { return update(key, in.data() + at, n, p, len); }))
      return false;
  }
  return call_into(out, final_name, [&](BYTE* p, ULONG* n) { return final_call(key, p, n); });
}

// --- Public-key modes --------------------------------------------------------

// An ECCCIPHERBLOB as bytes: the 164-byte fixed part and CipherLen bytes.
constexpr size_t ecc_cipher_fixed = 164;

int run_public_key(context& ctx, args& a, bool encrypt, bool rsa) {
  const char* cmd = encrypt ? "encrypt" : "decrypt";
  bool sign = take_flag(a, "--sign-key");
  std::string app, container, pin, out;
  for (auto [name, field] : {std::pair{"--app", &app}, std::pair{"--container", &container},
                             std::pair{"--pin", &pin}, std::pair{"--out", &out}}) {
    option_value v = take_option(a, name);
    if (v.missing) return usage_error(cmd, std::string(name) + " needs a value");
    if (v.value) *field = *v.value;
  }
  if (app.empty() || container.empty()) return usage_error(cmd, "--rsa and --sm2 need --app and --container");
  for (const std::string& opt : a)
    if (opt.size() > 2 && opt.compare(0, 2, "--") == 0)
      return usage_error(cmd, opt + " does not go with --rsa or --sm2");
  if (a.size() != 1) return usage_error(cmd, "one DATA argument expected");
  std::optional<bytes> in = read_data(a[0]);
  if (!in) return exit_failed;
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  container_session s;
  if (!s.open(dev, app, container, pin)) return exit_failed;
  BYTE flag = sign ? 1 : 0;
  bytes result;
  if (rsa) {
    result.resize(512);
    ULONG len = static_cast<ULONG>(result.size());
    ULONG rc = encrypt ? SKF_RSAEncrypt(s.container(), flag, in->data(), static_cast<ULONG>(in->size()),
                                        result.data(), &len)
                       : SKF_RSADecrypt(s.container(), flag, in->data(), static_cast<ULONG>(in->size()),
                                        result.data(), &len);
    if (!check(rc, encrypt ? "SKF_RSAEncrypt" : "SKF_RSADecrypt")) return exit_failed;
    result.resize(len);
  } else if (encrypt) {
    // Encryption needs only the public key: exported, then used on the token.
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    if (!check(SKF_ExportPublicKey(s.container(), sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&pub), &len),
               "SKF_ExportPublicKey"))
      return exit_failed;
    if (len != sizeof pub) return fail("the container holds no SM2 key pair");
    result.assign(ecc_cipher_fixed + std::max<size_t>(in->size(), 1), 0);
    if (!check(SKF_ExtECCEncrypt(dev, &pub, in->data(), static_cast<ULONG>(in->size()),
                                 reinterpret_cast<ECCCIPHERBLOB*>(result.data())),
               "SKF_ExtECCEncrypt"))
      return exit_failed;
    result.resize(ecc_cipher_fixed + in->size());
  } else {
    uint32_t cipher_len = 0;
    if (in->size() >= ecc_cipher_fixed) memcpy(&cipher_len, in->data() + 160, 4);
    if (in->size() < ecc_cipher_fixed || cipher_len != in->size() - ecc_cipher_fixed)
      return fail("not an SM2 ciphertext (ECCCIPHERBLOB with its ciphertext)");
    result.resize(cipher_len + 1);
    ULONG len = cipher_len;
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(in->data());
    ULONG rc = sign ? SKF_ECCPrvKeyDecryptEx(s.container(), 1, blob, result.data(), &len)
                    : SKF_ECCDecrypt(s.container(), blob, result.data(), &len);
    if (!check(rc, sign ? "SKF_ECCPrvKeyDecryptEx" : "SKF_ECCDecrypt")) return exit_failed;
    result.resize(len);
  }
  return write_data(result, out) ? exit_ok : exit_failed;
}

int run_cipher(context& ctx, args& a, bool encrypt) {
  bool rsa = take_flag(a, "--rsa");
  bool sm2 = take_flag(a, "--sm2");
  if (rsa && sm2) return usage_error(encrypt ? "encrypt" : "decrypt", "--rsa or --sm2, not both");
  if (rsa || sm2) return run_public_key(ctx, a, encrypt, rsa);
  const char* cmd = encrypt ? "encrypt" : "decrypt";
  key_options o;
  int rc = exit_ok;
  if (!parse_key_options(cmd, a, o, &rc, encrypt)) return rc;
  if (a.size() != 1) return usage_error(cmd, "one DATA argument expected");
  if (is_chaining_mode(o.alg) && !o.have_iv) return usage_error(cmd, "this mode needs --iv");
  std::optional<bytes> in = read_data(a[0]);
  if (!in) return exit_failed;
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  key_session s;
  if (!s.open(dev, o)) return exit_failed;
  bytes out;
  BLOCKCIPHERPARAM p = param_of(o);
  bool ok = encrypt ? check(SKF_EncryptInit(s.key(), p), "SKF_EncryptInit") &&
                          run_stream(s.key(), *in, o.chunk, SKF_Encrypt, "SKF_Encrypt", SKF_EncryptUpdate,
                                     "SKF_EncryptUpdate", SKF_EncryptFinal, "SKF_EncryptFinal", out)
                    : check(SKF_DecryptInit(s.key(), p), "SKF_DecryptInit") &&
                          run_stream(s.key(), *in, o.chunk, SKF_Decrypt, "SKF_Decrypt", SKF_DecryptUpdate,
                                     "SKF_DecryptUpdate", SKF_DecryptFinal, "SKF_DecryptFinal", out);
  if (!ok) return exit_failed;
  return write_data(out, o.out) ? exit_ok : exit_failed;
}

int run_encrypt(context& ctx, args& a) { return run_cipher(ctx, a, true); }
int run_decrypt(context& ctx, args& a) { return run_cipher(ctx, a, false); }

int run_mac(context& ctx, args& a) {
  key_options o;
  o.alg = SGD_SM4_MAC;
  int rc = exit_ok;
  if (!parse_key_options("mac", a, o, &rc, false)) return rc;
  if (a.size() != 1) return usage_error("mac", "one DATA argument expected");
  std::optional<bytes> in = read_data(a[0]);
  if (!in) return exit_failed;
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  key_session s;
  if (!s.open(dev, o)) return exit_failed;
  BLOCKCIPHERPARAM p = param_of(o);
  HANDLE mac = nullptr;
  if (!check(SKF_MacInit(s.key(), &p, &mac), "SKF_MacInit")) return exit_failed;
  bytes out;
  bool ok;
  if (o.chunk == 0) {
    ok = call_into(out, "SKF_Mac", [&](BYTE* q, ULONG* n) {
      return SKF_Mac(mac, in->data(), static_cast<ULONG>(in->size()), q, n);
    });
  } else {
    ok = true;
    for (size_t at = 0; ok && at < in->size(); at += o.chunk) {
      ULONG n = static_cast<ULONG>(std::min(o.chunk, in->size() - at));
      ok = check(SKF_MacUpdate(mac, in->data() + at, n), "SKF_MacUpdate");
    }
    ok = ok && call_into(out, "SKF_MacFinal", [&](BYTE* q, ULONG* n) { return SKF_MacFinal(mac, q, n); });
  }
  SKF_CloseHandle(mac);
  if (!ok) return exit_failed;
  return write_data(out, o.out) ? exit_ok : exit_failed;
}

#define KEY_USAGE                                                                           \
  "[--alg sm4-ecb|sm4-cbc|sm4-cfb|sm4-ofb|sm1-...|ssf33-...|0xID] [--iv HEX] "              \
  "[--padding pkcs7|none] [--app NAME --container NAME [--pin PIN]] [--chunk N] [--out FILE]"

#define PUBLIC_KEY_USAGE \
  " | (--rsa | --sm2) --app NAME --container NAME [--pin PIN] [--sign-key] [--out FILE] DATA"

const registrar reg{{
    {"encrypt", "(--key HEX | --generate) " KEY_USAGE " DATA" PUBLIC_KEY_USAGE,
     "encrypt DATA (hex, @FILE or -) with a session key (default sm4-cbc, pkcs7) or a container's "
     "public key (SM2 output: an ECCCIPHERBLOB)",
     run_encrypt},
    {"decrypt", "--key HEX " KEY_USAGE " DATA" PUBLIC_KEY_USAGE,
     "decrypt DATA with a session key or a container's private key", run_decrypt},
    {"mac", "--key HEX " KEY_USAGE " DATA",
     "MAC of DATA with a session key (CBC-MAC; default sm4-mac, pkcs7, zero IV)", run_mac},
}};

}  // namespace
}  // namespace skftool
