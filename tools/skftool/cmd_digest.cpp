// The digest command: data from the command line or a file on the token,
// hashed by the token; SM3 optionally with a signer's public key and ID.
#include <cstring>
#include <string>

#include "app_session.h"
#include "commands.h"

namespace skftool {

namespace {

constexpr const char* cmd = "digest";

std::optional<ULONG> parse_alg(const std::string& s) {
  if (s == "sm3") return SGD_SM3;
  if (s == "sha1") return SGD_SHA1;
  if (s == "sha256") return SGD_SHA256;
  return parse_number(s);
}

// x || y (64 bytes), optionally behind the uncompressed-point prefix 04.
std::optional<ECCPUBLICKEYBLOB> parse_public_key(const std::string& hex) {
  auto b = parse_hex(hex);
  if (!b) return std::nullopt;
  if (b->size() == 65 && (*b)[0] == 0x04) b->erase(b->begin());
  if (b->size() != 64) return std::nullopt;
  ECCPUBLICKEYBLOB k;
  memset(&k, 0, sizeof k);
  k.BitLen = 256;
  memcpy(k.XCoordinate + 32, b->data(), 32);
  memcpy(k.YCoordinate + 32, b->data() + 32, 32);
  return k;
}

int run_digest(context& ctx, args& a) {
  auto alg_opt = take_option(a, "--alg");
  auto key_opt = take_option(a, "--pubkey");
  auto id_opt = take_option(a, "--id");
  auto file_opt = take_option(a, "--file");
  auto offset_opt = take_option(a, "--offset");
  auto out = take_option(a, "--out");
  const bool display = take_flag(a, "--display");
  if (alg_opt.missing || key_opt.missing || id_opt.missing || file_opt.missing ||
      offset_opt.missing || out.missing)
    return usage_error(cmd, "an option is missing its value");
  ULONG alg = SGD_SM3;
  if (alg_opt.value) {
    auto v = parse_alg(*alg_opt.value);
    if (!v) return usage_error(cmd, "unknown algorithm \"" + *alg_opt.value + "\"");
    alg = *v;
  }
  std::optional<ECCPUBLICKEYBLOB> key;
  if (key_opt.value && !(key = parse_public_key(*key_opt.value)))
    return usage_error(cmd, "--pubkey takes x and y, 64 bytes in hex (04 in front allowed)");
  if (id_opt.value && !key) return usage_error(cmd, "--id goes with --pubkey");
  std::string id = id_opt.value.value_or("");

  app_session s;
  std::optional<uint32_t> offset = 0;
  std::optional<bytes> data;
  if (file_opt.value) {
    if (int r = s.take_options(a, cmd); r != exit_ok) return r;
    if (offset_opt.value && !(offset = parse_number(*offset_opt.value, 0xFFFF)))
      return usage_error(cmd, "--offset must be a number from 0 to 65535");
    if (!a.empty()) return usage_error(cmd, "give either DATA or --file NAME");
  } else {
    if (offset_opt.value) return usage_error(cmd, "--offset goes with --file");
    if (a.size() != 1) return usage_error(cmd, "give the data (hex, @FILE or -)");
    data = read_data(a[0]);
    if (!data) return exit_failed;
  }

  DEVHANDLE dev = ctx.device();
  if (dev == nullptr) return exit_failed;
  HAPPLICATION app = nullptr;
  if (file_opt.value && (app = s.open(ctx)) == nullptr) return exit_failed;

  HANDLE h = nullptr;
  ECCPUBLICKEYBLOB* k = key ? &*key : nullptr;
  unsigned char* id_ptr = id.empty() ? nullptr : reinterpret_cast<unsigned char*>(id.data());
  const ULONG id_len = static_cast<ULONG>(id.size());
  ULONG rc = display ? SKF_DigestInit_Display(dev, alg, k, id_ptr, id_len, &h)
                     : SKF_DigestInit(dev, alg, k, id_ptr, id_len, &h);
  if (!check(rc, display ? "SKF_DigestInit_Display" : "SKF_DigestInit")) return exit_failed;

  BYTE digest[256];
  ULONG len = sizeof digest;
  bool ok;
  if (file_opt.value) {
    ok = check(SKF_DigestFile(h, app, file_opt.value->data(), *offset), "SKF_DigestFile") &&
         check(SKF_DigestFinal(h, digest, &len), "SKF_DigestFinal");
  } else if (display) {
    ok = check(SKF_DigestUpdate_Display(h, data->data(), static_cast<ULONG>(data->size())),
               "SKF_DigestUpdate_Display") &&
         check(SKF_DigestFinal(h, digest, &len), "SKF_DigestFinal");
  } else {
    ok = check(SKF_Digest(h, data->data(), static_cast<ULONG>(data->size()), digest, &len),
               "SKF_Digest");
  }
  SKF_CloseHandle(h);
  if (!ok) return exit_failed;
  return write_data(bytes(digest, digest + len), out.value.value_or("")) ? exit_ok : exit_failed;
}

const registrar reg{{
    {"digest",
     "[--alg sm3|sha1|sha256|N] [--pubkey XY --id TEXT] [--display] [--out FILE] "
     "(DATA | --file NAME --app APP [--user-pin PIN|--admin-pin PIN] [--offset N])",
     "hash data or a token file on the token (SM3 with a public key and ID hashes Z first)",
     run_digest},
}};

}  // namespace
}  // namespace skftool
