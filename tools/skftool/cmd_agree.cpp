// Session keys that never leave the token in clear: an SM2 key agreement
// between two containers (on one token or on two), and the export of a new
// session key enciphered under an RSA or SM2 public key.
//
// `agree` shows that both sides derived one key by a key check value: the
// first 4 bytes of each key's encryption of a zero block (never the key).
#include <cstdio>
#include <cstring>
#include <memory>

#include "app_common.h"
#include "public_key.h"

namespace skftool {

namespace {

// An empty peer field means "as the sponsor": run_agree then uses the sponsor's token, application
// and PIN. The peer container has no such fallback, so its option is required. The two IDs have
// defaults because both sides feed them into the key derivation.
struct agree_options {
  std::string app, container, peer_app, peer_container, peer_dev;
  std::string id = "sponsor", peer_id = "responder";
  pin_source pin, peer_pin;
};

// A device of its own for the peer side (--peer-dev), disconnected at the end.
class peer_device {
 public:
  // Without --peer-dev, connect() is not called and h_ stays null, so nothing is disconnected
  // here.
  ~peer_device() {
    if (h_ != nullptr) SKF_DisConnectDev(h_);
  }
  bool connect(const std::string& name) {
    // The SKF call takes a non-const char pointer, so it gets a local copy of the name.
    std::string n = name;
    return check(SKF_ConnectDev(n.data(), &h_), ("SKF_ConnectDev \"" + name + "\"").c_str());
  }
  DEVHANDLE get() const { return h_; }

 private:
  DEVHANDLE h_ = nullptr;
};

// A container of one side, opened with a user login.
struct side {
  // Members are destroyed in reverse order, so the container closes before the application it was
  // opened from. Keep app declared ahead of cont.
  open_application app;
  open_container cont;
  ECCPUBLICKEYBLOB pub{};
  std::string id;
};

// The SM2 key pair the token agrees with: the exchange key pair, else the
// signature key pair.
bool static_key(HCONTAINER c, ECCPUBLICKEYBLOB* out) {
  // FALSE asks for the exchange key and is tried first, TRUE for the signature key. A failed first
  // try prints nothing, since the second may still succeed. The size must match exactly, so a blob
  // of another length is not taken for an SM2 key. n is set again on each pass because the call
  // overwrites it.
  for (BOOL sign : {FALSE, TRUE}) {
    ULONG n = sizeof *out;
    if (SKF_ExportPublicKey(c, sign, reinterpret_cast<BYTE*>(out), &n) == SAR_OK &&
        n == sizeof *out)
      return true;
  }
  fail("the container has no SM2 key pair");
  return false;
}

bool open_side(DEVHANDLE dev, const std::string& app, const std::string& container, secret& pin,
               side* s) {
  // The && chain stops at the first failure, and each step needs the one before: the login needs
  // the open application, and the container is opened after it, so the private key operations that
  // follow run with the user logged in. What was opened before a failure is closed when the side
  // goes out of scope.
  return dev != nullptr && s->app.open(dev, app) && login(s->app.get(), USER_TYPE, pin) &&
         s->cont.open(s->app.get(), app, container) && static_key(s->cont.get(), &s->pub);
}

// The first 4 bytes of the key's encryption of a zero block.
std::optional<bytes> check_value(HANDLE key) {
  BLOCKCIPHERPARAM p;
  // The zeroed parameters carry no IV and leave the padding field at 0. Both sides are enciphered
  // with the same settings, so equal keys give equal check values.
  memset(&p, 0, sizeof p);
  bytes zero(16, 0), out(32);
  // n goes in as the room in out, 32 bytes for a 16-byte block, and comes back as the length
  // written. The test for n < 4 keeps the 4-byte slice below within real output.
  ULONG n = static_cast<ULONG>(out.size());
  if (!check(SKF_EncryptInit(key, p), "SKF_EncryptInit") ||
      !check(SKF_Encrypt(key, zero.data(), 16, out.data(), &n), "SKF_Encrypt") || n < 4)
    return std::nullopt;
  return bytes(out.begin(), out.begin() + 4);
}

// The pointer leads into the caller's string, so it holds only while that string lives and is not
// changed. run_agree therefore keeps both IDs in its side objects until the last call is done.
BYTE* id_bytes(std::string& id) { return reinterpret_cast<BYTE*>(id.data()); }
ULONG id_len(const std::string& id) { return static_cast<ULONG>(id.size()); }

int run_agree(context& ctx, agree_options& o) {
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  std::optional<secret> peer_pin;
  // The peer's PIN is asked for only when a source for it was given. Otherwise peer_pin stays
  // empty and the responder logs in with the sponsor's PIN, which suits two containers of one
  // application.
  if (!o.peer_pin.text.empty() || !o.peer_pin.file.empty()) {
    peer_pin = get_pin(o.peer_pin, "peer's user PIN: ");
    if (!peer_pin) return exit_failed;
  }
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  // Declared before the two sides, so it is destroyed after them: the responder's container and
  // application are closed while their token is still connected.
  peer_device other;
  if (!o.peer_dev.empty() && !other.connect(o.peer_dev)) return exit_failed;

  side sponsor, responder;
  sponsor.id = o.id;
  responder.id = o.peer_id;
  if (!open_side(dev, o.app, o.container, *pin, &sponsor) ||
      !open_side(o.peer_dev.empty() ? dev : other.get(), o.peer_app.empty() ? o.app : o.peer_app,
                 o.peer_container, peer_pin ? *peer_pin : *pin, &responder))
    return exit_failed;

  ECCPUBLICKEYBLOB temp_s, temp_r;
  HANDLE agreement = nullptr, ks = nullptr, kr = nullptr;
  // The three calls must run in this order. The sponsor makes a temporary key pair and an
  // agreement handle; the responder takes the sponsor's static and temporary public keys, makes
  // its own temporary pair and derives kr at once; the sponsor then finishes with the responder's
  // two public keys and derives ks. Both derivations must see the same IDs in the same roles, or
  // the keys differ.
  if (!check(SKF_GenerateAgreementDataWithECC(sponsor.cont.get(), SGD_SM4_ECB, &temp_s,
                                              id_bytes(sponsor.id), id_len(sponsor.id), &agreement),
             "SKF_GenerateAgreementDataWithECC") ||
      !check(SKF_GenerateAgreementDataAndKeyWithECC(responder.cont.get(), SGD_SM4_ECB, &sponsor.pub,
                                                    &temp_s, &temp_r, id_bytes(responder.id),
                                                    id_len(responder.id), id_bytes(sponsor.id),
                                                    id_len(sponsor.id), &kr),
             "SKF_GenerateAgreementDataAndKeyWithECC") ||
      !check(SKF_GenerateKeyWithECC(agreement, &responder.pub, &temp_r, id_bytes(responder.id),
                                    id_len(responder.id), &ks),
             "SKF_GenerateKeyWithECC"))
    return exit_failed;
  // Both values are computed before either is tested, so the three handles below are closed even
  // when one computation fails.
  auto cs = check_value(ks);
  auto cr = check_value(kr);
  SKF_CloseHandle(ks);
  SKF_CloseHandle(kr);
  SKF_CloseHandle(agreement);
  if (!cs || !cr) return exit_failed;
  // Different check values prove different keys. Equal ones leave a chance of about 1 in 2^32 that
  // unequal keys agree in these 4 bytes.
  if (*cs != *cr) return fail("the two sides derived different keys");
  printf("agreed: both sides hold one SM4 key, check value %s\n", to_hex(*cs).c_str());
  return exit_ok;
}

struct export_options {
  std::string app, container, rsa, sm2, out;
};

int run_export_session_key(context& ctx, export_options& o) {
  // Only the case of neither option needs a test here, because add() makes --rsa and --sm2 exclude
  // each other.
  if (o.rsa.empty() && o.sm2.empty()) return usage_error("give --rsa PUBKEY or --sm2 PUBKEY");
  auto k = read_public_key(o.rsa.empty() ? o.sm2 : o.rsa);
  if (!k) return exit_failed;
  // Compares the kind of key read with the kind of option used. With --rsa and an SM2 key file,
  // k->sm2 is true and !o.sm2.empty() is false, so they differ and the message says the key is not
  // an RSA key.
  if (k->sm2 != !o.sm2.empty())
    return fail(std::string("the public key is not an ") + (o.sm2.empty() ? "RSA" : "SM2") +
                " key");
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container)) return exit_failed;
  HANDLE key = nullptr;
  bytes wrapped;
  if (k->sm2) {
    // The key made is a 16-byte SM4 key, and SM2 ciphertext is as long as its plaintext, so 64
    // bytes after the fixed part leave ample room.
    bytes blob(ecc_cipher_fixed + 64, 0);
    if (!check(SKF_ECCExportSessionKey(cont.get(), SGD_SM4_ECB, &k->ecc,
                                       reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), &key),
               "SKF_ECCExportSessionKey"))
      return exit_failed;
    // The ECCCIPHERBLOB as it lies: X, Y, HASH, CipherLen, Cipher.
    uint32_t n;
    // The length is copied out of the byte buffer rather than read through a cast pointer. For a
    // CipherLen of 16, the output is the fixed part plus 16 bytes, and the unused rest of the
    // buffer is dropped.
    memcpy(&n, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
    wrapped.assign(blob.begin(), blob.begin() + static_cast<long>(ecc_cipher_fixed + n));
  } else {
    // RSA output is as long as the modulus: a 2048-bit key gives 256 bytes. n passes that room in
    // and brings the written length back.
    wrapped.assign(k->bits() / 8, 0);
    ULONG n = static_cast<ULONG>(wrapped.size());
    if (!check(SKF_RSAExportSessionKey(cont.get(), SGD_SM4_ECB, &k->rsa, wrapped.data(), &n, &key),
               "SKF_RSAExportSessionKey"))
      return exit_failed;
    wrapped.resize(n);
  }
  SKF_CloseHandle(key);
  return write_data(wrapped, o.out) ? exit_ok : exit_failed;
}

void add(command_line& cl) {
  // The options are bound by reference to fields of this object, and the callback's copy of the
  // shared pointer keeps it alive after add() returns.
  auto a = std::make_shared<agree_options>();
  CLI::App* c = cl.command(
      nullptr, "agree",
      "SM2 key agreement between two containers (one or two tokens); prints a key check value",
      [a](context& ctx) { return run_agree(ctx, *a); });
  add_container(c, a->app, a->container);
  c->add_option("--peer-container", a->peer_container, "the responder's container")
      ->type_name("NAME")
      ->required();
  c->add_option("--peer-app", a->peer_app, "the responder's application (default: --app)")
      ->type_name("NAME");
  c->add_option("--peer-dev", a->peer_dev, "the responder's token (default: the same token)")
      ->type_name("NAME");
  c->add_option("--id", a->id, "the sponsor's ID");
  c->add_option("--peer-id", a->peer_id, "the responder's ID");
  add_pin(c, a->pin, "--pin", "the user PIN");
  add_pin(c, a->peer_pin, "--peer-pin", "the responder's user PIN (default: --pin)");

  auto e = std::make_shared<export_options>();
  c = cl.command(nullptr, "export-session-key",
                 "make a session key and print it enciphered under a public key (RSA: PKCS#1 "
                 "v1.5, SM2: the ECCCIPHERBLOB)",
                 [e](context& ctx) { return run_export_session_key(ctx, *e); });
  add_container(c, e->app, e->container);
  auto* rsa = c->add_option("--rsa", e->rsa, "an RSA public key (PEM)")->type_name("PUBKEY");
  auto* sm2 = c->add_option("--sm2", e->sm2, "an SM2 public key (PEM, or x || y in hex)")
                  ->type_name("PUBKEY");
  rsa->excludes(sm2);
  add_out(c, e->out, "write the enciphered key to FILE instead of hex on standard output");
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
