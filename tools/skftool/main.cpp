// skftool: a command-line client of the token library.
//
//   skftool [--dev NAME] [--virtual [--virtual-report CLASS] ...] [--trace FILE] COMMAND [ARGS]
//
// Commands come from the registry (commands.h); each cmd_<family>.cpp adds
// its own. --virtual serves a virtual token in this process on a private
// temporary bus for the length of the run.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "commands.h"
#include "vtoken/hid_server.h"

namespace skftool {

context::~context() {
  if (dev_ != nullptr) SKF_DisConnectDev(dev_);
}

DEVHANDLE context::device() {
  if (dev_ != nullptr) return dev_;
  std::string name = opts_.dev;
  if (name.empty()) {
    ULONG size = 0;
    ULONG rc = SKF_EnumDev(TRUE, nullptr, &size);
    if (!check(rc, "SKF_EnumDev")) return nullptr;
    std::vector<char> list(size + 2, '\0');
    rc = SKF_EnumDev(TRUE, list.data(), &size);
    if (!check(rc, "SKF_EnumDev")) return nullptr;
    name = list.data();
    if (name.empty()) {
      fail("no token found");
      return nullptr;
    }
  }
  DEVHANDLE h = nullptr;
  ULONG rc = SKF_ConnectDev(name.data(), &h);
  if (!check(rc, ("SKF_ConnectDev \"" + name + "\"").c_str())) return nullptr;
  dev_ = h;
  name_ = name;
  return dev_;
}

namespace {

void print_usage(FILE* out) {
  fprintf(out,
          "usage: skftool [options] COMMAND [ARGS]\n"
          "\n"
          "options:\n"
          "  --dev NAME              the token to use (default: the first token listed)\n"
          "  --virtual               serve a virtual token in this process for the run, on a\n"
          "                          private temporary bus (SKF_VBUS), removed afterwards\n"
          "  --virtual-report CLASS  its HID report class: large, chunked (default) or feature\n"
          "  --virtual-tokens N      serve N virtual tokens (1-8, default 1)\n"
          "  --virtual-store DIR     keep the virtual tokens' state in DIR between runs\n"
          "                          (default: a temporary store, removed afterwards)\n"
          "  --trace FILE            with --virtual: append every command APDU the virtual\n"
          "                          token completes and its reply to FILE (secrets masked)\n"
          "  --help                  this text; COMMAND --help: the command's usage\n"
          "\n"
          "commands:\n");
  for (const command& c : all_commands()) {
    std::string head = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
    if (head.size() < 30)
      fprintf(out, "  %-30s %s\n", head.c_str(), c.help);
    else
      fprintf(out, "  %s\n  %-30s %s\n", head.c_str(), "", c.help);
  }
  fprintf(out,
          "\n"
          "Data arguments take hexadecimal digits, @FILE or - (standard input).\n"
          "Exit status: 0 success, 1 failure, 2 wrong arguments.\n");
}

// Splits a command name into its words.
std::vector<std::string> words_of(const char* name) {
  std::istringstream in(name);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// The command whose name matches the most leading words of `a`; the matched
// words are removed.
const command* find_command(args& a) {
  const command* best = nullptr;
  size_t best_len = 0;
  for (const command& c : all_commands()) {
    auto w = words_of(c.name);
    if (w.empty() || w.size() > a.size() || w.size() <= best_len) continue;
    if (std::equal(w.begin(), w.end(), a.begin())) {
      best = &c;
      best_len = w.size();
    }
  }
  if (best != nullptr) a.erase(a.begin(), a.begin() + static_cast<long>(best_len));
  return best;
}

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
    if (g.virtual_report.empty() || g.virtual_report == "chunked") {
      o.report = vtoken::report_class::chunked;
    } else if (g.virtual_report == "large") {
      o.report = vtoken::report_class::large;
    } else if (g.virtual_report == "feature") {
      o.report = vtoken::report_class::feature;
    } else {
      fail("unknown report class \"" + g.virtual_report + "\" (large, chunked or feature)");
      return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/skftool.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      fail("cannot create a temporary directory: " + std::string(strerror(errno)));
      return false;
    }
    root_ = buf.data();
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
    setenv("SKF_VBUS", o.bus_dir.c_str(), 1);
    return true;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<vtoken::server> server_;
};

int run(int argc, char** argv) {
  global_options g;
  args a(argv + 1, argv + argc);
  size_t i = 0;
  auto value = [&](const std::string& opt, std::string* out) {
    if (a[i].size() > opt.size() && a[i].compare(0, opt.size() + 1, opt + "=") == 0) {
      *out = a[i].substr(opt.size() + 1);
      return true;
    }
    if (i + 1 >= a.size()) return false;
    *out = a[++i];
    return true;
  };
  for (; i < a.size() && a[i].size() > 2 && a[i].compare(0, 2, "--") == 0; ++i) {
    const std::string& o = a[i];
    std::string v;
    auto is = [&](const char* name) {
      return o == name || o.compare(0, strlen(name) + 1, std::string(name) + "=") == 0;
    };
    if (o == "--help") {
      print_usage(stdout);
      return exit_ok;
    } else if (o == "--virtual") {
      g.virtual_token = true;
    } else if (is("--dev")) {
      if (!value("--dev", &g.dev) || g.dev.empty()) return fail("--dev needs a name"), exit_usage;
    } else if (is("--trace")) {
      if (!value("--trace", &g.trace) || g.trace.empty())
        return fail("--trace needs a file name"), exit_usage;
    } else if (is("--virtual-report")) {
      if (!value("--virtual-report", &g.virtual_report))
        return fail("--virtual-report needs a class"), exit_usage;
    } else if (is("--virtual-store")) {
      if (!value("--virtual-store", &g.virtual_store) || g.virtual_store.empty())
        return fail("--virtual-store needs a directory"), exit_usage;
    } else if (is("--virtual-tokens")) {
      unsigned n = 0;
      if (value("--virtual-tokens", &v)) n = parse_number(v, 8).value_or(0);
      if (n == 0) return fail("--virtual-tokens needs a number from 1 to 8"), exit_usage;
      g.virtual_tokens = n;
    } else {
      fail("unknown option " + o + " (see skftool --help)");
      return exit_usage;
    }
  }
  a.erase(a.begin(), a.begin() + static_cast<long>(i));
  if (a.empty()) {
    print_usage(stderr);
    return exit_usage;
  }
  bool virtual_options =
      !g.virtual_report.empty() || !g.virtual_store.empty() || g.virtual_tokens != 1;
  if ((virtual_options || !g.trace.empty()) && !g.virtual_token) {
    fail("--trace and --virtual-* options need --virtual");
    return exit_usage;
  }
  if (!g.virtual_report.empty() && g.virtual_report != "large" && g.virtual_report != "chunked" &&
      g.virtual_report != "feature") {
    fail("unknown report class \"" + g.virtual_report + "\" (large, chunked or feature)");
    return exit_usage;
  }
  std::string typed = a[0];
  const command* c = find_command(a);
  if (c == nullptr) {
    fail("unknown command \"" + typed + "\" (see skftool --help)");
    return exit_usage;
  }
  if (take_flag(a, "--help")) {
    printf("usage: skftool [options] %s %s\n  %s\n", c->name, c->usage, c->help);
    return exit_ok;
  }
  virtual_token vt;
  if (g.virtual_token && !vt.start(g)) return exit_failed;
  // The context goes before the virtual token: the device is disconnected
  // while the token still serves.
  context ctx(g);
  return c->run(ctx, a);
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
