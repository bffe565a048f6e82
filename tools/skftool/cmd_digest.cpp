// The digest command: data from the command line or a file on the token,
// hashed by the token; SM3 optionally with a signer's public key and ID.
#include <cstring>
#include <string>

#include "app_session.h"
#include "commands.h"
#include "public_key.h"

namespace skftool {

namespace {

// The three names are tried first and anything else is read as a number, so other algorithm
// identifiers can be passed straight to the token. The names are case-sensitive; text that is
// neither yields nullopt.
std::optional<ULONG> parse_alg(const std::string& s) {
  if (s == "sm3") return SGD_SM3;
  if (s == "sha1") return SGD_SHA1;
  if (s == "sha256") return SGD_SHA256;
  return parse_number(s);
}

struct digest_options {
  std::string alg = "sm3", pubkey, id, file, out, data;
  uint32_t offset = 0;
  bool display = false;
  app_session s;
};

// Checks the arguments and reads DATA before touching the device, so a usage mistake never reaches
// the token. After that one of three paths runs: a token file, the Display calls, or the one-shot
// digest.
int run_digest(context& ctx, digest_options& o) {
  auto alg = parse_alg(o.alg);
  if (!alg) return usage_error("unknown algorithm \"" + o.alg + "\" (sm3, sha1, sha256 or a number)");
  std::optional<ECCPUBLICKEYBLOB> key;
  if (!o.pubkey.empty()) {
    auto k = read_public_key(o.pubkey);
    if (!k) return exit_usage;
    if (!k->sm2) return usage_error("--pubkey: an SM2 key is needed");
    // Copied out of k, which ends with this block, because the init call further down needs the
    // key's address.
    key = k->ecc;
  }
  // The two sides are equal when both are empty or both are given, so this one test refuses
  // neither and both. Past it, an empty file name means data holds a value, which the later
  // branches rely on when they dereference it.
  if (o.file.empty() == o.data.empty()) return usage_error("give either DATA or --file NAME");
  if (!o.file.empty() && o.s.name().empty()) return usage_error("--file needs --app");
  std::optional<bytes> data;
  if (!o.data.empty()) {
    data = read_data(o.data);
    if (!data) return exit_failed;
  }
  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  HAPPLICATION app = nullptr;
  // The application is opened only when a file is to be hashed; for DATA the short circuit leaves
  // app null.
  if (!o.file.empty() && (app = o.s.open(ctx)) == nullptr) return exit_failed;

  HANDLE h = nullptr;
  // Without --pubkey or --id the init call gets null pointers, and an ID length of 0.
  ECCPUBLICKEYBLOB* k = key ? &*key : nullptr;
  unsigned char* id_ptr = o.id.empty() ? nullptr : reinterpret_cast<unsigned char*>(o.id.data());
  const ULONG id_len = static_cast<ULONG>(o.id.size());
  ULONG rc = o.display ? SKF_DigestInit_Display(dev, *alg, k, id_ptr, id_len, &h)
                       : SKF_DigestInit(dev, *alg, k, id_ptr, id_len, &h);
  if (!check(rc, o.display ? "SKF_DigestInit_Display" : "SKF_DigestInit")) return exit_failed;

  BYTE digest[256];
  ULONG len = sizeof digest;
  bool ok;
  if (!o.file.empty()) {
    // Final runs only if hashing the file succeeded. The result is kept in ok instead of returning
    // at once, so that the handle is closed on every path.
    ok = check(SKF_DigestFile(h, app, o.file.data(), o.offset), "SKF_DigestFile") &&
         check(SKF_DigestFinal(h, digest, &len), "SKF_DigestFinal");
  } else if (o.display) {
    ok = check(SKF_DigestUpdate_Display(h, data->data(), static_cast<ULONG>(data->size())),
               "SKF_DigestUpdate_Display") &&
         check(SKF_DigestFinal(h, digest, &len), "SKF_DigestFinal");
  } else {
    // SKF_Digest hashes and finishes in one call, so this branch has no separate Final.
    ok = check(SKF_Digest(h, data->data(), static_cast<ULONG>(data->size()), digest, &len),
               "SKF_Digest");
  }
  SKF_CloseHandle(h);
  if (!ok) return exit_failed;
  // len went in as the buffer's 256 bytes and now holds the digest's true length, for example 32
  // for SM3.
  return write_data(bytes(digest, digest + len), o.out) ? exit_ok : exit_failed;
}

void add(command_line& cl) {
  auto o = std::make_shared<digest_options>();
  CLI::App* c = cl.command(
      nullptr, "digest",
      "hash data or a token file on the token (SM3 with a public key and ID hashes Z first)",
      [o](context& ctx) { return run_digest(ctx, *o); });
  c->add_option("--alg", o->alg, "sm3, sha1, sha256 or a number")->type_name("ALG");
  auto* pub = c->add_option("--pubkey", o->pubkey,
                            "SM3 with Z: the signer's SM2 key (PEM file, or x || y in hex)")
                  ->type_name("KEY");
  // needs(pub) makes the parser refuse --id without --pubkey.
  c->add_option("--id", o->id, "the signer's ID (with --pubkey)")->type_name("TEXT")->needs(pub);
  c->add_flag("--display", o->display, "the Display variants of the calls");
  add_out(c, o->out, "write the digest to FILE instead of hex on standard output");
  auto* file = c->add_option("--file", o->file, "hash a file of the token instead of DATA")
                   ->type_name("NAME");
  c->add_option("--offset", o->offset, "where in the file to start")
      ->type_name("N")
      ->check(CLI::Range(0, 0xFFFF))
      ->needs(file);
  // Whether --app is present is checked in run_digest, since only --file depends on it.
  o->s.add_options(c, false);
  auto* data = c->add_option("DATA", o->data, "hex digits, @FILE or -");
  // The parser rejects DATA together with --file; giving neither gets past it and is caught in
  // run_digest.
  data->excludes(file);
  file->excludes(data);
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
