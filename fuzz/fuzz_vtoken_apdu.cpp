// Arbitrary bytes into the virtual token's APDU parser and dispatcher: once
// as a single APDU, then cut into a run of APDUs on one connection so that
// command chains are built and abandoned. The token has a throwaway store.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "vtoken/apdu.h"
#include "vtoken/token.h"

namespace {

std::filesystem::path store_dir;

void remove_store() {
  std::error_code ec;
  if (!store_dir.empty()) std::filesystem::remove_all(store_dir, ec);
}

vtoken::token& the_token() {
  static std::unique_ptr<vtoken::token> t = [] {
    char tmpl[] = "/tmp/fuzz_vtoken.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    store_dir = tmpl;
    atexit(remove_store);
    return vtoken::token::open(store_dir / "t", "FUZZ0001", {}, vtoken::dispatcher::standard(),
                               {.sync = false});
  }();
  return *t;
}

void check_reply(const vtoken::exchange_result& r, const uint8_t* apdu, size_t n) {
  if (!r.answered || r.reply.size() < 2) __builtin_trap();
  vtoken::command c;
  const uint16_t sw = static_cast<uint16_t>((r.reply[r.reply.size() - 2] << 8) | r.reply.back());
  if (vtoken::parse_apdu(apdu, n, c) != vtoken::parse_result::ok) {
    if (sw != 0x6700 || r.reply.size() != 2) __builtin_trap();
  } else if (c.has_le && r.reply.size() - 2 > c.le) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtoken::token& t = the_token();
  {
    vtoken::session s;
    check_reply(t.exchange(s, data, size), data, size);
  }
  // Length-prefixed run: [n][n bytes][n][n bytes]...
  vtoken::session s;
  size_t pos = 0;
  while (pos < size) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    check_reply(t.exchange(s, data + pos, n), data + pos, n);
    pos += n;
  }
  return 0;
}
