// E-seal commands: a symmetric key imported under an index (enciphered to
// the container's SM2 encryption key), the seal data written and read back
// deciphered, and ciphers and MACs with an indexed key, optionally
// diversified first.
#include <cstdio>
#include <cstring>

#include "app_common.h"
#include "app_session.h"

namespace skftool {

namespace {

struct alg_name {
  const char* name;
  ULONG id;
};
const alg_name algorithms[] = {
    {"sm4-ecb", SGD_SM4_ECB}, {"sm4-cbc", SGD_SM4_CBC}, {"sm4-cfb", SGD_SM4_CFB},
    {"sm4-ofb", SGD_SM4_OFB}, {"sm4-mac", SGD_SM4_MAC},
};

std::optional<uint32_t> take_index(args& a, const char* name) {
  option_value v = take_option(a, "--key-index");
  auto n = v.value ? parse_number(*v.value) : std::nullopt;
  if (!n) usage_error(name, "give the key's index with --key-index N");
  return n;
}

int print_result(const bytes& b, const option_value& out) {
  return write_data(b, out.value.value_or("")) ? exit_ok : exit_failed;
}

int run_import_key(context& ctx, args& a) {
  const char* name = "eseal import-key";
  auto t = take_container_target(a, name);
  if (!t) return exit_usage;
  auto index = take_index(a, name);
  if (!index) return exit_usage;
  option_value pin_opt = take_option(a, "--pin");
  if (pin_opt.missing) return usage_error(name, "--pin needs a value");
  if (a.size() != 1) return usage_error(name, "give the ECCCIPHERBLOB (hex, @FILE or -)");
  auto blob = read_data(a[0]);
  if (!blob) return exit_failed;
  uint32_t n = 0;
  if (blob->size() >= 164) memcpy(&n, blob->data() + 160, 4);
  if (blob->size() < 165 || blob->size() != 164 + size_t{n})
    return fail("the key is an ECCCIPHERBLOB (164 bytes and the ciphertext)");
  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container, &*pin)) return exit_failed;
  if (!check(ZAL_ImportSymmKey(cont.get(), *index, reinterpret_cast<ECCCIPHERBLOB*>(blob->data())),
             "ZAL_ImportSymmKey"))
    return exit_failed;
  printf("key %u stored\n", *index);
  return exit_ok;
}

int run_write(context& ctx, args& a) {
  const char* name = "eseal write";
  app_session s;
  if (int r = s.take_options(a, name); r != exit_ok) return r;
  if (a.size() != 1) return usage_error(name, "give the seal data (hex, @FILE or -)");
  auto data = read_data(a[0]);
  if (!data) return exit_failed;
  HAPPLICATION app = s.open(ctx);
  if (app == nullptr) return exit_failed;
  if (!check(ZAL_WriteESealData(app, data->data(), static_cast<ULONG>(data->size())),
             "ZAL_WriteESealData"))
    return exit_failed;
  printf("seal data written (%zu bytes)\n", data->size());
  return exit_ok;
}

int run_read(context& ctx, args& a) {
  const char* name = "eseal read";
  app_session s;
  if (int r = s.take_options(a, name); r != exit_ok) return r;
  auto index = take_index(a, name);
  if (!index) return exit_usage;
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  HAPPLICATION app = s.open(ctx);
  if (app == nullptr) return exit_failed;
  ULONG n = 0;
  if (!check(ZAL_ReadESealData(app, *index, 0, nullptr, &n), "ZAL_ReadESealData"))
    return exit_failed;
  bytes data(n);
  if (!check(ZAL_ReadESealData(app, *index, 0, data.data(), &n), "ZAL_ReadESealData"))
    return exit_failed;
  data.resize(n);
  return print_result(data, out);
}

// encrypt, decrypt and mac.
int cipher_command(context& ctx, args& a, const char* name, decltype(&ZAL_Encrypt) f,
                   const char* function) {
  app_session s;
  if (int r = s.take_options(a, name); r != exit_ok) return r;
  auto index = take_index(a, name);
  if (!index) return exit_usage;
  option_value alg_opt = take_option(a, "--alg"), iv_opt = take_option(a, "--iv");
  option_value div_opt = take_option(a, "--div"), count_opt = take_option(a, "--div-count");
  option_value block_opt = take_option(a, "--div-block"), out = take_option(a, "--out");
  if (alg_opt.missing || iv_opt.missing || div_opt.missing || count_opt.missing ||
      block_opt.missing || out.missing)
    return usage_error(name, "an option needs a value");
  ULONG alg = SGD_SM4_ECB;
  if (alg_opt.value) {
    bool found = false;
    for (const alg_name& n : algorithms)
      if (*alg_opt.value == n.name) alg = n.id, found = true;
    if (!found) return usage_error(name, "--alg is sm4-ecb, sm4-cbc, sm4-cfb, sm4-ofb or sm4-mac");
  }
  bytes iv, div;
  if (iv_opt.value) {
    auto v = parse_hex(*iv_opt.value);
    if (!v || v->size() > 32) return usage_error(name, "--iv is at most 32 bytes of hex");
    iv = *v;
  }
  uint32_t count = 0, block = 16;
  if (div_opt.value) {
    auto v = parse_hex(*div_opt.value);
    if (!v) return usage_error(name, "--div is hex");
    div = *v;
    auto b = block_opt.value ? parse_number(*block_opt.value, 32) : std::optional<uint32_t>(16);
    if (!b || *b == 0) return usage_error(name, "--div-block is 1 to 32 bytes");
    block = *b;
    auto c = count_opt.value ? parse_number(*count_opt.value)
                             : std::optional<uint32_t>(div.size() / block);
    if (!c || uint64_t{*c} * block > div.size())
      return usage_error(name,
                         "--div-count passes need --div-count times --div-block bytes of --div");
    count = *c;
  } else if (count_opt.value || block_opt.value) {
    return usage_error(name, "--div-count and --div-block go with --div");
  }
  if (a.size() != 1) return usage_error(name, "give the data (hex, @FILE or -)");
  auto data = read_data(a[0]);
  if (!data) return exit_failed;
  HAPPLICATION app = s.open(ctx);
  if (app == nullptr) return exit_failed;
  bytes result(data->size() + 32);
  ULONG n = static_cast<ULONG>(result.size());
  ULONG rc = f(app, *index, alg, iv.empty() ? nullptr : iv.data(), static_cast<ULONG>(iv.size()),
               count, div.empty() ? nullptr : div.data(), block, data->data(),
               static_cast<ULONG>(data->size()), result.data(), &n);
  if (!check(rc, function)) return exit_failed;
  result.resize(n);
  return print_result(result, out);
}

int run_encrypt(context& ctx, args& a) {
  return cipher_command(ctx, a, "eseal encrypt", ZAL_Encrypt, "ZAL_Encrypt");
}
int run_decrypt(context& ctx, args& a) {
  return cipher_command(ctx, a, "eseal decrypt", ZAL_Decrypt, "ZAL_Decrypt");
}
int run_mac(context& ctx, args& a) {
  return cipher_command(ctx, a, "eseal mac", ZAL_Mac, "ZAL_Mac");
}

#define SKFTOOL_ESEAL_CIPHER_USAGE                                                               \
  "--app NAME --key-index N [--user-pin PIN] [--alg sm4-ecb|sm4-cbc|...] [--iv HEX] [--div HEX " \
  "[--div-count N] [--div-block L]] [--out FILE] DATA"

const registrar reg{{
    {"eseal import-key", "--app NAME --container NAME --key-index N [--pin PIN] BLOB",
     "store a key (an ECCCIPHERBLOB to the container's SM2 encryption key) under an index",
     run_import_key},
    {"eseal write", "--app NAME [--user-pin PIN] DATA", "write the seal data (replacing it)",
     run_write},
    {"eseal read", "--app NAME --key-index N [--user-pin PIN] [--out FILE]",
     "read the seal data deciphered with key N", run_read},
    {"eseal encrypt", SKFTOOL_ESEAL_CIPHER_USAGE, "encipher DATA with key N (diversified first)",
     run_encrypt},
    {"eseal decrypt", SKFTOOL_ESEAL_CIPHER_USAGE, "decipher DATA with key N (diversified first)",
     run_decrypt},
    {"eseal mac", SKFTOOL_ESEAL_CIPHER_USAGE, "CBC-MAC of DATA with key N (diversified first)",
     run_mac},
}};

#undef SKFTOOL_ESEAL_CIPHER_USAGE

}  // namespace
}  // namespace skftool
