// skftool: a command-line client of the token library.
//
//   skftool [--dev NAME] [--virtual [--virtual-report CLASS] ...] [--trace FILE] COMMAND [ARGS]
//
// The families (cmd_<family>.cpp) add their commands to the CLI11 command
// line at start-up. --virtual serves a virtual token in this process on a
// private temporary bus for the length of the run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "commands.h"
#include "os.h"
#include "vtoken/hid_server.h"

#ifndef SKFTOOL_VERSION
#define SKFTOOL_VERSION "unknown"
#endif

namespace skftool {

namespace {

// The names of the tokens present; empty when listing fails.
std::vector<std::string> present_tokens() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return {};
  std::vector<char> list(size + 2, '\0');
  if (size > 0 && SKF_EnumDev(TRUE, list.data(), &size) != SAR_OK) return {};
  return split_names(list, size);
}

}  // namespace

// Why the library skips the virtual bus, or empty when it reads it.
std::string virtual_bus_note() { return os::bus_problem(); }

std::string pipe_mode_socket() { return os::pipe_mode_endpoint(); }

context::~context() {
  if (dev_ != nullptr) SKF_DisConnectDev(dev_);
}

DEVHANDLE context::device() {
  if (dev_ != nullptr) return dev_;
  std::string name = opts_.dev;
  std::vector<std::string> names = present_tokens();
  if (name.empty()) {
    if (names.empty()) {
      std::string note = virtual_bus_note();
      fail("no token found" + (note.empty() ? std::string() : " (" + note + ")"));
      return nullptr;
    }
    name = names[0];
  } else if (std::find(names.begin(), names.end(), name) == names.end()) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    fail("no token named \"" + name + "\"; " +
         (names.empty() ? std::string("none is present") : "present: " + list));
    return nullptr;
  }
  DEVHANDLE h = nullptr;
  ULONG rc = SKF_ConnectDev(name.data(), &h);
  if (!check(rc, ("SKF_ConnectDev \"" + name + "\"").c_str())) return nullptr;
  dev_ = h;
  name_ = name;
  return dev_;
}

namespace {

// The embedded virtual token of --virtual: a temporary directory holding the
// bus (and the store unless --virtual-store names one), removed at the end.
class virtual_token {
 public:
  virtual_token() = default;
  ~virtual_token() {
    server_.reset();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  virtual_token(const virtual_token&) = delete;
  virtual_token& operator=(const virtual_token&) = delete;

  // Starts the server and points the library at its bus. False after
  // printing the reason.
  bool start(const global_options& g) {
    vtoken::server_options o;
    if (g.virtual_report == "large") {
      o.report = vtoken::report_class::large;
    } else if (g.virtual_report == "feature") {
      o.report = vtoken::report_class::feature;
    } else {
      o.report = vtoken::report_class::chunked;
    }
    std::string error;
    auto root = os::make_private_temp_dir(&error);
    if (!root) {
      fail("cannot create a temporary directory: " + error);
      return false;
    }
    root_ = *root;
    o.bus_dir = root_ / "bus";
    o.store_dir =
        g.virtual_store.empty() ? root_ / "store" : std::filesystem::path(g.virtual_store);
    o.tokens = g.virtual_tokens;
    o.serial_prefix = "VIRT";
    o.trace_file = g.trace;
    // A throwaway store needs no fsync; a kept one does.
    o.store.sync = !g.virtual_store.empty();
    try {
      server_ = std::make_unique<vtoken::server>(o);
      server_->start();
    } catch (const std::exception& e) {
      fail(std::string("cannot start the virtual token: ") + e.what());
      return false;
    }
    // Before the first library call: the library reads it when it lists.
    os::set_env("SKF_VBUS", o.bus_dir.string());
    return true;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<vtoken::server> server_;
};

// The deepest command or family the parsed line reached.
const CLI::App* reached(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands()) return reached(sub);
  return app;
}

std::string command_path(const CLI::App* app) {
  std::string path;
  for (; app != nullptr; app = app->get_parent())
    path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

int run(int argc, char** argv) {
  os::binary_std_streams();
  global_options g;
  CLI::App root("skftool works with smart tokens through libskf: devices, applications, PINs,\ncontainers, key pairs, certificates, files, digests and ciphers.\n", "skftool");
  auto fmt = std::make_shared<CLI::Formatter>();
  fmt->label("Usage", "usage");
  fmt->label("OPTIONS", "options");
  fmt->label("SUBCOMMAND", "COMMAND");
  fmt->label("SUBCOMMANDS", "COMMANDS");
  fmt->label("Subcommands", "Commands");
  fmt->column_width(34);
  root.formatter(fmt);
  root.option_defaults()->always_capture_default();
  root.require_subcommand(1);
  root.set_help_flag("-h,--help", "show this text; COMMAND --help shows a command's");
  root.set_version_flag("--version",
                        std::string("skftool ") + SKFTOOL_VERSION + "\n" + os::library_text(),
                        "show the versions of skftool and of the libskf it runs on");
  root.add_option("--dev", g.dev, "the token to use (default: the first token listed)")
      ->type_name("NAME");
  auto* virt = root.add_flag("--virtual", g.virtual_token,
                             "serve a virtual token in this process for the run, on a private "
                             "temporary bus (SKF_VBUS), removed afterwards");
  root.add_option("--virtual-report", g.virtual_report, "its HID report class")
      ->type_name("CLASS")
      ->check(CLI::IsMember({"large", "chunked", "feature"}))
      ->default_str("chunked")
      ->needs(virt);
  root.add_option("--virtual-tokens", g.virtual_tokens, "serve N virtual tokens")
      ->type_name("N")
      ->check(CLI::Range(1, 8))
      ->needs(virt);
  root.add_option("--virtual-store", g.virtual_store,
                  "keep the virtual tokens' state in DIR between runs (default: a temporary "
                  "store, removed afterwards)")
      ->type_name("DIR")
      ->needs(virt);
  root.add_option("--trace", g.trace,
                  "with --virtual: append every command APDU the virtual token completes and "
                  "its reply to FILE (secrets masked)")
      ->type_name("FILE")
      ->needs(virt);
  // Where pipe mode is for a process to choose.
  const char* iosvc_default = os::iosvc_option_default();
  CLI::Option* iosvc = nullptr;
  if (iosvc_default != nullptr)
    iosvc = root.add_option("--iosvc", g.iosvc,
                            std::string("reach the tokens through the I/O service skf-iosvc (pipe "
                                        "mode), on SOCKET (default ") + iosvc_default + ")")
                ->type_name("[SOCKET]")
                ->expected(0, 1)
                ->excludes(virt);
  root.add_flag("--json", g.json, "listings and information as JSON");
  root.add_flag("--progress", g.progress,
                "show the progress of long work on standard error (shown on a terminal anyway)");
  root.footer(
      "Data arguments take hexadecimal digits, @FILE or - (standard input); --out - is standard "
      "output.\nPIN options have a -file form (the first line of FILE); without either the PIN "
      "is asked for on the terminal.\nExit status: 0 success, 1 failure, 2 wrong arguments.");

  command_line cl(root);
  add_all_commands(cl);
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = reached(&root);
    std::string path = command_path(at);
    std::string what = e.what();
    // A word where a command was due: name it rather than ask for a command.
    std::vector<std::string> rest = at->remaining();
    if (at->get_require_subcommand_min() > 0 && !rest.empty() && rest[0].rfind("-", 0) != 0)
      what = "unknown command \"" + rest[0] + "\"";
    fprintf(stderr, "%s: %s\n%s", path.c_str(), what.c_str(),
            fmt->make_usage(at, path).c_str());
    fprintf(stderr, "Run '%s --help' for more information.\n", path.c_str());
    return exit_usage;
  }
  const run_fn* c = cl.selected();
  if (c == nullptr) return usage_error("no command given (see skftool --help)");
  // Before the first library call: the library asks once per process.
  if (iosvc != nullptr && iosvc->count() > 0)
    os::set_env("SKF_IOSVC", g.iosvc.empty() ? iosvc_default : g.iosvc);
  virtual_token vt;
  if (g.virtual_token && !vt.start(g)) return exit_failed;
  // The context goes before the virtual token: the device is disconnected
  // while the token still serves.
  context ctx(g);
  return (*c)(ctx);
}

}  // namespace
}  // namespace skftool

int main(int argc, char** argv) {
  try {
    return skftool::run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "skftool: %s\n", e.what());
    return skftool::exit_failed;
  }
}
