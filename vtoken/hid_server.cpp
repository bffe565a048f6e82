// The bus server's parts that do not depend on the transport: the tokens,
// the names on the bus. The transports: hid_server_posix.cpp, hid_server_win32.cpp.
#include "vtoken/hid_server.h"

#include <algorithm>
#include <cstdio>

#include "vtoken/control.h"
#include "vtoken/crypto.h"

namespace vtoken {

namespace {

std::string random_prefix() {
  bytes r = random_bytes(4);
  char buf[16];
  std::snprintf(buf, sizeof buf, "VT%02X%02X%02X%02X", r[0], r[1], r[2], r[3]);
  return buf;
}

}  // namespace

std::string socket_name(uint16_t vid, uint16_t pid, const std::string& serial) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "hid#vid_%04x&pid_%04x#", vid, pid);
  return std::string(buf) + serial + bus_file_suffix;
}

std::string scsi_socket_name(const scsi_identity& id, const std::string& serial) {
  return "usbstor#cdrom&ven_" + id.vendor + "&prod_" + id.product + "#" + serial + bus_file_suffix;
}

// The allowed set leaves out '#' and '&', which separate the fields of the socket name, as well as
// path separators and dots.
bool valid_scsi_name(const std::string& text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

server::server(const server_options& opt) : report_(opt.report), bus_dir_(opt.bus_dir) {
  if (opt.tokens == 0 || opt.tokens > max_tokens)
    throw std::invalid_argument("number of tokens must be 1 to " + std::to_string(max_tokens));
  std::string prefix = opt.serial_prefix.empty() ? random_prefix() : opt.serial_prefix;
  // Four characters are kept free for the token number added below. A random prefix has ten
  // characters and passes the same check.
  if (prefix.size() > max_serial_length - 4 || !valid_serial(prefix))
    throw std::invalid_argument("serial prefix must be 1 to 20 characters of [A-Za-z0-9_-]");
  if (opt.check_bus_dir) prepare_bus_dir(opt.bus_dir);
  if (opt.store_dir.empty()) throw server_error("no store directory given");
  std::error_code ec;
  // Asked before the directory is created, so that only a directory made here is narrowed to its
  // owner; an existing one keeps its permissions.
  const bool existed = std::filesystem::exists(opt.store_dir, ec);
  std::filesystem::create_directories(opt.store_dir, ec);
  if (!ec && !existed)
    std::filesystem::permissions(opt.store_dir, std::filesystem::perms::owner_all, ec);
  if (ec) throw server_error("cannot create store directory " + opt.store_dir.string() + ": " +
                             ec.message());

  for (unsigned i = 0; i < opt.tokens; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%04u", i + 1);
    // The directory number is not padded, unlike the serial: the third token lives in token-3,
    // while its serial suffix is 0003.
    std::filesystem::path dir = opt.store_dir / ("token-" + std::to_string(i + 1));
    tokens_.push_back(token::open(dir, prefix + num, opt.settings, dispatcher::standard(), opt.store));
  }
  // Checked even when every token is a HID device, and before the names are built from these
  // strings.
  if (!valid_scsi_name(opt.scsi.vendor, 8) || !valid_scsi_name(opt.scsi.product, 16))
    throw std::invalid_argument(
        "vendor (1 to 8) and product (1 to 16) must be characters of [a-z0-9_-]");
  // Must exist before the devices, which get its plain pointer; that pointer is null when no trace
  // is wanted.
  if (!opt.trace_file.empty()) trace_ = std::make_unique<apdu_trace>(opt.trace_file);
  for (size_t i = 0; i < tokens_.size(); ++i) {
    token& t = *tokens_[i];
    // Tokens beyond the list repeat its last entry: with two entries, the fifth token (i = 4)
    // takes index 1. The empty case is tested first because size() - 1 would wrap.
    transport kind = opt.transports.empty() ? transport::hid
                                            : opt.transports[std::min(i, opt.transports.size() - 1)];
    std::filesystem::path p = opt.bus_dir / (kind == transport::scsi ? scsi_socket_name(opt.scsi, t.serial())
                                                                   : socket_name(opt.vid, opt.pid, t.serial()));
    // Names come from the serial each opened token reports, so a clash is caught here, before any
    // socket is bound. The same serial on different transports gives different names and passes.
    if (std::find(paths_.begin(), paths_.end(), p) != paths_.end())
      throw server_error("two tokens with the serial " + t.serial());
    paths_.push_back(p);
    // The device gets the token by reference; tokens_ holds pointers, so the token stays put when
    // that vector moves. tokens_ and trace_ are declared before devices_ and so outlive it at
    // destruction.
    devices_.push_back(
        std::make_unique<bus_device>(t, report_, trace_.get(), kind, opt.scsi, opt.transfer_size));
  }
  // Comes last because the transport reads tokens_, devices_ and paths_ by the same index, so all
  // three must be filled.
  open_transport();
}

// Needs only bus_dir_ and tokens_, so open_transport can call it during construction; an index out
// of range throws std::out_of_range.
std::filesystem::path server::control_path(size_t i) const {
  return bus_dir_ / control_socket_name(tokens_.at(i)->serial());
}

}  // namespace vtoken
