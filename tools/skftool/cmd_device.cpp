// Device commands: list, info, random, label.
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "commands.h"

namespace skftool {

namespace {

// The names of the tokens present (SKF_EnumDev's multi-string).
bool list_names(std::vector<std::string>* names) {
  // TRUE asks for the tokens that are present only. The first call reports the size of the list
  // and the second fetches it.
  ULONG size = 0;
  if (!check(SKF_EnumDev(TRUE, nullptr, &size), "SKF_EnumDev")) return false;
  // Two spare zero bytes guarantee the double terminator of a multi-string, also when size is 0
  // and the second call is skipped.
  std::vector<char> buf(size + 2, '\0');
  if (size > 0 && !check(SKF_EnumDev(TRUE, buf.data(), &size), "SKF_EnumDev")) return false;
  *names = split_names(buf, size);
  return true;
}

// The names of the mass-storage (SCSI) tokens present. The library says
// which transport a token takes through its enumeration string: one with the
// family field and no HID match list lists only the mass-storage tokens.
// The library's load-time string goes back afterwards, with a scan, so the
// device list is whole again.
std::set<std::string> mass_storage_names() {
  // Adjacent literals join at compile time, giving the family field, a comma and one ID list. The
  // string for all tokens below repeats the ID list as a third field, the HID match list. Both are
  // std::string because the call takes writable characters.
  std::string only_scsi = SKFTOOL_SCSI_FAMILY "," SKFTOOL_USB_IDS;
  std::string all = SKFTOOL_SCSI_FAMILY "," SKFTOOL_USB_IDS "," SKFTOOL_USB_IDS;
  std::vector<std::string> names;
  VKF_SetEnumDeviceString(only_scsi.data(), nullptr);
  // The result is only remembered here, not acted on, so that the full string is put back even
  // when this listing failed.
  bool ok = list_names(&names);
  VKF_SetEnumDeviceString(all.data(), nullptr);
  std::vector<std::string> ignored;
  // Called for its scan alone: setting the string does not by itself bring the other tokens back
  // into the device list. The names are dropped.
  list_names(&ignored);
  return ok ? std::set<std::string>(names.begin(), names.end()) : std::set<std::string>{};
}

// In pipe mode every token is reached through the I/O service.
const char* transport_of(const std::set<std::string>& scsi, const std::string& name) {
  // Tested before the set is consulted, since the service's socket decides the transport for every
  // token whatever the scan found.
  if (!pipe_mode_socket().empty()) return "pipe";
  return scsi.count(name) != 0 ? "scsi" : "hid";
}

// The names are taken first, under the library's own enumeration string, and only then does
// mass_storage_names narrow and restore it. Notes go to standard error, so standard output holds
// nothing but the list and can be piped or parsed.
int run_list(context& ctx) {
  std::vector<std::string> names;
  if (!list_names(&names)) return exit_failed;
  std::set<std::string> scsi = mass_storage_names();
  std::string iosvc = pipe_mode_socket();
  if (!iosvc.empty())
    fprintf(stderr, "skftool: pipe mode: tokens reached through the I/O service at %s\n",
            iosvc.c_str());
  if (ctx.options().json) {
    std::string out = "[";
    // The comma goes before each element but the first, so no trailing comma has to be removed.
    // With no tokens the output is "[]".
    for (size_t i = 0; i < names.size(); ++i) {
      out += std::string(i ? "," : "") + "{\"name\":" + json_string(names[i]) +
             ",\"transport\":\"" + transport_of(scsi, names[i]) + "\"}";
    }
    printf("%s]\n", out.c_str());
  } else {
    for (const auto& n : names) printf("%s\t%s\n", n.c_str(), transport_of(scsi, n));
  }
  // Finding no token is not an error: the hint is printed and the command still ends with exit_ok.
  if (names.empty()) {
    // In pipe mode the service lists the tokens, not this process's bus.
    std::string note = iosvc.empty() ? virtual_bus_note() : "is skf-iosvc running there?";
    fprintf(stderr, "skftool: no token found%s\n", note.empty() ? "" : (" (" + note + ")").c_str());
  }
  return exit_ok;
}

// std::to_string takes the numbers as integers, so the version bytes 1 and 0 give "1.0" and not
// two raw characters.
std::string version_text(const VERSION& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

using bit_names = std::initializer_list<std::pair<ULONG, const char*>>;

// A capability word in hex with the names of the bits the header defines
// (and, for symmetric algorithms, of the mode bits).
std::string alg_names(ULONG word, bit_names known, bit_names modes = {}) {
  // "0x" and eight digits need 11 bytes with the terminator, so 16 is enough for any 32-bit word.
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(word));
  std::string names;
  // Comparing with the whole mask, not with zero, matters for masks of several bits: a name
  // appears only when all its bits are set, and masks that share a bit are not mistaken for each
  // other.
  for (const auto& [bit, name] : known)
    if ((word & bit) == bit) names += std::string(names.empty() ? "" : " ") + name;
  std::string mode_names;
  for (const auto& [bit, name] : modes)
    if ((word & bit) == bit) mode_names += std::string(mode_names.empty() ? "" : " ") + name;
  // Example with the symmetric tables of run_info: 0x403 has 0x400, 1 and 2 set and gives
  // "0x00000403 (SM4; modes ECB CBC)". With 0x3 no algorithm matches and the text is "0x00000003
  // (modes ECB CBC)". A word with no known bit stays plain hex.
  if (!mode_names.empty()) names += (names.empty() ? "modes " : "; modes ") + mode_names;
  std::string s = hex;
  if (!names.empty()) s += " (" + names + ")";
  return s;
}

int run_info(context& ctx) {
  // Before connecting: the listing of mass-storage tokens rescans.
  std::set<std::string> scsi = mass_storage_names();
  // Connecting comes after the rescans above, so that the handle belongs to the restored device
  // list. A null handle ends the command.
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  DEVINFO d;
  memset(&d, 0, sizeof d);
  if (!check(SKF_GetDevInfo(h, &d), "SKF_GetDevInfo")) return exit_failed;
  ULONG cap = 0, cap2 = 0;
  DEVINFO raw;
  // An optional extra: it bypasses check, and on failure the capability field is simply left out.
  // The call insists on a DEVINFO of its own, but the fields below come from d. Note the argument
  // order, cap2 before cap, while the output shows cap first.
  bool have_caps = VKF_GetDeviceCaps(h, &raw, &cap2, &cap) == SAR_OK;
  uint8_t hwsn[256];
  ULONG hwsn_len = sizeof hwsn;
  // Optional in the same way. hwsn_len goes in as the buffer's capacity and comes back as the
  // number of bytes to show.
  bool have_hwsn = VKF_GetRawHWSN(h, hwsn, &hwsn_len) == SAR_OK;

  fields f;
  // Passes each size twice, as text with its unit and as the bare number.
  auto bytes_field = [&](const char* label, ULONG n) {
    f.add(label, std::to_string(n) + " bytes", n);
  };
  f.add("name", ctx.device_name());
  f.add("transport", transport_of(scsi, ctx.device_name()));
  f.add("version", version_text(d.Version));
  f.add("manufacturer", field_text(d.Manufacturer, sizeof d.Manufacturer));
  f.add("issuer", field_text(d.Issuer, sizeof d.Issuer));
  f.add("label", field_text(d.Label, sizeof d.Label));
  f.add("serial number", field_text(d.SerialNumber, sizeof d.SerialNumber));
  if (have_hwsn) f.add("hardware serial", to_hex(hwsn, hwsn_len));
  f.add("hardware version", version_text(d.HWVersion));
  f.add("firmware version", version_text(d.FirmwareVersion));
  // The two tables share one word: algorithms sit at 0x100 and above, modes in the low five bits,
  // so neither can match the other's bits.
  f.add("symmetric algorithms",
        alg_names(d.AlgSymCap, {{0x100, "SM1"}, {0x200, "SSF33"}, {0x400, "SM4"}},
                  {{1, "ECB"}, {2, "CBC"}, {4, "CFB"}, {8, "OFB"}, {0x10, "MAC"}}));
  f.add("asymmetric algorithms",
        alg_names(d.AlgAsymCap, {{SGD_RSA, "RSA"},
                                 {SGD_SM2_1, "SM2-1"},
                                 {SGD_SM2_2, "SM2-2"},
                                 {SGD_SM2_3, "SM2-3"}}));
  f.add("hash algorithms",
        alg_names(d.AlgHashCap, {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA1"}, {SGD_SHA256, "SHA256"}}));
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(d.DevAuthAlgId));
  f.add("device auth algorithm", hex);
  bytes_field("total space", d.TotalSpace);
  bytes_field("free space", d.FreeSpace);
  bytes_field("max buffer size", d.MaxBufferSize);
  bytes_field("max ECC buffer size", d.MaxECCBufferSize);
  if (have_caps) {
    char caps[32];
    snprintf(caps, sizeof caps, "0x%04X 0x%04X", static_cast<unsigned>(cap),
             static_cast<unsigned>(cap2));
    f.add("capability words", caps);
  }
  f.print(ctx, 22);
  return exit_ok;
}

// The command line guarantees n is between 1 and 1048576 before run_random sees it; the default of
// 0 never reaches the token, because N is required.
struct random_options {
  uint32_t n = 0;
  std::string out;
};

// Relies on the range check on N to bound the allocation and to keep the buffer non-empty. The
// bytes reach write_data only after the token call has succeeded.
int run_random(context& ctx, const random_options& o) {
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  bytes buf(o.n);
  if (!check(SKF_GenRandom(h, buf.data(), o.n), "SKF_GenRandom")) return exit_failed;
  return write_data(buf, o.out) ? exit_ok : exit_failed;
}

// Takes the text by value because SKF_SetLabel wants a writable pointer; the copy leaves the
// parsed option untouched.
int run_label(context& ctx, std::string text) {
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  if (!check(SKF_SetLabel(h, text.data()), "SKF_SetLabel")) return exit_failed;
  return exit_ok;
}

void add(command_line& cl) {
  // list and info have no options, so their handlers are passed directly, without a shared object
  // or a lambda.
  cl.command(nullptr, "list", "list the tokens present, each with its transport (hid, scsi, or pipe in pipe mode)", run_list);
  cl.command(nullptr, "info", "show the token's device information", run_info);
  auto r = std::make_shared<random_options>();
  CLI::App* c = cl.command(nullptr, "random", "draw N random bytes from the token (hex, or to FILE)",
                           [r](context& ctx) { return run_random(ctx, *r); });
  // 1 MiB is plenty for a command-line tool and keeps the buffer sane.
  c->add_option("N", r->n, "the number of bytes")->required()->check(CLI::Range(1u, 1u << 20));
  add_out(c, r->out, "write the bytes to FILE instead of hex on standard output");
  // Holds the parsed text until the handler runs; the lambda's copy of the pointer keeps it alive
  // after add returns.
  auto label = std::make_shared<std::string>();
  c = cl.command(nullptr, "label", "set the token's label",
                 [label](context& ctx) { return run_label(ctx, *label); });
  c->add_option("TEXT", *label, "the label, 1 to 31 characters")
      ->required()
      ->check(CLI::Validator(
          [](std::string& s) {
            // A CLI11 validator accepts by returning an empty string and rejects by returning the
            // message. The length is counted in bytes: 31 pass, 0 and 32 are refused, and a UTF-8
            // character outside ASCII counts more than once.
            return s.empty() || s.size() > 31 ? std::string("the label has 1 to 31 characters")
                                              : std::string();
          },
          "1-31 CHARS"));
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
