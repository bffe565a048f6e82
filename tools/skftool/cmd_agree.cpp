// Session keys that never leave the token in clear: an SM2 key agreement
// between two containers (on one token or on two), and the export of a new
// session key enciphered under an RSA or SM2 public key from a PEM file.
//
// `agree` shows that both sides derived one key by a key check value: the
// first 4 bytes of each key's encryption of a zero block (never the key).
#include <cstdio>
#include <cstring>
#include <memory>

#include "app_common.h"
#include "key_common.h"

namespace skftool {

namespace {

// A device of its own for the peer side (--peer-dev), disconnected at the end.
class peer_device {
 public:
  ~peer_device() {
    if (h_ != nullptr) SKF_DisConnectDev(h_);
  }
  bool connect(const std::string& name) {
    std::string n = name;
    return check(SKF_ConnectDev(n.data(), &h_), ("SKF_ConnectDev \"" + name + "\"").c_str());
  }
  DEVHANDLE get() const { return h_; }

 private:
  DEVHANDLE h_ = nullptr;
};

// A container of one side, opened with a user login.
struct side {
  open_application app;
  open_container cont;
  ECCPUBLICKEYBLOB pub{};
  std::string id;
};

// The SM2 key pair the token agrees with: the exchange key pair, else the
// signature key pair.
bool static_key(HCONTAINER c, ECCPUBLICKEYBLOB* out) {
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
  return dev != nullptr && s->app.open(dev, app) && login(s->app.get(), USER_TYPE, pin) &&
         s->cont.open(s->app.get(), container) && static_key(s->cont.get(), &s->pub);
}

// The first 4 bytes of the key's encryption of a zero block.
std::optional<bytes> check_value(HANDLE key) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  bytes zero(16, 0), out(32);
  ULONG n = static_cast<ULONG>(out.size());
  if (!check(SKF_EncryptInit(key, p), "SKF_EncryptInit") ||
      !check(SKF_Encrypt(key, zero.data(), 16, out.data(), &n), "SKF_Encrypt") || n < 4)
    return std::nullopt;
  return bytes(out.begin(), out.begin() + 4);
}

BYTE* id_bytes(std::string& id) { return reinterpret_cast<BYTE*>(id.data()); }
ULONG id_len(const std::string& id) { return static_cast<ULONG>(id.size()); }

int run_agree(context& ctx, args& a) {
  const char* name = "agree";
  auto t = take_container_target(a, name);
  if (!t) return exit_usage;
  option_value peer_container = take_option(a, "--peer-container");
  option_value peer_app = take_option(a, "--peer-app");
  option_value peer_dev = take_option(a, "--peer-dev");
  option_value pin_opt = take_option(a, "--pin");
  option_value peer_pin_opt = take_option(a, "--peer-pin");
  option_value id = take_option(a, "--id");
  option_value peer_id = take_option(a, "--peer-id");
  if (peer_container.missing || peer_app.missing || peer_dev.missing || pin_opt.missing ||
      peer_pin_opt.missing || id.missing || peer_id.missing)
    return usage_error(name, "an option needs a value");
  if (!peer_container.value || peer_container.value->empty())
    return usage_error(name, "give the peer's container with --peer-container NAME");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);

  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  if (!pin) return exit_failed;
  std::optional<secret> peer_pin;
  if (peer_pin_opt.value || peer_dev.value || peer_app.value) {
    peer_pin = pin_or_prompt(peer_pin_opt, "peer's user PIN: ");
    if (!peer_pin) return exit_failed;
  }
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  peer_device other;
  if (peer_dev.value && !other.connect(*peer_dev.value)) return exit_failed;

  side sponsor, responder;
  sponsor.id = id.value.value_or("sponsor");
  responder.id = peer_id.value.value_or("responder");
  if (!open_side(dev, t->app, t->container, *pin, &sponsor) ||
      !open_side(peer_dev.value ? other.get() : dev, peer_app.value.value_or(t->app),
                 *peer_container.value, peer_pin ? *peer_pin : *pin, &responder))
    return exit_failed;

  ECCPUBLICKEYBLOB temp_s, temp_r;
  HANDLE agreement = nullptr, ks = nullptr, kr = nullptr;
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
  auto cs = check_value(ks);
  auto cr = check_value(kr);
  SKF_CloseHandle(ks);
  SKF_CloseHandle(kr);
  SKF_CloseHandle(agreement);
  if (!cs || !cr) return exit_failed;
  if (*cs != *cr) return fail("the two sides derived different keys");
  printf("agreed: both sides hold one SM4 key, check value %s\n", to_hex(*cs).c_str());
  return exit_ok;
}

int run_export_session_key(context& ctx, args& a) {
  const char* name = "export-session-key";
  auto t = take_container_target(a, name);
  if (!t) return exit_usage;
  option_value rsa = take_option(a, "--rsa");
  option_value sm2 = take_option(a, "--sm2");
  option_value out = take_option(a, "--out");
  if (rsa.missing || sm2.missing || out.missing)
    return usage_error(name, "an option needs a value");
  if (rsa.value.has_value() == sm2.value.has_value())
    return usage_error(name, "give --rsa PUBKEY or --sm2 PUBKEY");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  auto k = from_pem_file(rsa.value ? *rsa.value : *sm2.value);
  if (!k) return exit_failed;
  if (k->sm2 != sm2.value.has_value())
    return fail(std::string("the public key is not an ") + (sm2.value ? "SM2" : "RSA") + " key");

  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container)) return exit_failed;
  HANDLE key = nullptr;
  bytes wrapped;
  if (k->sm2) {
    bytes blob(sizeof(ECCCIPHERBLOB) + 64, 0);
    if (!check(SKF_ECCExportSessionKey(cont.get(), SGD_SM4_ECB,
                                       reinterpret_cast<ECCPUBLICKEYBLOB*>(k->blob.data()),
                                       reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), &key),
               "SKF_ECCExportSessionKey"))
      return exit_failed;
    // The ECCCIPHERBLOB as it lies: X, Y, HASH, CipherLen, Cipher.
    uint32_t n;
    memcpy(&n, blob.data() + 160, 4);
    wrapped.assign(blob.begin(), blob.begin() + 164 + n);
  } else {
    wrapped.assign(k->bits() / 8, 0);
    ULONG n = static_cast<ULONG>(wrapped.size());
    if (!check(SKF_RSAExportSessionKey(cont.get(), SGD_SM4_ECB,
                                       reinterpret_cast<RSAPUBLICKEYBLOB*>(k->blob.data()),
                                       wrapped.data(), &n, &key),
               "SKF_RSAExportSessionKey"))
      return exit_failed;
    wrapped.resize(n);
  }
  SKF_CloseHandle(key);
  return write_data(wrapped, out.value.value_or("")) ? exit_ok : exit_failed;
}

const registrar reg{{
    {"agree",
     "--app NAME --container NAME --peer-container NAME [--peer-app NAME] [--peer-dev NAME] "
     "[--pin PIN] [--peer-pin PIN] [--id ID] [--peer-id ID]",
     "SM2 key agreement between two containers (one or two tokens); prints a key check value",
     run_agree},
    {"export-session-key", "--app NAME --container NAME (--rsa|--sm2) PUBKEY [--out FILE]",
     "make a session key and print it enciphered under a PEM public key (RSA: PKCS#1 v1.5, SM2: "
     "the ECCCIPHERBLOB)",
     run_export_session_key},
}};

}  // namespace
}  // namespace skftool
