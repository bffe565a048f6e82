// E-seal commands: a symmetric key imported under an index (enciphered to
// the container's SM2 encryption key), the seal data written and read back
// deciphered, and ciphers and MACs with an indexed key, optionally
// diversified first.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "app_common.h"
#include "app_session.h"
#include "public_key.h"

namespace skftool {

namespace {

// cipher_command looks names up here with at(), which throws for an unknown one. The IsMember list
// on --alg must therefore hold the same names: a new algorithm has to be added in both places.
const std::map<std::string, ULONG> algorithms = {
    {"sm4-ecb", SGD_SM4_ECB}, {"sm4-cbc", SGD_SM4_CBC}, {"sm4-cfb", SGD_SM4_CFB},
    {"sm4-ofb", SGD_SM4_OFB}, {"sm4-mac", SGD_SM4_MAC},
};

// Shared shape for all the commands, though each gets its own instance and uses only some fields.
// div_count_given tells an explicit --div-count 0 from an option that was left out.
struct eseal_options {
  app_session app;
  std::string container, out, data, iv, div, alg = "sm4-ecb";
  uint32_t index = 0, div_count = 0, div_block = 16;
  bool div_count_given = false;
  pin_source pin;
};

// The blob's length is verified before the PIN is asked for and the container opened, so malformed
// input fails early.
int run_import_key(context& ctx, eseal_options& o) {
  auto blob = read_data(o.data);
  if (!blob) return exit_failed;
  uint32_t n = 0;
  // CipherLen is read only when the blob is longer than the fixed part; otherwise n stays 0 and
  // the next test refuses the blob. memcpy avoids reading the field through a struct pointer
  // before the length is known to be right.
  if (blob->size() > ecc_cipher_fixed)
    memcpy(&n, blob->data() + offsetof(ECCCIPHERBLOB, CipherLen), 4);
  // The size must match exactly: with a CipherLen of 16 only the fixed part plus 16 bytes is
  // accepted, neither shorter nor longer. The sum is made in size_t.
  if (blob->size() <= ecc_cipher_fixed || blob->size() != ecc_cipher_fixed + size_t{n})
    return fail("the key is an ECCCIPHERBLOB (its fixed part and the ciphertext)");
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  // The PIN is passed by address. It is declared before cont and so outlives it.
  if (!cont.open(ctx, o.app.name(), o.container, &*pin)) return exit_failed;
  if (!check(ZAL_ImportSymmKey(cont.get(), o.index, reinterpret_cast<ECCCIPHERBLOB*>(blob->data())),
             "ZAL_ImportSymmKey"))
    return exit_failed;
  printf("key %u stored\n", o.index);
  return exit_ok;
}

// The data is read before the application is opened, so an unreadable file or bad hex stops the
// command without involving the token.
int run_write(context& ctx, eseal_options& o) {
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  HAPPLICATION app = o.app.open(ctx);
  if (app == nullptr) return exit_failed;
  if (!check(ZAL_WriteESealData(app, data->data(), static_cast<ULONG>(data->size())),
             "ZAL_WriteESealData"))
    return exit_failed;
  printf("seal data written (%zu bytes)\n", data->size());
  return exit_ok;
}

int run_read(context& ctx, eseal_options& o) {
  HAPPLICATION app = o.app.open(ctx);
  if (app == nullptr) return exit_failed;
  ULONG n = 0;
  // Size query with a null buffer; the second call repeats the same arguments with room for the
  // answer.
  if (!check(ZAL_ReadESealData(app, o.index, 0, nullptr, &n), "ZAL_ReadESealData"))
    return exit_failed;
  bytes data(n);
  if (!check(ZAL_ReadESealData(app, o.index, 0, data.data(), &n), "ZAL_ReadESealData"))
    return exit_failed;
  // The second call writes n again. Cutting the vector to it keeps unused bytes at the end out of
  // the output if the data is shorter than the size first reported.
  data.resize(n);
  return write_data(data, o.out) ? exit_ok : exit_failed;
}

// encrypt, decrypt and mac.
int cipher_command(context& ctx, eseal_options& o, decltype(&ZAL_Encrypt) f, const char* function) {
  bytes iv, div;
  if (!o.iv.empty()) {
    // An IV that isn't hex and one that is too long share this message; a shorter one is passed on
    // with its real length.
    auto v = parse_hex(o.iv);
    if (!v || v->size() > 32) return usage_error("--iv is at most 32 bytes of hex");
    iv = *v;
  }
  // Stays 0 when --div is absent, and the call then gets a null pointer for the diversification
  // data too.
  uint32_t count = 0;
  if (!o.div.empty()) {
    auto v = parse_hex(o.div);
    if (!v) return usage_error("--div is hex");
    div = *v;
    // By default as many whole blocks as fit are used: 40 bytes with a block of 16 give 2 passes,
    // and the last 8 bytes are not counted. The division relies on the parser's lower limit of 1
    // for --div-block.
    count = o.div_count_given ? o.div_count : static_cast<uint32_t>(div.size() / o.div_block);
    // An explicit count may not reach past the data: 3 passes of 16 need 48 bytes, so 40 are
    // refused. The product is made in 64 bits because in 32 bits a count of 0x10000000 times 16
    // would wrap to 0 and pass.
    if (uint64_t{count} * o.div_block > div.size())
      return usage_error("--div-count passes need --div-count times --div-block bytes of --div");
  }
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  HAPPLICATION app = o.app.open(ctx);
  if (app == nullptr) return exit_failed;
  // Leaves 32 bytes beyond the input for output that is longer than DATA. n tells the call this
  // capacity and comes back as the length to keep.
  bytes result(data->size() + 32);
  ULONG n = static_cast<ULONG>(result.size());
  ULONG rc = f(app, o.index, algorithms.at(o.alg), iv.empty() ? nullptr : iv.data(),
               static_cast<ULONG>(iv.size()), count, div.empty() ? nullptr : div.data(),
               o.div_block, data->data(), static_cast<ULONG>(data->size()), result.data(), &n);
  if (!check(rc, function)) return exit_failed;
  result.resize(n);
  return write_data(result, o.out) ? exit_ok : exit_failed;
}

// Adds the required --key-index to the commands that work with a stored key; write has none. The
// option keeps a reference to o.index, so o must outlive parsing, which the handlers' shared
// pointers ensure.
CLI::App* with_index(CLI::App* c, eseal_options& o) {
  c->add_option("--key-index", o.index, "the key's index")->required();
  return c;
}

void add(command_line& cl) {
  CLI::App* fam = cl.family("eseal", "e-seal data and keys kept in files of an application");

  // Each command has its own options object, so defaults and parsed values are not shared between
  // them.
  auto imp = std::make_shared<eseal_options>();
  CLI::App* c = cl.command(
      fam, "import-key",
      "store a key (an ECCCIPHERBLOB to the container's SM2 encryption key) under an index",
      [imp](context& ctx) { return run_import_key(ctx, *imp); });
  imp->app.add_options(c);
  c->add_option("--container", imp->container, "the container")->type_name("NAME")->required();
  with_index(c, *imp);
  add_pin(c, imp->pin, "--pin", "the user PIN");
  c->add_option("BLOB", imp->data, "the ECCCIPHERBLOB: hex digits, @FILE or -")->required();

  auto w = std::make_shared<eseal_options>();
  c = cl.command(fam, "write", "write the seal data (replacing it)",
                 [w](context& ctx) { return run_write(ctx, *w); });
  w->app.add_options(c);
  c->add_option("DATA", w->data, "hex digits, @FILE or -")->required();

  auto r = std::make_shared<eseal_options>();
  c = cl.command(fam, "read", "read the seal data deciphered with a key",
                 [r](context& ctx) { return run_read(ctx, *r); });
  r->app.add_options(c);
  with_index(c, *r);
  add_out(c, r->out, "write the data to FILE instead of hex on standard output");

  // One row per command that goes through cipher_command. The type of f is taken from ZAL_Encrypt,
  // so a function fits in the table only if its signature is identical.
  struct cipher_row {
    const char* name;
    const char* help;
    decltype(&ZAL_Encrypt) f;
    const char* function;
  };
  for (const cipher_row& row :
       {cipher_row{"encrypt", "encipher DATA with a key (diversified first)", ZAL_Encrypt,
                   "ZAL_Encrypt"},
        cipher_row{"decrypt", "decipher DATA with a key (diversified first)", ZAL_Decrypt,
                   "ZAL_Decrypt"},
        cipher_row{"mac", "CBC-MAC of DATA with a key (diversified first)", ZAL_Mac, "ZAL_Mac"}}) {
    auto o = std::make_shared<eseal_options>();
    // row is captured by value because the list it refers to is gone once the loop ends, long
    // before the handler runs. The options object is likewise new in each round.
    c = cl.command(fam, row.name, row.help,
                   [o, row](context& ctx) { return cipher_command(ctx, *o, row.f, row.function); });
    o->app.add_options(c);
    with_index(c, *o);
    c->add_option("--alg", o->alg, "sm4-ecb (default), sm4-cbc, sm4-cfb, sm4-ofb or sm4-mac")
        ->check(CLI::IsMember({"sm4-ecb", "sm4-cbc", "sm4-cfb", "sm4-ofb", "sm4-mac"}));
    c->add_option("--iv", o->iv, "the IV in hex (at most 32 bytes)");
    auto* div = c->add_option("--div", o->div, "diversification data in hex");
    // The callback runs only when the option appears on the command line, which is how
    // cipher_command knows whether to use the given count or work one out.
    c->add_option("--div-count", o->div_count, "diversification passes (default: all blocks)")
        ->needs(div)
        ->each([o](const std::string&) { o->div_count_given = true; });
    c->add_option("--div-block", o->div_block, "diversification block length (1 to 32)")
        ->needs(div)
        ->check(CLI::Range(1u, 32u));
    add_out(c, o->out, "write the result to FILE instead of hex on standard output");
    c->add_option("DATA", o->data, "hex digits, @FILE or -")->required();
  }
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
