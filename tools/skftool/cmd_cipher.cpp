// Cipher commands: encrypt, decrypt and mac with a session key on the token,
// and encrypt and decrypt with a container's RSA or SM2 key pair (--rsa,
// --sm2).
//
// The key is given in hex (--key) or generated on the token (--generate,
// encryption only: a generated key never leaves the token). Without --app it
// is set at device level (SKF_SetSymmKey, the token's reserved container);
// with --app and --container it goes into that container, after a user
// login when --pin is given. The key slot is closed when the command ends.
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app_common.h"
#include "commands.h"
#include "ossl.h"
#include "public_key.h"

namespace skftool {

namespace {

// Ties a name accepted by --alg to its SKF identifier. An identifier absent from the table can
// still be given as a number.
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
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // not read again. Only size() bytes are cleared, so this must run before the buffer is shrunk.
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  b.clear();
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// What the cipher commands take from the command line.
struct cipher_options {
  // An empty text means that the option was not given. run_cipher uses this to refuse session-key
  // options beside --rsa or --sm2, and parse_key_options to choose defaults.
  std::string alg_text, key_text, iv_text, padding_text, data;
  bool generate = false;
  std::string app, container, out, format = "blob";
  pin_source pin;
  size_t chunk = 0;  // 0: one call
  bool rsa = false, sm2 = false, exchange = false;
  // parse_key_options wipes the key text as soon as it is parsed; this covers the paths that
  // return before that.
  ~cipher_options() { wipe(key_text); }
};

// The session-key settings read from the options.
struct key_options {
  // These defaults stand when --alg is not given, which is how run_mac can put its own algorithm
  // here before parsing.
  ULONG alg = SGD_SM4_CBC;
  bool named_alg = true;
  bytes key;  // wiped by the destructor
  bool generate = false;
  bytes iv;
  bool have_iv = false;
  ULONG padding = SKF_PADDING_PKCS7;
  std::string app, container;
  pin_source* pin = nullptr;
  std::string out;
  size_t chunk = 0;
  ~key_options() { wipe(key); }
};

bool is_chaining_mode(ULONG alg) {
  // The low five bits select the mode: 0x402 & 0x1F is 2 and counts as chaining, while 0x410 gives
  // 16 and does not. Identifiers with the top bit set are the maker's own and do not follow this
  // layout, so run_cipher does not insist on an IV for them.
  ULONG mode = alg & 0x1F;
  return (alg & 0x80000000u) == 0 && (mode == 2 || mode == 4 || mode == 8);
}

// CFB and OFB are stream modes: no padding unless asked for, as openssl enc.
bool is_stream_mode(ULONG alg) {
  ULONG mode = alg & 0x1F;
  return (alg & 0x80000000u) == 0 && (mode == 4 || mode == 8);
}

// Reads the options; a usage error has been printed when it returns false
// with *rc set.
bool parse_key_options(cipher_options& c, key_options& o, int* rc, bool allow_generate) {
  auto fail_usage = [&](const std::string& msg) {
    *rc = usage_error(msg);
    return false;
  };
  if (!c.alg_text.empty()) {
    bool found = false;
    for (const alg_name& n : algorithms) {
      if (c.alg_text == n.name) {
        o.alg = n.id;
        found = true;
      }
    }
    if (!found) {
      // A text that matches no name may still be a number. named_alg then becomes false, which
      // relaxes the key length rule below, even if the number equals an identifier in the table.
      std::optional<uint32_t> num = parse_number(c.alg_text);
      if (!num) return fail_usage("unknown algorithm \"" + c.alg_text + "\"");
      o.alg = *num;
      o.named_alg = false;
    }
  }
  o.generate = allow_generate && c.generate;
  if (!c.key_text.empty()) {
    std::optional<bytes> k = parse_hex(c.key_text);
    // Wiped before the result is tested, so the text is gone even when it was not valid hex.
    wipe(c.key_text);
    if (!k) return fail_usage("--key takes hex digits");
    o.key = std::move(*k);
    wipe(*k);
  }
  // True when both or neither are given. With --generate and a key, both sides are true; with
  // neither, both are false. Just one source passes.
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
  if (!c.iv_text.empty()) {
    std::optional<bytes> iv = parse_hex(c.iv_text);
    // The limit matters beyond the message: param_of copies the whole IV into the fixed field of
    // BLOCKCIPHERPARAM without a further check.
    if (!iv || iv->size() > 32) return fail_usage("--iv takes at most 32 bytes in hex");
    o.iv = std::move(*iv);
    o.have_iv = true;
  }
  // Must come after the algorithm is settled, since the default depends on its mode.
  if (c.padding_text.empty())
    o.padding = is_stream_mode(o.alg) ? SKF_PADDING_NONE : SKF_PADDING_PKCS7;
  else
    o.padding = c.padding_text == "none" ? SKF_PADDING_NONE : SKF_PADDING_PKCS7;
  o.app = c.app;
  o.container = c.container;
  o.pin = &c.pin;
  o.out = c.out;
  o.chunk = c.chunk;
  // Testing the application is enough, because add_cipher_options makes --app and --container
  // require each other.
  if (o.generate && o.app.empty()) return fail_usage("--generate needs --app and --container");
  return true;
}

// Opens --app/--container (and logs in with --pin) for one command.
class container_session {
 public:
  // Logs in when the PIN source holds a PIN (the cipher commands do not
  // prompt: encryption needs no login).
  bool open(DEVHANDLE dev, const std::string& app, const std::string& container, pin_source* pin) {
    // The application is opened first, the login applies to it, and the container comes last.
    // Members are destroyed in reverse, so a failure at any step closes just what was opened.
    if (!app_.open(dev, app)) return false;
    if (pin != nullptr && (!pin->text.empty() || !pin->file.empty())) {
      auto p = get_pin(*pin, "user PIN: ");
      if (!p || !login(app_.get(), USER_TYPE, *p)) return false;
    }
    return container_.open(app_.get(), app, container);
  }
  HCONTAINER container() const { return container_.get(); }

 private:
  open_application app_;
  open_container container_;  // closed before the application
};

// The key handle and what holds it; closes everything it opened.
class key_session {
 public:
  ~key_session() {
    // This body runs before the members are destroyed, so the key handle is closed while its
    // container is still open.
    if (key_ != nullptr) SKF_CloseHandle(key_);
  }
  bool open(DEVHANDLE dev, key_options& o) {
    // The library reads the algorithm's key length from the buffer: give it
    // the whole 32-byte field.
    bytes field(32, 0);
    // parse_key_options admits at most 32 key bytes, so the copy fits. A 16-byte key leaves 16
    // zero bytes behind it; a generated key leaves the field zero and unused.
    std::copy(o.key.begin(), o.key.end(), field.begin());
    bool ok = open_with(dev, o, field);
    wipe(field);
    return ok;
  }
  HANDLE key() const { return key_; }

 private:
  bool open_with(DEVHANDLE dev, key_options& o, bytes& field) {
    // With no application the key is set on the device itself and holder_ stays unopened.
    // Generation is not considered here, as the parser has refused it without an application.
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
  // p.IV is zeroed above, so a short or missing IV leaves zeros after it, while IVLen keeps the
  // length actually given.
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
                bytes& out, progress* bar) {
  // A chunk of 0 means one call. Otherwise the updates may hold data back, so the final call is
  // needed to get the rest, and with empty input it is the only call made.
  if (chunk == 0) {
    return call_into(out, one_shot_name, [&](BYTE* p, ULONG* n) {
      return one_shot(key, in.data(), static_cast<ULONG>(in.size()), p, n);
    });
  }
  for (size_t at = 0; at < in.size(); at += chunk) {
    ULONG n = static_cast<ULONG>(std::min(chunk, in.size() - at));
    if (!call_into(out, update_name, [&](BYTE* p, ULONG* len) { return update(key, in.data() + at, n, p, len); }))
      return false;
    if (bar != nullptr) bar->advance(at + n);
  }
  return call_into(out, final_name, [&](BYTE* p, ULONG* n) { return final_call(key, p, n); });
}

// The hint after a length failure of a block mode without padding.
void block_hint(ULONG rc, const key_options& o) {
  // Reads the status left by the failed call, so nothing that could replace it may run in between.
  // Stream modes are left out because they take data of any length.
  if ((rc == SAR_INDATALENERR || rc == SAR_INVALIDPARAMERR) && o.padding == SKF_PADDING_NONE &&
      !is_stream_mode(o.alg))
    fprintf(stderr,
            "skftool: without padding the data must be whole 16-byte blocks (or give --padding "
            "pkcs7)\n");
}

// --- Public-key modes --------------------------------------------------------


int run_public_key(context& ctx, cipher_options& o, bool encrypt) {
  if (o.app.empty() || o.container.empty())
    return usage_error("--rsa and --sm2 need --app and --container");
  std::optional<bytes> in = read_data(o.data);
  if (!in) return exit_failed;
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  container_session s;
  if (!s.open(dev, o.app, o.container, &o.pin)) return exit_failed;
  const bool sign = !o.exchange;
  BYTE flag = sign ? 1 : 0;
  bytes result;
  if (o.rsa) {
    // Twice the size of the modulus field leaves room for the output in either direction; len
    // returns how much of it was used.
    result.resize(sizeof(RSAPUBLICKEYBLOB::Modulus) * 2);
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
    // A blob of another size is not an SM2 public key, and pub must not be used then.
    if (len != sizeof pub) return fail("the container holds no SM2 key pair");
    // At least one byte is reserved for the ciphertext, so empty input still has a place behind
    // the fixed part. SM2 ciphertext is as long as the plaintext, so the resize afterwards gives
    // the exact size.
    result.assign(ecc_cipher_fixed + std::max<size_t>(in->size(), 1), 0);
    if (!check(SKF_ExtECCEncrypt(dev, &pub, in->data(), static_cast<ULONG>(in->size()),
                                 reinterpret_cast<ECCCIPHERBLOB*>(result.data())),
               "SKF_ExtECCEncrypt"))
      return exit_failed;
    result.resize(ecc_cipher_fixed + in->size());
    if (o.format == "der") {
      auto der = sm2_cipher_der(result);
      if (!der) return fail("cannot encode the ciphertext as DER");
      result = std::move(*der);
    }
  } else {
    if (o.format == "der") {
      // DER input is turned into the blob form first, so the length checks below apply to both
      // formats.
      auto blob = sm2_cipher_blob(*in);
      if (!blob) return fail("not an SM2 ciphertext in the DER form (SEQUENCE of x, y, hash, ciphertext)");
      *in = std::move(*blob);
    }
    ECCCIPHERBLOB head;
    if (in->size() >= ecc_cipher_fixed) memcpy(&head, in->data(), ecc_cipher_fixed);
    // The size test comes first, because head is filled only when the whole fixed part is there.
    // The length must then match exactly: with 5 bytes after the fixed part, CipherLen has to be
    // 5.
    if (in->size() < ecc_cipher_fixed || head.CipherLen != in->size() - ecc_cipher_fixed)
      return fail("not an SM2 ciphertext (ECCCIPHERBLOB with its ciphertext; --format der for the DER form)");
    result.resize(head.CipherLen + 1);
    ULONG len = head.CipherLen;
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(in->data());
    // The two key pairs are reached through different calls: the signing pair through the extended
    // one, the exchange pair through the standard one.
    ULONG rc = sign ? SKF_ECCPrvKeyDecryptEx(s.container(), 1, blob, result.data(), &len)
                    : SKF_ECCDecrypt(s.container(), blob, result.data(), &len);
    if (!check(rc, sign ? "SKF_ECCPrvKeyDecryptEx" : "SKF_ECCDecrypt")) return exit_failed;
    result.resize(len);
  }
  return write_data(result, o.out) ? exit_ok : exit_failed;
}

int run_cipher(context& ctx, cipher_options& c, bool encrypt) {
  if (c.rsa || c.sm2) {
    // Refusing these options is better than ignoring them: the key pair decides the algorithm, and
    // the input goes in one call.
    if (!c.key_text.empty() || c.generate || !c.iv_text.empty() || !c.alg_text.empty() ||
        !c.padding_text.empty() || c.chunk != 0)
      return usage_error("--key, --generate, --alg, --iv, --padding and --chunk do not go with --rsa or --sm2");
    return run_public_key(ctx, c, encrypt);
  }
  if (c.format != "blob") return usage_error("--format goes with --sm2");
  key_options o;
  int rc = exit_ok;
  if (!parse_key_options(c, o, &rc, encrypt)) return rc;
  // Checked before the data is read and the token is opened, so a forgotten IV fails early. MAC
  // has no such test, as its IV defaults to zero.
  if (is_chaining_mode(o.alg) && !o.have_iv) return usage_error("this mode needs --iv");
  std::optional<bytes> in = read_data(c.data);
  if (!in) return exit_failed;
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  key_session s;
  if (!s.open(dev, o)) return exit_failed;
  bytes out;
  BLOCKCIPHERPARAM p = param_of(o);
  progress bar(ctx, encrypt ? "encrypting" : "decrypting", in->size());
  // Large data in pieces, so that progress shows.
  size_t chunk = o.chunk == 0 && in->size() >= (256u << 10) ? (64u << 10) : o.chunk;
  ULONG init = encrypt ? SKF_EncryptInit(s.key(), p) : SKF_DecryptInit(s.key(), p);
  if (!check(init, encrypt ? "SKF_EncryptInit" : "SKF_DecryptInit")) return exit_failed;
  bool ok = encrypt ? run_stream(s.key(), *in, chunk, SKF_Encrypt, "SKF_Encrypt", SKF_EncryptUpdate,
                                 "SKF_EncryptUpdate", SKF_EncryptFinal, "SKF_EncryptFinal", out, &bar)
                    : run_stream(s.key(), *in, chunk, SKF_Decrypt, "SKF_Decrypt", SKF_DecryptUpdate,
                                 "SKF_DecryptUpdate", SKF_DecryptFinal, "SKF_DecryptFinal", out, &bar);
  if (!ok) {
    block_hint(last_failure(), o);
    return exit_failed;
  }
  // Written only after the whole run has succeeded, so a failure midway produces no partial
  // output.
  return write_data(out, o.out) ? exit_ok : exit_failed;
}

int run_mac(context& ctx, cipher_options& c) {
  key_options o;
  // Set before parsing, which replaces it only if --alg is given. named_alg stays true, so the
  // default still demands a 16-byte key.
  o.alg = SGD_SM4_MAC;
  int rc = exit_ok;
  if (!parse_key_options(c, o, &rc, false)) return rc;
  // The parser picks no padding for stream modes; a MAC works on whole blocks, so without
  // --padding it is set back to PKCS#7 whatever the algorithm.
  if (c.padding_text.empty()) o.padding = SKF_PADDING_PKCS7;
  std::optional<bytes> in = read_data(c.data);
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
    // Updates give no output, so they need no size query; the MAC comes from the final call alone.
    // ok ends the loop at the first failure and also skips the final.
    for (size_t at = 0; ok && at < in->size(); at += o.chunk) {
      ULONG n = static_cast<ULONG>(std::min(o.chunk, in->size() - at));
      ok = check(SKF_MacUpdate(mac, in->data() + at, n), "SKF_MacUpdate");
    }
    ok = ok && call_into(out, "SKF_MacFinal", [&](BYTE* q, ULONG* n) { return SKF_MacFinal(mac, q, n); });
  }
  // The MAC handle is separate from the key's. It is closed on success and failure alike, before
  // the key session ends.
  SKF_CloseHandle(mac);
  if (!ok) return exit_failed;
  return write_data(out, o.out) ? exit_ok : exit_failed;
}

// The options of encrypt, decrypt and mac.
void add_cipher_options(CLI::App* c, cipher_options& o, const char* default_alg, bool encrypt,
                        bool public_key) {
  c->add_option("--alg", o.alg_text,
                "sm4-ecb|sm4-cbc|sm4-cfb|sm4-ofb|sm4-mac, sm1-..., ssf33-... or a number")
      ->type_name("ALG")
      ->default_str(default_alg);
  auto* key = c->add_option("--key", o.key_text, "the session key in hex (16 bytes)")->type_name("HEX");
  if (encrypt) {
    auto* gen = c->add_flag("--generate", o.generate,
                            "generate the key on the token (it never leaves it; needs --container)");
    key->excludes(gen);
    gen->excludes(key);
  }
  c->add_option("--iv", o.iv_text, "the IV in hex (CBC, CFB, OFB; MAC: default zero)")->type_name("HEX");
  c->add_option("--padding", o.padding_text, "pkcs7 or none")
      ->check(CLI::IsMember({"pkcs7", "none"}))
      ->default_str("pkcs7; none for CFB and OFB");
  auto* app = c->add_option("--app", o.app, "keep the key in a container of this application")
                  ->type_name("NAME");
  auto* cont = c->add_option("--container", o.container, "the container")->type_name("NAME");
  // Both or neither: the code behind relies on this when it tests only the application name.
  app->needs(cont);
  cont->needs(app);
  add_pin(c, o.pin, "--pin", "log in with the user PIN first");
  c->add_option("--chunk", o.chunk, "stream in pieces of N bytes (update calls and a final)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1u << 24));
  add_out(c, o.out, "write the result to FILE instead of hex on standard output");
  if (public_key) {
    auto* rsa = c->add_flag("--rsa", o.rsa, "with the container's RSA key pair");
    auto* sm2 = c->add_flag("--sm2", o.sm2, "with the container's SM2 key pair");
    rsa->excludes(sm2);
    sm2->excludes(rsa);
    add_key_pair(c, o.exchange);
    c->add_option("--format", o.format,
                  "SM2 ciphertext: blob (the token's ECCCIPHERBLOB) or der (GM/T 0009, as openssl)")
        ->check(CLI::IsMember({"blob", "der"}));
  }
  c->add_option("DATA", o.data, "hex digits, @FILE or -")->required();
}

void add(command_line& cl) {
  // The three commands share this object, and the callbacks keep it alive. When the last of them
  // is gone, its destructor wipes the key text.
  auto o = std::make_shared<cipher_options>();
  CLI::App* c = cl.command(nullptr, "encrypt",
                           "encrypt DATA with a session key or a container's public key (--rsa, --sm2)",
                           [o](context& ctx) { return run_cipher(ctx, *o, true); });
  add_cipher_options(c, *o, "sm4-cbc", true, true);
  c = cl.command(nullptr, "decrypt", "decrypt DATA with a session key or a container's private key",
                 [o](context& ctx) { return run_cipher(ctx, *o, false); });
  add_cipher_options(c, *o, "sm4-cbc", false, true);
  c = cl.command(nullptr, "mac", "MAC of DATA with a session key (CBC-MAC; pkcs7, zero IV by default)",
                 [o](context& ctx) { return run_mac(ctx, *o); });
  add_cipher_options(c, *o, "sm4-mac", false, false);
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
