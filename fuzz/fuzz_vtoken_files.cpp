// The virtual token's file and digest commands with arbitrary parameters and
// data, on a token that has an open application with a logged-in user, files
// and a session key, so that the handlers get past their lookups. Each input
// is a run of commands: [selector][P1][P2][length][data...] repeated; the
// selector picks the (CLA, INS).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "vtoken/app_model.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace {

std::filesystem::path store_dir;

void remove_store() {
  std::error_code ec;
  if (!store_dir.empty()) std::filesystem::remove_all(store_dir, ec);
}

constexpr uint16_t app_id = 1;

vtoken::token& the_token() {
  static std::unique_ptr<vtoken::token> t = [] {
    char tmpl[] = "/tmp/fuzz_vtoken_files.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    store_dir = tmpl;
    atexit(remove_store);
    auto tok = vtoken::token::open(store_dir / "t", "FUZZ0002", {}, vtoken::dispatcher::standard(),
                                   {.sync = false});
    vtoken::application_record a;
    a.id = app_id;
    a.name = "A";
    const uint8_t pin[] = "1234";
    vtoken::apps::set_pin(a.admin_pin, pin, 4);
    vtoken::apps::set_pin(a.user_pin, pin, 4);
    a.create_file_rights = 0xFF;
    for (const char* n : {"a", "bb", "ccc"}) {
      vtoken::file_record f;
      f.name = n;
      f.data.assign(300, 0x5A);
      f.read_rights = 0xFF;
      f.write_rights = 0xFF;
      a.files.push_back(f);
    }
    vtoken::container_record c;
    c.id = 1;
    c.name = "C";
    a.containers.push_back(c);
    vtoken::apps::state(*tok).apps.push_back(a);
    vtoken::apps::state(*tok).security[app_id] = {true, true, true, 1};
    vtoken::apps::commit(*tok);
    if (vtoken::sym::add_slot(*tok, app_id, 1, 0x401, vtoken::bytes(16, 0x11)) == nullptr) abort();
    return tok;
  }();
  return *t;
}

constexpr uint8_t commands[][2] = {
    {0x80, 0x30}, {0x80, 0x32}, {0x80, 0x34}, {0x80, 0x36}, {0x80, 0x38}, {0x80, 0x3A},
    {0xC0, 0x54}, {0xC0, 0x56}, {0x80, 0xB4}, {0x80, 0xB6}, {0x80, 0xB8}, {0x80, 0xBA},
    {0xC0, 0x90},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtoken::token& t = the_token();
  vtoken::session s;
  size_t pos = 0;
  while (pos + 4 <= size) {
    const auto& cmd = commands[data[pos] % (sizeof commands / sizeof commands[0])];
    const uint8_t p1 = data[pos + 1], p2 = data[pos + 2];
    size_t n = data[pos + 3];
    pos += 4;
    if (n > size - pos) n = size - pos;
    // Extended case 4 (or case 2 without data), Le 2 bytes from the input.
    vtoken::bytes apdu = {cmd[0], cmd[1], p1, p2, 0};
    if (n > 0) {
      apdu.push_back(0);
      apdu.push_back(static_cast<uint8_t>(n));
      apdu.insert(apdu.end(), data + pos, data + pos + n);
    }
    apdu.push_back(n > 0 ? data[pos] : 0);
    apdu.push_back(0x10);
    pos += n;
    vtoken::exchange_result r = t.exchange(s, apdu.data(), apdu.size());
    if (!r.answered || r.reply.size() < 2) __builtin_trap();
  }
  return 0;
}
