// skftool's command registry and the helpers every command uses.
//
// A command family lives in its own file tools/skftool/cmd_<family>.cpp and
// registers its commands with one static object:
//
//   namespace skftool {
//   namespace {
//   int run_verify(context& ctx, args& a) { ... return 0; }
//   const registrar reg{{
//       {"pin verify", "--user|--admin --pin PIN", "log in to an application", run_verify},
//   }};
//   }  // namespace
//   }  // namespace skftool
//
// No other file needs an edit: CMake globs the sources and the registry
// collects the commands at start-up.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace skftool {

using bytes = std::vector<uint8_t>;
using args = std::vector<std::string>;

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // a library call or the input failed
inline constexpr int exit_usage = 2;   // wrong arguments

struct global_options {
  std::string dev;              // --dev NAME; empty: the first token listed
  bool virtual_token = false;   // --virtual
  std::string virtual_report;   // --virtual-report large|chunked|feature
  unsigned virtual_tokens = 1;  // --virtual-tokens N
  std::string virtual_store;    // --virtual-store DIR (keeps the token between runs)
  std::string trace;            // --trace FILE (with --virtual)
};

// What a command works with. The device is connected on first use and
// disconnected when the run ends.
class context {
 public:
  explicit context(global_options o) : opts_(std::move(o)) {}
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  const global_options& options() const { return opts_; }
  // The connected device (--dev, or the first token listed); null after
  // printing the reason when there is none or it cannot be connected.
  DEVHANDLE device();
  // The name of the connected device (empty before device()).
  const std::string& device_name() const { return name_; }

 private:
  global_options opts_;
  DEVHANDLE dev_ = nullptr;
  std::string name_;
};

// One command. `name` may have several words ("pin verify"); the longest
// name that matches the words of the command line wins, and the rest of the
// words are the command's arguments.
struct command {
  const char* name;
  const char* usage;  // arguments, e.g. "N" or "[--out FILE] TEXT"
  const char* help;   // one line
  int (*run)(context& ctx, args& a);
};

// Registers commands; use one static object per cmd_<family>.cpp.
struct registrar {
  registrar(std::initializer_list<command> commands);
};

// All registered commands, sorted by name.
const std::vector<command>& all_commands();

// --- Status codes --------------------------------------------------------

// "SAR_BUFFER_TOO_SMALL (0x0A000020)"; a token status word passed through
// as itself reads "status word 6A82 (0x00006A82)"; anything else "0x....".
std::string status_text(ULONG rc);
// The symbolic name of a status code, or null.
const char* status_name(ULONG rc);
// Prints "skftool: <what>: <status_text>" to stderr when rc is not SAR_OK.
// Returns true for SAR_OK.
bool check(ULONG rc, const char* what);

// --- Messages --------------------------------------------------------------

// "skftool: <message>" on stderr; returns exit_failed.
int fail(const std::string& message);
// "skftool <command>: <message>" and the command's usage on stderr; returns exit_usage.
int usage_error(const char* command_name, const std::string& message);

// --- Arguments -------------------------------------------------------------

// Removes "--name VALUE" (or "--name=VALUE") from the arguments and returns
// VALUE. A missing value is reported by the returned `missing` flag.
struct option_value {
  std::optional<std::string> value;
  bool missing = false;  // the option was given without a value
};
option_value take_option(args& a, const char* name);
// Removes "--name" and tells whether it was there.
bool take_flag(args& a, const char* name);
// An unsigned number (decimal, or hex with 0x); nullopt when it is not one
// or is above `max`.
std::optional<uint32_t> parse_number(const std::string& s, uint32_t max = 0xFFFFFFFFu);
// Hexadecimal digits, optionally with a 0x prefix; spaces and colons between
// bytes are ignored. nullopt for an odd count or another character.
std::optional<bytes> parse_hex(const std::string& s);
// Data given on the command line: "@FILE" (the file's bytes), "-" (standard
// input) or hexadecimal digits. Prints the reason and returns nullopt on failure.
std::optional<bytes> read_data(const std::string& arg);

// A name list as the library returns it (names ending in NUL, the list in
// one more NUL; `size` bytes of `buf` used) split into the names.
std::vector<std::string> split_names(const std::vector<char>& buf, size_t size);

// --- Output ----------------------------------------------------------------

// Lower-case hexadecimal, no spaces.
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }
// A fixed-size text field of a structure: up to the first NUL or the end.
std::string field_text(const char* p, size_t n);
// Writes the bytes to FILE, or prints them as hex on standard output when
// `file` is empty. Returns false after printing the reason.
bool write_data(const bytes& b, const std::string& file);
// Prints the text on standard output when `out` has no value, else writes
// it into that file. Returns false after printing the reason.
bool print_or_write(const std::string& text, const option_value& out);

}  // namespace skftool
