// skftool's command line and the helpers every command uses.
//
// The command line is CLI11's. A command family lives in its own file
// tools/skftool/cmd_<family>.cpp and adds its commands with one static
// registrar:
//
//   namespace skftool {
//   namespace {
//   struct verify_options { target_app app; pin_source pin; bool admin = false; };
//   int run_verify(context& ctx, verify_options& o) { ... return exit_ok; }
//
//   void add(command_line& cl) {
//     CLI::App* pin = cl.family("pin", "PIN login and retry counters");
//     auto o = std::make_shared<verify_options>();
//     CLI::App* c = cl.command(pin, "verify", "check a PIN", [o](context& ctx) {
//       return run_verify(ctx, *o);
//     });
//     add_app(c, o->app);
//     add_pin(c, o->pin, "--pin", "the PIN");
//   }
//   const registrar reg{add};
//   }  // namespace
//   }  // namespace skftool
//
// No other file needs an edit: CMake globs the sources and the registrars
// run at start-up, before the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace skftool {

using bytes = std::vector<uint8_t>;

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
  bool json = false;            // --json: listings as JSON
  bool progress = false;        // --progress: progress on standard error
  std::string iosvc;            // --iosvc [SOCKET]: pipe mode for the run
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

// A command's body, run once the command line is parsed.
using run_fn = std::function<int(context&)>;

// The command line while the families add their commands.
class command_line {
 public:
  explicit command_line(CLI::App& root) : root_(root) {}
  // A family of commands ("app", "pin"), created on first use; "skftool app
  // --help" lists its commands, and a command of it is required.
  CLI::App* family(const std::string& name, const std::string& help);
  // A command under `parent` (a family, or null for the top level).
  CLI::App* command(CLI::App* parent, const std::string& name, const std::string& help, run_fn run);
  // The command the parsed line selected; null when none was.
  const run_fn* selected() const;

 private:
  CLI::App& root_;
  std::vector<std::pair<CLI::App*, run_fn>> commands_;
};

// Adds a family's commands; one static object per cmd_<family>.cpp.
struct registrar {
  explicit registrar(void (*add)(command_line&));
};
// Runs every registrar's function.
void add_all_commands(command_line& cl);

// --- Options every family uses -----------------------------------------------

// --app NAME (required).
CLI::Option* add_app(CLI::App* c, std::string& app);
// --app NAME --container NAME (both required).
void add_container(CLI::App* c, std::string& app, std::string& container);
// --sign (the default) or --exchange: which of the container's key pairs.
void add_key_pair(CLI::App* c, bool& exchange);
// --user (the default) or --admin: whose PIN (or fingers).
void add_pin_type(CLI::App* c, bool& admin, const std::string& whose = "PIN");
// --out FILE ("-": standard output).
CLI::Option* add_out(CLI::App* c, std::string& file, const std::string& what);

// A PIN given on the command line, in a file, or asked for.
struct pin_source {
  std::string text;  // --pin (wiped after use)
  std::string file;  // --pin-file
  ~pin_source();
};
// `option` ("--pin", "--user-pin") and `option`-file; the help warns that a
// PIN on the command line is visible to other users.
void add_pin(CLI::App* c, pin_source& p, const std::string& option, const std::string& what);

// Access rights of applications and files, by name or number:
// never, admin, user, user-or-admin (also "both"), anyone.
std::optional<ULONG> parse_rights(const std::string& s);
std::string rights_text(ULONG r);
// A CLI11 check of rights words.
CLI::Validator rights_validator();
// A CLI11 check of hex digits giving exactly `n` bytes.
CLI::Validator hex_bytes_validator(size_t n);

// --- Status codes --------------------------------------------------------

// "SAR_BUFFER_TOO_SMALL (0x0A000020)"; a token status word passed through
// as itself reads "status word 6A82 (0x00006A82)"; anything else "0x....".
std::string status_text(ULONG rc);
// The symbolic name of a status code, or null.
const char* status_name(ULONG rc);
// Prints "skftool: <what>: <status_text>" to stderr when rc is not SAR_OK.
// Returns true for SAR_OK.
bool check(ULONG rc, const char* what);
// The status code of the last check() that failed (SAR_OK before any).
ULONG last_failure();

// --- Messages --------------------------------------------------------------

// "skftool: <message>" on stderr; returns exit_failed.
int fail(const std::string& message);
// "skftool: <message>" on stderr; returns exit_usage.
int usage_error(const std::string& message);
// "skftool: warning: <message>" on stderr.
void warn(const std::string& message);

// --- Input -------------------------------------------------------------------

// An unsigned number (decimal, or hex with 0x); nullopt when it is not one
// or is above `max`.
std::optional<uint32_t> parse_number(const std::string& s, uint32_t max = 0xFFFFFFFFu);
// Hexadecimal digits, optionally with a 0x prefix; spaces and colons between
// bytes are ignored. nullopt for an odd count or another character.
std::optional<bytes> parse_hex(const std::string& s);
// Data given on the command line: "@FILE" (the file's bytes), "-" (standard
// input) or hexadecimal digits. Prints the reason and returns nullopt on failure.
std::optional<bytes> read_data(const std::string& arg);
// A whole file ("-": standard input); nullopt after printing the reason
// with the system's text.
std::optional<bytes> read_file(const std::string& path);
// True once standard input has been read as data: a PIN is then not read
// from it.
bool stdin_is_data();

// A name list as the library returns it (names ending in NUL, the list in
// one more NUL; `size` bytes of `buf` used) split into the names.
std::vector<std::string> split_names(const std::vector<char>& buf, size_t size);

// --- Output ----------------------------------------------------------------

// Lower-case hexadecimal, no spaces.
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }
// A fixed-size text field of a structure: up to the first NUL or the end.
std::string field_text(const char* p, size_t n);
// Writes the bytes to `file` ("-": standard output, as they are), or prints
// them as hex on standard output when `file` is empty. False after printing
// the reason.
bool write_data(const bytes& b, const std::string& file);
// Prints the text on standard output when `file` is empty or "-", else
// writes it into that file. False after printing the reason.
bool write_text(const std::string& text, const std::string& file);

// A JSON string literal.
std::string json_string(const std::string& s);
// ["a","b"] for a list of names.
std::string json_names(const std::vector<std::string>& names);
// Prints a list of names: one a line, or a JSON array with --json.
void print_names(const context& ctx, const std::vector<std::string>& names);

// Named values a command shows: "label:  value" lines, or one JSON
// object with --json (labels become lower-case keys with underscores).
class fields {
 public:
  void add(const std::string& label, const std::string& text);
  // A number: the text in the listing, the bare number in JSON.
  void add(const std::string& label, const std::string& text, uint64_t number);
  // Labels padded to `width` columns (with the colon) before the value.
  void print(const context& ctx, int width) const;

 private:
  struct field {
    std::string label, text, json;
  };
  std::vector<field> f_;
};

// Why the library skips the virtual bus (missing, a link, not the user's,
// writable by others), or empty when it reads it.
std::string virtual_bus_note();
// The I/O service's socket when this run reaches tokens through it (pipe
// mode: --iosvc, $SKF_IOSVC, or a Flatpak or Snap sandbox); empty otherwise.
std::string pipe_mode_socket();

// Progress of long work on standard error (--progress, or standard error
// is a terminal); silent otherwise. Finishes its line when it goes.
class progress {
 public:
  progress(const context& ctx, std::string what, size_t total);
  ~progress();
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;
  void advance(size_t done);

 private:
  bool on_ = false;
  std::string what_;
  size_t total_;
  int shown_ = -1;
};

}  // namespace skftool
