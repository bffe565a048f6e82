// skf-bench: the performance table of `./run bench`.
//
// Every figure is measured in this one run, against virtual tokens on a
// private temporary bus: one served by an skf-vtoken daemon (another
// process) and one per report class served in this process (the token core
// linked in, as skftool --virtual does). Rates through the whole stack are
// set against the same work done by OpenSSL directly, in alternating rounds
// in this process, and the median of the per-round ratios is shown. Counts
// (exchanges and client system calls per call) are taken at the token's
// trace and with the counting wrappers of syscall_count.h.
//
//   skf-bench [--quick] [--instructions N]
//
// --quick runs fewer rounds; --instructions passes in the instructions per
// 1 KB exchange that callgrind measured on `skf-bench --exchange-loop K`
// (./run bench does both), which are then shown in the table. With
// --exchange-loop K the program only runs K chunked GenRandom(1024)
// exchanges over an in-memory device, inside callgrind's collection window.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "echo_hid.h"
#include "skf/skf.h"
#include "syscall_count.h"
#include "vtoken/app_model.h"
#include "vtoken/hid_server.h"

// callgrind's collection window, when its header is there; without it the
// exchange loop still runs but callgrind sees no window.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

// The daemon of this run, stopped however the run ends.
pid_t daemon_pid = -1;

void stop_daemon() {
  if (daemon_pid <= 0) return;
  ::kill(daemon_pid, SIGTERM);
  int st = 0;
  ::waitpid(daemon_pid, &st, 0);
  daemon_pid = -1;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "skf-bench: %s\n", why.c_str());
  stop_daemon();
  std::exit(1);
}

void check(ULONG rc, const char* what) {
  if (rc != SAR_OK) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(rc));
    die(std::string(what) + " failed: " + buf);
  }
}

double seconds_of(const std::function<void()>& f, int n) {
  auto t0 = clock_type::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Alternating rounds of the same work through the stack and directly, one
// operation of each in turn, so that the machine's noise falls on both sides
// alike: the medians of both rates and of the per-round ratios.
struct paired {
  double stack_rate, direct_rate, ratio;
};
paired alternate(const std::function<void()>& stack, const std::function<void()>& direct,
                 int per_round, int rounds) {
  std::vector<double> s, d, r;
  stack();  // warm-up: connections, key objects, caches
  direct();
  for (int i = 0; i < rounds; ++i) {
    double ts = 0, td = 0;
    for (int k = 0; k < per_round; ++k) {
      ts += seconds_of(stack, 1);
      td += seconds_of(direct, 1);
    }
    s.push_back(per_round / ts);
    d.push_back(per_round / td);
    r.push_back(td / ts);
  }
  return {median(s), median(d), median(r)};
}

// --- The table ------------------------------------------------------------

struct row {
  std::string figure, value, reference, ratio, target;
};
std::vector<row> table;
std::vector<std::string> breakdowns;  // system calls by entry point, printed under the table

std::string num(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void print_table() {
  const char* heads[] = {"figure", "value", "reference", "ratio", "target"};
  size_t w[5] = {};
  for (int k = 0; k < 5; ++k) w[k] = std::strlen(heads[k]);
  for (const row& r : table) {
    const std::string* f[] = {&r.figure, &r.value, &r.reference, &r.ratio, &r.target};
    for (int k = 0; k < 5; ++k) w[k] = std::max(w[k], f[k]->size());
  }
  auto line = [&](const std::string* f[]) {
    std::string out = "|";
    for (int k = 0; k < 5; ++k) {
      std::string cell = *f[k];
      cell.resize(w[k], ' ');
      out += " " + cell + " |";
    }
    std::puts(out.c_str());
  };
  std::string h[5];
  for (int k = 0; k < 5; ++k) h[k] = heads[k];
  const std::string* hp[] = {&h[0], &h[1], &h[2], &h[3], &h[4]};
  line(hp);
  std::string sep = "|";
  for (int k = 0; k < 5; ++k) sep += std::string(w[k] + 2, '-') + "|";
  std::puts(sep.c_str());
  for (const row& r : table) {
    const std::string* f[] = {&r.figure, &r.value, &r.reference, &r.ratio, &r.target};
    line(f);
  }
}

// --- OpenSSL directly --------------------------------------------------------

struct pkey_deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

pkey_ptr generate(const char* type, int rsa_bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 ||
      (rsa_bits && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, rsa_bits) != 1) ||
      EVP_PKEY_generate(ctx, &k) != 1)
    die(std::string("OpenSSL key generation: ") + type);
  EVP_PKEY_CTX_free(ctx);
  return pkey_ptr(k);
}

// One signature of the bytes as given (SM2: a digest e; RSA: PKCS#1 v1.5 of
// a DigestInfo), as the token computes it.
void openssl_sign(EVP_PKEY* k, bool rsa, const bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  uint8_t sig[512];
  size_t len = sizeof sig;
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) ||
      EVP_PKEY_sign(ctx, sig, &len, in.data(), in.size()) != 1)
    die("OpenSSL sign");
  EVP_PKEY_CTX_free(ctx);
}

void openssl_sm4_cbc(const bytes& key, const bytes& iv, const bytes& in, bytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + a, &b) != 1)
    die("OpenSSL SM4-CBC");
  EVP_CIPHER_CTX_free(ctx);
}

// --- Tokens ------------------------------------------------------------------

// The private bus and the tokens on it.
class bench_bus {
 public:
  bench_bus() {
    char tmpl[] = "/tmp/skf-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root_ = tmpl;
    bus_ = root_ / "bus";
    std::filesystem::create_directory(bus_);
    ::chmod(bus_.c_str(), 0700);
    ::setenv("SKF_VBUS", bus_.c_str(), 1);
  }
  ~bench_bus() {
    servers_.clear();
    stop_daemon();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A token served in this process; the serial starts with `prefix`.
  void serve(const std::string& prefix, vtoken::report_class rc, bool trace) {
    vtoken::server_options o;
    o.bus_dir = bus_;
    o.store_dir = root_ / ("store-" + prefix);
    o.report = rc;
    o.serial_prefix = prefix;
    o.store.sync = false;
    o.check_bus_dir = false;
    if (trace) {
      trace_ = root_ / "trace.log";
      o.trace_file = trace_;
    }
    servers_.push_back(std::make_unique<vtoken::server>(o));
    servers_.back()->start();
  }

  // A token served by an skf-vtoken daemon.
  void spawn_daemon(const std::string& prefix) {
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    const std::string store = (root_ / ("store-" + prefix)).string();
    daemon_pid = ::fork();
    if (daemon_pid < 0) die("fork");
    if (daemon_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(SKF_VTOKEN_EXE, SKF_VTOKEN_EXE, "--bus", bus_.c_str(), "--store", store.c_str(),
              "--report", "chunked", "--serial", prefix.c_str(), "--no-sync",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // Ready when it has printed its token line.
    char c;
    std::string line;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("token ", 0) != 0) die("the skf-vtoken daemon did not start (" SKF_VTOKEN_EXE ")");
  }

  // The token of the i-th server of this process.
  vtoken::token& served_token(size_t i) { return servers_.at(i)->at(0); }

  // Complete exchanges so far in the trace of the traced token.
  size_t traced_exchanges() const {
    std::ifstream in(trace_);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
      if (line.rfind("> ", 0) == 0) ++n;
    return n;
  }

 private:
  std::filesystem::path root_, bus_, trace_;
  std::vector<std::unique_ptr<vtoken::server>> servers_;
};

// A connected token with an application (user logged in), a container with
// an SM2 and one with an RSA-2048 key pair, an SM4-CBC session key and a
// 1 KiB file.
struct token_rig {
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  HCONTAINER sm2 = nullptr, rsa = nullptr;
  HANDLE sm4 = nullptr;

  explicit token_rig(const std::string& serial_prefix, bool keys) {
    ULONG size = 0;
    check(SKF_EnumDev(TRUE, nullptr, &size), "SKF_EnumDev");
    std::vector<char> names(size + 1, '\0');
    check(SKF_EnumDev(TRUE, names.data(), &size), "SKF_EnumDev");
    for (const char* p = names.data(); *p != '\0' && dev == nullptr; p += std::strlen(p) + 1) {
      DEVHANDLE h = nullptr;
      if (SKF_ConnectDev(const_cast<char*>(p), &h) != SAR_OK) continue;
      DEVINFO info;
      if (SKF_GetDevInfo(h, &info) == SAR_OK &&
          std::strncmp(info.SerialNumber, serial_prefix.c_str(), serial_prefix.size()) == 0) {
        dev = h;
      } else {
        SKF_DisConnectDev(h);
      }
    }
    if (dev == nullptr) die("no token with serial " + serial_prefix);
    char app_name[] = "BENCH", admin[] = "Admin-0000", user[] = "User-00000";
    check(SKF_CreateApplication(dev, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app),
          "SKF_CreateApplication");
    ULONG retry = 0;
    check(SKF_VerifyPIN(app, USER_TYPE, user, &retry), "SKF_VerifyPIN");
    char sm2_name[] = "sm2", rsa_name[] = "rsa", file[] = "data";
    check(SKF_CreateContainer(app, sm2_name, &sm2), "SKF_CreateContainer");
    check(SKF_CreateContainer(app, rsa_name, &rsa), "SKF_CreateContainer");
    if (keys) {
      ECCPUBLICKEYBLOB ecc;
      check(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &ecc), "SKF_GenECCKeyPair");
      RSAPUBLICKEYBLOB pub;
      check(SKF_GenRSAKeyPair(rsa, 2048, &pub), "SKF_GenRSAKeyPair");
      check(SKF_CreateFile(app, file, 1024, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
            "SKF_CreateFile");
      bytes data(1024, 0x5A);
      check(SKF_WriteFile(app, file, 0, data.data(), 1024), "SKF_WriteFile");
    }
    bytes key(16, 0x42);
    check(SKF_SetSessionKey(sm2, key.data(), SGD_SM4_CBC, &sm4), "SKF_SetSessionKey");
  }
  ~token_rig() {
    if (dev) SKF_DisConnectDev(dev);
  }
};

const bytes sm2_digest(32, 0xA5);

// The DigestInfo of a SHA-256 hash, as an application signs it with RSA.
bytes rsa_digest_info() {
  bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), 32, 0x3C);
  return info;
}

void skf_sm2_sign(token_rig& t) {
  ECCSIGNATUREBLOB sig;
  check(SKF_ECCSignData(t.sm2, const_cast<BYTE*>(sm2_digest.data()), 32, &sig), "SKF_ECCSignData");
}

void skf_rsa_sign(token_rig& t, bytes& info) {
  BYTE sig[256];
  ULONG len = sizeof sig;
  check(SKF_RSASignData(t.rsa, info.data(), static_cast<ULONG>(info.size()), sig, &len),
        "SKF_RSASignData");
}

void skf_sm4_cbc(token_rig& t, const bytes& iv, const bytes& in, bytes& out) {
  BLOCKCIPHERPARAM p;
  std::memset(&p, 0, sizeof p);
  std::memcpy(p.IV, iv.data(), 16);
  p.IVLen = 16;
  p.PaddingType = 0;
  check(SKF_EncryptInit(t.sm4, p), "SKF_EncryptInit");
  ULONG len = static_cast<ULONG>(out.size());
  check(SKF_Encrypt(t.sm4, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(),
                    &len),
        "SKF_Encrypt");
}

// --- Figures -----------------------------------------------------------------

struct options {
  bool quick = false;
  std::optional<double> instructions;
};

void sign_rows(token_rig& t, const char* where, const options& o) {
  pkey_ptr sm2 = generate("SM2", 0), rsa = generate("RSA", 2048);
  bytes info = rsa_digest_info();
  const int rounds = o.quick ? 5 : 21;
  paired s = alternate([&] { skf_sm2_sign(t); }, [&] { openssl_sign(sm2.get(), false, sm2_digest); },
                       20, rounds);
  table.push_back({std::string("SM2 SKF_ECCSignData, ") + where + " (signatures/s)", num(s.stack_rate, 0),
                   num(s.direct_rate, 0) + " OpenSSL", num(s.ratio, 2), ">= 0.85"});
  paired r = alternate([&] { skf_rsa_sign(t, info); }, [&] { openssl_sign(rsa.get(), true, info); },
                       20, rounds);
  table.push_back({std::string("RSA-2048 SKF_RSASignData, ") + where + " (signatures/s)",
                   num(r.stack_rate, 0), num(r.direct_rate, 0) + " OpenSSL", num(r.ratio, 2),
                   ">= 0.85"});
}

void sm4_row(token_rig& t, const char* cls, int rounds) {
  const bytes key(16, 0x42), iv(16, 0x17);
  bytes in(1 << 20, 0x5A), out(in.size() + 32);
  paired p = alternate([&] { skf_sm4_cbc(t, iv, in, out); },
                       [&] { openssl_sm4_cbc(key, iv, in, out); }, 1, rounds);
  table.push_back({std::string("SM4-CBC 1 MiB SKF_Encrypt, ") + cls + " class (MB/s)",
                   num(p.stack_rate * 1.048576, 2), num(p.direct_rate * 1.048576, 1) + " OpenSSL",
                   num(p.ratio, 3), "(none)"});
}

// Exchanges and client system calls of one call, after one call to warm up.
// `needed` is what the operation needs on its own; `extra` names the
// exchanges the protocol adds. `prepare` runs before each call, uncounted.
void count_rows(bench_bus& bus, const char* call, const std::function<void()>& f, size_t needed,
                const char* extra, const char* syscall_target = nullptr,
                const std::function<void()>& prepare = [] {}) {
  prepare();
  f();
  prepare();
  size_t before = bus.traced_exchanges();
  uint64_t s0 = skf_bench::syscalls_counted();
  auto by0 = skf_bench::syscalls_by_entry();
  skf_bench::count_syscalls_here(true);
  f();
  skf_bench::count_syscalls_here(false);
  uint64_t calls = skf_bench::syscalls_counted() - s0;
  std::string which;
  for (const auto& [name, n] : skf_bench::syscalls_by_entry()) {
    uint64_t d = n - by0[name];
    if (d) which += (which.empty() ? "" : " ") + name + " " + std::to_string(d);
  }
  breakdowns.push_back(std::string(call) + ": " + which);
  size_t exchanges = bus.traced_exchanges() - before;
  std::string ref = std::to_string(needed);
  if (extra) ref += std::string(" + ") + extra;
  table.push_back({std::string(call) + ": exchanges", std::to_string(exchanges), ref,
                   needed && exchanges ? num(static_cast<double>(needed) / exchanges, 2) : "-",
                   extra ? "(extra prescribed)" : ""});
  std::string per = exchanges ? num(static_cast<double>(calls) / exchanges, 1) + " per exchange" : "-";
  std::string ratio = "-";
  if (syscall_target) ratio = num(12.0 / static_cast<double>(calls), 2);
  table.push_back({std::string(call) + ": client system calls", std::to_string(calls), per, ratio,
                   syscall_target ? syscall_target : ""});
}

// Host-side cost of one chunked GenRandom exchange over the in-memory device.
struct echo_rig : skf_bench::echo_exchange {
  using echo_exchange::echo_exchange;
  void exchange() {
    if (!echo_exchange::exchange()) die("in-memory exchange failed");
  }
};

void exchange_rows(const options& o) {
  for (size_t n : {size_t{8}, size_t{1024}}) {
    echo_rig e(n);
    const int per = 2000;
    std::vector<double> us;
    e.exchange();
    for (int i = 0; i < (o.quick ? 5 : 15); ++i) us.push_back(seconds_of([&] { e.exchange(); }, per) * 1e6 / per);
    uint64_t s0 = skf_bench::syscalls_counted();
    skf_bench::count_syscalls_here(true);
    e.exchange();
    skf_bench::count_syscalls_here(false);
    uint64_t calls = skf_bench::syscalls_counted() - s0;
    table.push_back({"in-memory chunked GenRandom(" + std::to_string(n) + ") exchange (us)",
                     num(median(us), 2), "2.00 (target)", num(2.0 / median(us), 2),
                     "<= 2 us"});
    if (n == 1024)
      table.push_back({"in-memory exchange: client system calls", std::to_string(calls), "0", "-", ""});
  }
  if (o.instructions)
    table.push_back({"client instructions per 1 KB exchange (callgrind)", num(*o.instructions, 0),
                     "5000 (target)", num(5000.0 / *o.instructions, 2), "<= 5000"});
}

// What a state query costs: in the token core alone (the command handed to
// the token object, no transport) and through the whole stack.
void state_query_rows(bench_bus& bus, token_rig& daemon, token_rig& inproc, const options& o) {
  vtoken::token& t = bus.served_token(0);
  const vtoken::application_record* a = vtoken::apps::find_by_name(t, "BENCH");
  if (a == nullptr) die("no BENCH application in the in-process token");
  const bytes apdu = {0xC0, 0x60, 0x00, 0x00, 0x00, 0x00, 0x02, static_cast<uint8_t>(a->id >> 8),
                      static_cast<uint8_t>(a->id), 0x00, 0x00};
  auto query = [&] {
    bytes reply = t.transmit(apdu);
    if (reply.size() != 10 || reply[8] != 0x90 || reply[9] != 0x00) die("GetAppExtendedInfo refused");
  };
  const int rounds = o.quick ? 5 : 15;
  std::vector<double> us;
  query();
  for (int i = 0; i < rounds; ++i) us.push_back(seconds_of(query, 2000) * 1e6 / 2000);
  double core = median(us);
  table.push_back({"GetAppExtendedInfo in the token core (us per command, no transport)",
                   num(core, 2), "5.00 (target)", num(5.0 / core, 2), "a few us"});
  for (token_rig* rig : {&inproc, &daemon}) {
    auto call = [&] {
      BYTE i0, i1, i2, i3;
      ULONG state = 0;
      check(SKF_GetApplicationInfoEx(rig->app, &i0, &i1, &i2, &i3, &state),
            "SKF_GetApplicationInfoEx");
    };
    us.clear();
    call();
    for (int i = 0; i < rounds; ++i) us.push_back(seconds_of(call, 200) * 1e6 / 200);
    table.push_back({std::string("SKF_GetApplicationInfoEx, ") +
                         (rig == &inproc ? "in-process" : "daemon") + " token (us per call)",
                     num(median(us), 1), "-", "-", "(one exchange)"});
  }
}

int exchange_loop(int k) {
  echo_rig e(1024);
  e.exchange();
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < k; ++i) e.exchange();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--instructions" && i + 1 < argc) {
      o.instructions = std::strtod(argv[++i], nullptr);
    } else if (a == "--exchange-loop" && i + 1 < argc) {
      return exchange_loop(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: skf-bench [--quick] [--instructions N] | --exchange-loop K\n");
      return 2;
    }
  }
  bench_bus bus;
  bus.spawn_daemon("BDMN");
  bus.serve("BINP", vtoken::report_class::chunked, true);
  bus.serve("BLRG", vtoken::report_class::large, false);
  bus.serve("BFEA", vtoken::report_class::feature, false);

  token_rig daemon("BDMN", true), inproc("BINP", true), large("BLRG", false),
      feature("BFEA", false);

  sign_rows(daemon, "daemon token", o);
  sign_rows(inproc, "in-process token", o);

  state_query_rows(bus, daemon, inproc, o);

  sm4_row(large, "large", o.quick ? 2 : 5);
  sm4_row(inproc, "chunked", o.quick ? 2 : 5);
  sm4_row(feature, "feature", 1);
  table.push_back({"SM4-CBC 1 MiB SKF_Encrypt, SCSI bulk path", "-", "-", "-",
                   "no SCSI transport yet"});

  // Counts on the in-process chunked token, whose trace is on.
  {
    bytes info = rsa_digest_info();
    bytes buf(1024);
    char file[] = "data";
    count_rows(bus, "SKF_GenRandom(1024)", [&] { check(SKF_GenRandom(inproc.dev, buf.data(), 1024), "SKF_GenRandom"); }, 1, nullptr);
    count_rows(bus, "SKF_GetDevInfo", [&] {
      DEVINFO i;
      check(SKF_GetDevInfo(inproc.dev, &i), "SKF_GetDevInfo");
    }, 1, nullptr);
    count_rows(bus, "SKF_ECCSignData", [&] { skf_sm2_sign(inproc); }, 1, "state check", "<= 12");
    count_rows(bus, "SKF_RSASignData", [&] { skf_rsa_sign(inproc, info); }, 1, "state check");
    count_rows(bus, "SKF_ReadFile(512 B)", [&] {
      ULONG len = 512;
      check(SKF_ReadFile(inproc.app, file, 0, 512, buf.data(), &len), "SKF_ReadFile");
    }, 1, "GetFileInfo");
    HANDLE digest = nullptr;
    count_rows(
        bus, "SKF_DigestInit(SM3)",
        [&] { check(SKF_DigestInit(inproc.dev, SGD_SM3, nullptr, nullptr, 0, &digest), "SKF_DigestInit"); },
        1, "GetDevInfo", nullptr, [&] {
          if (digest) SKF_CloseHandle(digest);
          digest = nullptr;
        });
    if (digest) SKF_CloseHandle(digest);
    count_rows(
        bus, "SKF_EncryptFinal (nothing left)",
        [&] {
          bytes out(32);
          ULONG len = 32;
          check(SKF_EncryptFinal(inproc.sm4, out.data(), &len), "SKF_EncryptFinal");
        },
        0, "empty EncryptFinal", nullptr, [&] {
          BLOCKCIPHERPARAM p;
          std::memset(&p, 0, sizeof p);
          p.IVLen = 16;
          check(SKF_EncryptInit(inproc.sm4, p), "SKF_EncryptInit");
          bytes out(32);
          ULONG len = 32;
          check(SKF_EncryptUpdate(inproc.sm4, buf.data(), 16, out.data(), &len),
                "SKF_EncryptUpdate");
        });
  }
  exchange_rows(o);
  print_table();
  std::puts("\nclient system calls by entry point:");
  for (const std::string& b : breakdowns) std::printf("  %s\n", b.c_str());
  return 0;
}
