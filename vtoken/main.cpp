// skf-vtoken: serves virtual tokens on the virtual bus until SIGINT or
// SIGTERM (Windows: Ctrl-C, Ctrl-Break or the console closing).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "vtoken/control.h"
#include "vtoken/daemon.h"
#include "vtoken/hid_server.h"

#ifndef SKF_VTOKEN_VERSION
// Used when the build defines no version. A build that does must define something that can be
// streamed, such as a quoted string.
#define SKF_VTOKEN_VERSION "unknown"
#endif

namespace {

// Plain text, not built from the constants, so limits and defaults appear here a second time.
// Change a check in main, such as the 8 and 16 characters for the SCSI names, and this text must
// change too.
const char usage[] =
    "usage: skf-vtoken [--bus DIR] [--store DIR] [options]\n"
    "       skf-vtoken ctl --bus DIR --token SERIAL COMMAND...\n"
    "\n"
    "Serves virtual tokens on the virtual bus until SIGINT or SIGTERM (Windows:\n"
    "Ctrl-C, Ctrl-Break or closing the console), then removes its sockets (Windows:\n"
    "its pipes' marker files). When the tokens are ready it prints one line per\n"
    "token,\n"
    "  token <number> <serial> <socket path>\n"
    "\n"
    "  --bus DIR           the bus directory; created with mode 0700 when missing;\n"
    "                      refused when it is a symbolic link (Windows: a reparse\n"
    "                      point), not owned by the user, or writable by group or\n"
    "                      others (default: the library's, SKF_VBUS or\n"
    "                      /tmp/skf-vbus-UID; Windows: SKF_VBUS or\n"
    "                      <local application data>\\skf-vbus)\n"
    "  --store DIR         the store: one directory per token (token-1, token-2, ...)\n"
    "                      created when missing, reopened otherwise (default:\n"
    "                      $XDG_DATA_HOME/skf-vtoken or ~/.local/share/skf-vtoken;\n"
    "                      Windows: <local application data>\\skf-vtoken)\n"
    "  --tokens N          number of tokens, 1 to 64 (default 1)\n"
    "  --report CLASS      report class: large (1093-byte reports), chunked (65-byte\n"
    "                      input and output reports) or feature (65-byte output\n"
    "                      reports, replies read as feature reports); default chunked\n"
    "  --transport LIST    how the tokens show themselves: hid (HID reports) or\n"
    "                      scsi (a USB mass-storage device answering SCSI\n"
    "                      commands); a comma-separated list gives each token its\n"
    "                      own, the last one also for the tokens after it\n"
    "                      (default hid)\n"
    "  --vendor TEXT       mass-storage tokens: the inquiry vendor string, 1 to 8\n"
    "                      characters of [a-z0-9_-] (default tqvr)\n"
    "  --product TEXT      mass-storage tokens: the inquiry product string, 1 to 16\n"
    "                      characters of [a-z0-9_-] (default vtoken)\n"
    "  --transfer-size N   mass-storage tokens: the largest bulk transfer they\n"
    "                      report, in bytes (default 4096; 0 reports none)\n"
    "  --vid HEX           USB vendor id in the socket names (default 1209)\n"
    "  --pid HEX           USB product id in the socket names (default 0001)\n"
    "  --serial PREFIX     serial prefix of tokens created by this run: the serial is\n"
    "                      PREFIX followed by the token number in four digits; 1 to 20\n"
    "                      characters of [A-Za-z0-9_-] (default VT and eight random\n"
    "                      hexadecimal digits). Existing tokens keep their serial\n"
    "  --label TEXT        set the label of every token (at most 32 bytes)\n"
    "  --family TEXT       set the family field (OEM area offset 0x80) of every\n"
    "                      token (new tokens have qv5281)\n"
    "  --buffer-size N     device buffer size reported by every token (default of\n"
    "                      new tokens 1024)\n"
    "  --caps N            capability word (device information offset 226)\n"
    "  --caps2 N           second capability word (offset 228)\n"
    "  --firmware N        firmware version bytes, major * 256 + minor (new tokens\n"
    "                      0x0200); 0x01xx below 0x0152 is the older firmware, which\n"
    "                      leaves the SM2 value Z to the host\n"
    "  --not-ready K       feature class: answer K empty \"not ready\" chunks before\n"
    "                      each reply\n"
    "  --silent            never answer a command (capability queries still work)\n"
    "  --script-reply HEX  answer the next command with these reply bytes (data,\n"
    "                      SW1, SW2 in hexadecimal) instead of running it; may be\n"
    "                      given several times, each answers one command per token\n"
    "  --trace FILE        append every command a token completes to FILE (created\n"
    "                      with mode 0600), two lines per command:\n"
    "                        > NAME APDU     the command APDU as received (header,\n"
    "                                        Lc/Le as encoded, data)\n"
    "                        < NAME REPLY    the reply data, then SW1 SW2\n"
    "                      NAME is the token's name as listed, APDU and REPLY are\n"
    "                      lower-case hex; each piece of a chained command is a\n"
    "                      command of its own. Secrets show as \"xx\" per byte:\n"
    "                      the PINs of the application record (CreateApplication,\n"
    "                      UpdateApplication), the PIN bytes of VerifyPin_MS,\n"
    "                      ChangePin_ms and UnblockPin_MS, the key field of a plain\n"
    "                      SetSessionKey, the data of plain key-pair imports\n"
    "                      (ImportExtRSAKeyPair, ImportExtECCKeyPair, the working-\n"
    "                      memory imports) and of ChangeDevAuthKeyEx, and the reply\n"
    "                      data of GenExtRSAKeyPair and GenExtSM2KeyPair\n"
    "  --auth-key HEX      set the device authentication key of every token (16\n"
    "                      bytes in hexadecimal). New tokens have the factory\n"
    "                      default 31323334353637383132333435363738 (the text\n"
    "                      \"1234567812345678\"): change it for anything but tests\n"
    "  --no-sync           do not fsync store writes (for throwaway stores)\n"
    "  --stop-at-eof       also stop when standard input ends (a parent that runs\n"
    "                      the daemon with a pipe as its input stops it by closing\n"
    "                      the pipe; on Windows also without a console)\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "Numbers are decimal or 0x-prefixed hexadecimal. Settings given here are\n"
    "stored in each token and stay until changed.\n"
    "\n"
    "ctl plays the user at a running token through its control socket\n"
    "(ctl#SERIAL.sock in the bus directory; Windows: a pipe with the marker\n"
    "ctl#SERIAL.pipe):\n"
    "  finger present N    finger number N (0 to 255) touches the sensor once\n"
    "  finger absent       nothing on the sensor (a touch not yet taken is dropped)\n"
    "  finger wrong        an unrecognisable finger touches the sensor once\n"
    "  button press        press the button (confirm)\n"
    "  button deny         deny at the button\n"
    "  unplug              pull the token out of the bus (its socket goes, its\n"
    "                      connections close; the token keeps its state)\n"
    "  plug                put it back\n";

// Never returns, and the callers rely on it: they carry on after a failed check as if the value
// were good. std::exit doesn't unwind the stack, which is why it is called only while arguments
// are being read, before a server exists.
[[noreturn]] void bad_usage(const std::string& msg) {
  std::cerr << "skf-vtoken: " << msg << "\n(see skf-vtoken --help)\n";
  std::exit(2);
}

// Accepts 0 up to and including max, so callers can cast the result to a type that holds max. An
// option that must not be 0 checks that itself.
unsigned long parse_number(const std::string& opt, const std::string& v, unsigned long max) {
  // strtoul sets errno on overflow but doesn't clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: 512 and 0x200 both give 512.
  unsigned long n = std::strtoul(v.c_str(), &end, 0);
  // Each test catches what strtoul lets through: an empty string gives 0 with *end at the
  // terminator, a minus sign wraps round to a huge value, and "12x" gives 12 with *end at the x.
  if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0' || n > max)
    bad_usage("bad value for " + opt + ": " + v);
  return n;
}

// Unlike parse_number this is hexadecimal without a prefix: "1209" means 0x1209, and "0x12" fails
// on its x. At most four digits means the value fits 16 bits.
uint16_t parse_usb_id(const std::string& opt, const std::string& v) {
  if (v.empty() || v.size() > 4) bad_usage("bad value for " + opt + ": " + v);
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) bad_usage("bad value for " + opt + ": " + v);
  return static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 16));
}

// Two digits make one byte, so "6a88" becomes 6A 88. An empty string gives an empty result, not an
// error, so a caller that needs a certain length has to check it.
vtoken::bytes parse_hex(const std::string& opt, const std::string& v) {
  if (v.size() % 2 != 0) bad_usage("odd number of hex digits for " + opt);
  vtoken::bytes out;
  for (size_t i = 0; i < v.size(); i += 2) {
    // Both digits are checked before the conversion, because stoul would throw on a bad first
    // digit and silently stop at a bad second one.
    if (!std::isxdigit(static_cast<unsigned char>(v[i])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 1])))
      bad_usage("bad hex digits for " + opt);
    out.push_back(static_cast<uint8_t>(std::stoul(v.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Sends one command to a running token and turns the reply into an exit status: 0 for "ok", 1 for
// another reply or a failed connection. Usage errors leave through bad_usage with 2.
int control_main(int argc, char** argv) {
  std::string bus, serial, line;
  // Starts at 2 because argv[1] is the word "ctl".
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Options count only ahead of the command. Once line has a word in it, what follows belongs to
    // the command, even a "--bus".
    if ((a == "--bus" || a == "--token") && line.empty()) {
      if (i + 1 >= argc) bad_usage(a + " needs a value");
      (a == "--bus" ? bus : serial) = argv[++i];
      continue;
    }
    // Joins the separate arguments with single spaces, so finger present 3 is sent as one line,
    // "finger present 3".
    if (!line.empty()) line += ' ';
    line += a;
  }
  if (bus.empty()) bad_usage("ctl: --bus is required");
  // The serial is checked before send_control gets it, since serials become part of socket file
  // names.
  if (serial.empty() || !vtoken::valid_serial(serial)) bad_usage("ctl: --token SERIAL is required");
  if (line.empty()) bad_usage("ctl: no command given");
  try {
    std::string reply = vtoken::send_control(bus, serial, line);
    if (reply == "ok") return 0;
    std::cerr << "skf-vtoken ctl: " << reply << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "skf-vtoken ctl: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the first argument. Further along, "ctl" ends up as an unknown option.
  if (argc > 1 && std::string(argv[1]) == "ctl") return control_main(argc, argv);
  vtoken::server_options o;
  // These three and the scripted replies are not part of the server options. They are kept here
  // until the server has built its tokens, then applied to each one.
  unsigned not_ready = 0;
  bool silent = false;
  bool stop_at_eof = false;
  std::vector<vtoken::bytes> scripted;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so call it exactly once per option. It doesn't
    // look at the text: "--label --silent" sets the label to "--silent".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) bad_usage(a + " needs a value");
      return argv[++i];
    };
    // Acts as soon as it is reached, so a bad option further left is reported first and one
    // further right is never looked at.
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    } else if (a == "--version") {
      std::cout << "skf-vtoken " << SKF_VTOKEN_VERSION << "\n";
      return 0;
    } else if (a == "--bus") {
      o.bus_dir = value();
    } else if (a == "--store") {
      o.store_dir = value();
    } else if (a == "--tokens") {
      o.tokens = static_cast<unsigned>(parse_number(a, value(), vtoken::max_tokens));
      // parse_number enforces only the upper limit, so 0 has to be refused here.
      if (o.tokens == 0) bad_usage("--tokens must be at least 1");
    } else if (a == "--report") {
      std::string v = value();
      if (v == "large") o.report = vtoken::report_class::large;
      else if (v == "chunked") o.report = vtoken::report_class::chunked;
      else if (v == "feature") o.report = vtoken::report_class::feature;
      else bad_usage("unknown report class " + v);
    } else if (a == "--transport") {
      std::string v = value();
      // Empties the list first, so a repeated --transport replaces the earlier one instead of
      // adding to it.
      o.transports.clear();
      size_t start = 0;
      for (;;) {
        size_t comma = v.find(',', start);
        // For "scsi,hid" the first pass takes 4 characters and sets start to 5; the second finds
        // no comma and takes the rest. After a trailing comma start equals the length, which
        // substr allows, and the empty name is refused below.
        std::string t = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (t == "hid") o.transports.push_back(vtoken::transport::hid);
        else if (t == "scsi") o.transports.push_back(vtoken::transport::scsi);
        else bad_usage("unknown transport " + t);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--vendor") {
      o.scsi.vendor = value();
      if (!vtoken::valid_scsi_name(o.scsi.vendor, 8))
        bad_usage("the vendor must be 1 to 8 characters of [a-z0-9_-]");
    } else if (a == "--product") {
      o.scsi.product = value();
      if (!vtoken::valid_scsi_name(o.scsi.product, 16))
        bad_usage("the product must be 1 to 16 characters of [a-z0-9_-]");
    } else if (a == "--transfer-size") {
      // Where unsigned long has 32 bits, no value can exceed this maximum, and a larger number is
      // caught through errno instead.
      o.transfer_size = static_cast<uint32_t>(parse_number(a, value(), 0xFFFFFFFFul));
    } else if (a == "--vid") {
      o.vid = parse_usb_id(a, value());
    } else if (a == "--pid") {
      o.pid = parse_usb_id(a, value());
    } else if (a == "--serial") {
      o.serial_prefix = value();
      // 20 characters plus the four-digit token number make 24, the longest serial valid_serial
      // accepts. It also refuses an empty prefix.
      if (o.serial_prefix.size() > 20 || !vtoken::valid_serial(o.serial_prefix))
        bad_usage("the serial prefix must be 1 to 20 characters of [A-Za-z0-9_-]");
    } else if (a == "--label") {
      o.settings.label = value();
      // Counts bytes, not characters, so a label in UTF-8 may reach the limit with fewer than 32
      // characters.
      if (o.settings.label->size() > vtoken::max_label_length) bad_usage("label longer than 32 bytes");
    } else if (a == "--family") {
      o.settings.family = value();
      // One byte of the 128-byte field is kept for the closing NUL, which leaves 127 for text.
      if (o.settings.family->size() >= vtoken::family_field_size)
        bad_usage("family longer than 127 characters");
    } else if (a == "--buffer-size") {
      o.settings.buffer_size = static_cast<uint16_t>(parse_number(a, value(), 0xFFFF));
    } else if (a == "--caps") {
      o.settings.cap_word = static_cast<uint16_t>(parse_number(a, value(), 0xFFFF));
    } else if (a == "--caps2") {
      o.settings.cap_word2 = static_cast<uint16_t>(parse_number(a, value(), 0xFFFF));
    } else if (a == "--firmware") {
      o.settings.firmware = static_cast<uint16_t>(parse_number(a, value(), 0xFFFF));
    } else if (a == "--not-ready") {
      not_ready = static_cast<unsigned>(parse_number(a, value(), 1000));
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "--script-reply") {
      // Repeated options add up, and their order on the command line is kept.
      scripted.push_back(parse_hex(a, value()));
    } else if (a == "--trace") {
      o.trace_file = value();
      if (o.trace_file.empty()) bad_usage("--trace needs a file name");
    } else if (a == "--auth-key") {
      o.settings.auth_key = parse_hex(a, value());
      // parse_hex accepts any even number of digits, so the key length is settled here.
      if (o.settings.auth_key->size() != 16) bad_usage("--auth-key needs 16 bytes (32 hex digits)");
    } else if (a == "--no-sync") {
      o.store.sync = false;
    } else if (a == "--stop-at-eof") {
      stop_at_eof = true;
    } else {
      bad_usage("unknown option " + a);
    }
  }
  // Defaults are looked up after the loop and only when needed, so a system without one still
  // works if the directory is given. An empty value for --bus or --store counts as not given.
  if (o.bus_dir.empty()) o.bus_dir = vtoken::default_bus_dir();
  if (o.bus_dir.empty()) bad_usage("no --bus given, and the default bus directory cannot be found");
  if (o.store_dir.empty()) {
    o.store_dir = vtoken::default_store_dir();
    if (o.store_dir.empty()) bad_usage("no --store given, and the default store cannot be found");
    std::error_code ec;
    // Makes the directories above the default store only; for a given --store nothing is created
    // here. With ec the call doesn't throw, and a failure goes unreported at this point.
    std::filesystem::create_directories(o.store_dir.parent_path(), ec);
  }

  // Declared ahead of the server and outside the try block, so it outlives the server on each way
  // out.
  vtoken::stop_request stop;
  try {
    vtoken::server s(o);
    for (size_t i = 0; i < s.size(); ++i) {
      vtoken::token& t = s.at(i);
      // Applied between construction and start(), so the test behaviour is in place before the
      // server is started. Each token gets the whole list of scripted replies, not a share of it.
      t.set_not_ready_chunks(not_ready);
      t.set_silent(silent);
      for (const auto& r : scripted) t.script_raw_reply(r);
    }
    s.start();
    // Printed only after start() has returned, because a parent process may take these lines as
    // the sign that the tokens are ready. Numbering starts at 1, so index 0 is token 1.
    for (size_t i = 0; i < s.size(); ++i)
      std::cout << "token " << (i + 1) << ' ' << s.at(i).serial() << ' ' << s.socket_path(i).string()
                << '\n';
    // Output to a pipe is normally buffered, and main is about to block. Without the flush a
    // waiting parent might not see the lines until the daemon ends.
    std::cout.flush();
    if (stop_at_eof) {
      // Left blocked in its read when the daemon stops otherwise.
      std::thread([] {
        // Input is read and dropped; only its end counts. fgetc also returns EOF on a read error,
        // and with an empty input such as /dev/null the daemon stops at once.
        while (std::fgetc(stdin) != EOF) {
        }
        // Called as a static function, so the detached thread holds no reference to main's locals,
        // which may be gone by the time it wakes.
        vtoken::stop_request::request();
      }).detach();
    }
    // Blocks the main thread until a stop is requested; the server is stopped only afterwards, on
    // this same thread.
    stop.wait();
    s.stop();
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the server when this runs. The status is 1, which lets a
    // caller tell a failed run from bad usage, which gives 2.
    std::cerr << "skf-vtoken: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
