// The command line's families and commands, the shared options, input and
// output helpers.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "os.h"

namespace skftool {

namespace {

// Collects the functions that add commands, builds the command tree from them and supplies the
// option, input and output helpers that commands share. Constructing a registrar only stores its
// function; add_all_commands later runs the stored functions on one command_line, and selected
// finds the function to run once parsing is done. read_file and read_data print their own errors,
// while the parse functions stay silent so that validators and callers can word the message. Two
// pieces of state persist across calls: the stored functions and the flag recording that standard
// input was read.
std::vector<void (*)(command_line&)>& registry() {
  // A function-local object: registrars of other files may run first.
  static std::vector<void (*)(command_line&)> adders;
  return adders;
}

bool stdin_read = false;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

registrar::registrar(void (*add)(command_line&)) { registry().push_back(add); }

void add_all_commands(command_line& cl) {
  for (auto add : registry()) add(cl);
}

CLI::App* command_line::family(const std::string& name, const std::string& help) {
  // With a filter, CLI11 returns the registered subcommands; without one, only those parsed.
  // Registrars can thus ask for the same family in whatever order, and the first call's help text
  // stands.
  for (CLI::App* sub : root_.get_subcommands([](CLI::App*) { return true; }))
    if (sub->get_name() == name) return sub;
  CLI::App* f = root_.add_subcommand(name, help);
  f->group("Commands");
  f->require_subcommand(1);
  // Options the subcommand doesn't know are passed up to its parent, so the parent's options can
  // also follow the subcommand's name.
  f->fallthrough();
  return f;
}

CLI::App* command_line::command(CLI::App* parent, const std::string& name, const std::string& help,
                                run_fn run) {
  CLI::App* c = (parent != nullptr ? parent : &root_)->add_subcommand(name, help);
  c->group("Commands");
  c->fallthrough();
  commands_.emplace_back(c, std::move(run));
  return c;
}

// A family is marked parsed too, but only commands are in commands_, so the command itself is
// found. The pointer refers to an element of commands_ and is good only while that stays
// unchanged; null means no command was parsed.
const run_fn* command_line::selected() const {
  for (const auto& [app, run] : commands_)
    if (app->parsed()) return &run;
  return nullptr;
}

// --- Shared options ------------------------------------------------------------

CLI::Option* add_app(CLI::App* c, std::string& app) {
  return c->add_option("--app", app, "the application")->required()->type_name("NAME");
}

void add_container(CLI::App* c, std::string& app, std::string& container) {
  add_app(c, app);
  c->add_option("--container", container, "the container")->required()->type_name("NAME");
}

void add_key_pair(CLI::App* c, bool& exchange) {
  // --sign is the default; giving it says so.
  auto* sign = c->add_flag_callback("--sign", [] {}, "the signature key pair (default)");
  auto* ex = c->add_flag("--exchange", exchange, "the exchange (encryption) key pair");
  sign->excludes(ex);
  ex->excludes(sign);
}

void add_pin_type(CLI::App* c, bool& admin, const std::string& whose) {
  auto* user = c->add_flag_callback("--user", [] {}, "the user's " + whose + " (default)");
  auto* adm = c->add_flag("--admin", admin, "the administrator's " + whose);
  user->excludes(adm);
  adm->excludes(user);
}

CLI::Option* add_out(CLI::App* c, std::string& file, const std::string& what) {
  return c->add_option("--out", file, what + " (- for standard output)")->type_name("FILE");
}

pin_source::~pin_source() {
  for (std::string* s : {&text, &file}) {
    // Writes through a volatile pointer can't be dropped as dead stores, even though the strings
    // are about to be destroyed.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }
}

void add_pin(CLI::App* c, pin_source& p, const std::string& option, const std::string& what) {
  auto* text = c->add_option(option, p.text,
                             what + " (visible to other users in the process list: prefer " +
                                 option + "-file or the prompt)")
                   ->type_name("PIN");
  auto* file = c->add_option(option + "-file", p.file, what + ": the first line of FILE")
                   ->type_name("FILE");
  text->excludes(file);
  file->excludes(text);
}

// Names are tried first; "both" is an extra spelling that rights_text doesn't produce. Other input
// must be a number up to 0xFF, so within that limit the 0x form printed by rights_text can be read
// back.
std::optional<ULONG> parse_rights(const std::string& s) {
  if (s == "never") return SECURE_NEVER_ACCOUNT;
  if (s == "admin") return SECURE_ADM_ACCOUNT;
  if (s == "user") return SECURE_USER_ACCOUNT;
  if (s == "user-or-admin" || s == "both") return SECURE_ADM_OR_USER_ACCOUNT;
  if (s == "anyone") return SECURE_ANYONE_ACCOUNT;
  auto n = parse_number(s, 0xFF);
  if (n) return *n;
  return std::nullopt;
}

std::string rights_text(ULONG r) {
  switch (r) {
    case SECURE_NEVER_ACCOUNT: return "never";
    case SECURE_ADM_ACCOUNT: return "admin";
    case SECURE_USER_ACCOUNT: return "user";
    case SECURE_ADM_OR_USER_ACCOUNT: return "user-or-admin";
    case SECURE_ANYONE_ACCOUNT: return "anyone";
    default: {
      char b[16];
      snprintf(b, sizeof b, "0x%02lX", static_cast<unsigned long>(r));
      return b;
    }
  }
}

CLI::Validator rights_validator() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return parse_rights(s) ? std::string()
                               : "unknown rights \"" + s +
                                     "\" (never, admin, user, user-or-admin, anyone or a number)";
      },
      "never|admin|user|user-or-admin|anyone");
}

CLI::Validator hex_bytes_validator(size_t n) {
  return CLI::Validator(
      [n](std::string& s) -> std::string {
        auto b = parse_hex(s);
        // The count is of decoded bytes, so with n = 2 both "abcd" and "ab:cd" pass and "abc"
        // fails.
        return b && b->size() == n ? std::string()
                                   : "needs " + std::to_string(n) + " bytes in hexadecimal";
      },
      "HEX");
}

// --- Messages -----------------------------------------------------------------

int fail(const std::string& message) {
  fprintf(stderr, "skftool: %s\n", message.c_str());
  return exit_failed;
}

int usage_error(const std::string& message) {
  fprintf(stderr, "skftool: %s\n", message.c_str());
  return exit_usage;
}

void warn(const std::string& message) { fprintf(stderr, "skftool: warning: %s\n", message.c_str()); }

// --- Input ------------------------------------------------------------------------

std::optional<uint32_t> parse_number(const std::string& s, uint32_t max) {
  // Twelve characters allow at most 12 decimal or 10 hex digits, below 2^40, so v can't overflow
  // before it is compared with max. A leading 0 doesn't mean octal: "010" is 10. "0x" alone falls
  // to the decimal branch and fails on the x.
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (size_t i = 2; i < s.size(); ++i) {
      int d = hex_digit(s[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
  } else {
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// high holds the first digit of a byte, or -1 between bytes. Separators are accepted only between
// bytes: "ab cd" gives two bytes, while "a bcd" fails, as does a lone digit at the end. Empty
// input yields an empty vector, not nullopt.
std::optional<bytes> parse_hex(const std::string& s) {
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  bytes out;
  int high = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::optional<bytes> read_file(const std::string& path) {
  if (path == "-") {
    // Standard input is read to its end, so a later read finds nothing more; the flag lets
    // stdin_is_data report that it has been used.
    stdin_read = true;
    bytes b((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return b;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fail("cannot read " + path + ": " + strerror(errno));
    return std::nullopt;
  }
  bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) {
    fail("cannot read " + path + ": " + strerror(errno));
    return std::nullopt;
  }
  return b;
}

bool stdin_is_data() { return stdin_read; }

std::optional<bytes> read_data(const std::string& arg) {
  if (arg == "-") return read_file(arg);
  // A file's contents are taken as raw bytes, not hex. "@-" also ends up at standard input, since
  // read_file then sees "-".
  if (!arg.empty() && arg[0] == '@') return read_file(arg.substr(1));
  auto h = parse_hex(arg);
  if (!h) fail("not hexadecimal data: \"" + arg + "\" (give hex digits, @FILE or -)");
  return h;
}

// Names lie one after another, each ended by a NUL, and an empty name ends the list. For ab NUL cd
// NUL NUL with size 6, i goes 0, 3, 6 and stops. strnlen keeps a name without a terminator inside
// buf.
std::vector<std::string> split_names(const std::vector<char>& buf, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < size && i < buf.size() && buf[i] != '\0';) {
    std::string n(&buf[i], strnlen(&buf[i], buf.size() - i));
    i += n.size() + 1;
    out.push_back(n);
  }
  return out;
}

// --- Output -------------------------------------------------------------------------

std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// A field filled to all n bytes has no terminator, so n bounds the search.
std::string field_text(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

bool write_data(const bytes& b, const std::string& file) {
  // No file name means hex and a newline on standard output; "-" or a file name gets the raw
  // bytes.
  if (file.empty()) {
    printf("%s\n", to_hex(b).c_str());
    return true;
  }
  bool to_stdout = file == "-";
  FILE* f = to_stdout ? stdout : fopen(file.c_str(), "wb");
  if (f == nullptr) {
    fail("cannot write " + file + ": " + strerror(errno));
    return false;
  }
  bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
  int saved = errno;
  // Buffered data may fail only when flushed, so this result counts too. It is evaluated before ok
  // so that the file is closed even after a short write; standard output is flushed but stays
  // open.
  ok = (to_stdout ? fflush(f) == 0 : fclose(f) == 0) && ok;
  if (!ok) fail("cannot write " + (to_stdout ? std::string("standard output") : file) + ": " +
                strerror(saved != 0 ? saved : errno));
  return ok;
}

bool write_text(const std::string& text, const std::string& file) {
  // An empty name becomes "-" because write_data would otherwise print the text as hex.
  return write_data(bytes(text.begin(), text.end()), file.empty() ? "-" : file);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // unsigned char matters here: a signed byte of 0x80 or more would be negative and take the
  // control-character branch, breaking UTF-8 text.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string json_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + json_string(names[i]);
  return out + "]";
}

void print_names(const context& ctx, const std::vector<std::string>& names) {
  if (ctx.options().json) {
    printf("%s\n", json_names(names).c_str());
    return;
  }
  for (const auto& n : names) printf("%s\n", n.c_str());
}

void fields::add(const std::string& label, const std::string& text) {
  f_.push_back({label, text, json_string(text)});
}

void fields::add(const std::string& label, const std::string& text, uint64_t number) {
  f_.push_back({label, text, std::to_string(number)});
}

// JSON keys come from the labels: "Free space" becomes free_space. Labels that differ only in
// case, or in a space against a hyphen, would give the same key. width covers the label and its
// colon.
void fields::print(const context& ctx, int width) const {
  if (!ctx.options().json) {
    for (const field& f : f_) printf("%-*s %s\n", width, (f.label + ":").c_str(), f.text.c_str());
    return;
  }
  std::string out = "{";
  for (size_t i = 0; i < f_.size(); ++i) {
    std::string key;
    for (char c : f_[i].label)
      key += (c == ' ' || c == '-') ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    out += (i ? "," : "") + json_string(key) + ":" + f_[i].json;
  }
  printf("%s}\n", out.c_str());
}

progress::progress(const context& ctx, std::string what, size_t total)
    : on_(ctx.options().progress || os::stderr_is_terminal()), what_(std::move(what)), total_(total) {}

progress::~progress() {
  // shown_ is non-negative once a line has been drawn, so the newline only ever finishes such a
  // line.
  if (on_ && shown_ >= 0) fprintf(stderr, "\n");
}

void progress::advance(size_t done) {
  if (!on_ || total_ == 0) return;
  // done is capped at total_, which keeps pct from passing 100. With total_ = 1000, 505 and 509
  // both give 50, so the second call draws nothing.
  int pct = static_cast<int>(std::min<size_t>(done, total_) * 100 / total_);
  if (pct == shown_) return;
  shown_ = pct;
  fprintf(stderr, "\r%s: %3d%% (%zu of %zu bytes)", what_.c_str(), pct, std::min(done, total_),
          total_);
  fflush(stderr);
}

}  // namespace skftool
