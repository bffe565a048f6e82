// Internals of the virtual HID bus client (see docs/vbus.md), visible to the
// unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace skf::platform::posix {

// Message types on the bus.
enum vbus_message : uint8_t {
  vbus_output = 0x01,
  vbus_get_feature = 0x02,
  vbus_get_caps = 0x03,
  vbus_input = 0x81,
  vbus_feature = 0x82,
  vbus_caps = 0x83,
  vbus_scsi_command = 0x11,
  vbus_scsi_status = 0x91,
};

// The bus directory: $SKF_VBUS (read like $SKF_IOSVC, with secure_getenv), else
// /tmp/skf-vbus-<uid>.
std::string vbus_directory();
// A real directory (no symbolic link), owned by the caller, not writable by
// group or others.
bool vbus_directory_usable(const std::string& dir);
// "hid#vid_xxxx&pid_yyyy#<serial>.sock", lower-case hex, serial non-empty
// of [A-Za-z0-9_-].
bool vbus_socket_name_valid(const std::string& name);

// "vbus:<dir>/<socket>" for every listening token of the bus, by name.
std::vector<std::string> vbus_enumerate(size_t max_paths);
int vbus_query_caps(const std::string& path, hid_caps* caps);
std::unique_ptr<hid_device> vbus_open(const std::string& path);
// A hid_device over a connected SOCK_SEQPACKET socket; closes it on
// destruction when `owns`.
std::unique_ptr<hid_device> make_vbus_device(int fd, bool owns);

// Mass-storage tokens on the bus (docs/vbus.md, "Mass-storage tokens").
//
// "usbstor#cdrom&ven_<vendor>&prod_<product>#<serial>.sock": vendor and
// product 1 to 16 characters of [a-z0-9_-], serial of [A-Za-z0-9_-].
bool vbus_scsi_socket_name_valid(const std::string& name);
// Device paths of mass-storage tokens must survive lowering ASCII capitals
// (the SCSI enumerator stores paths lower-cased), so capitals of the socket
// path are written as '%' and the small letter, and '%' as "%%".
std::string case_proof(const std::string& text);
// The inverse; false for a text case_proof cannot have written.
bool case_restore(const std::string& text, std::string* out);
// "vbus:" and the case-proof socket path of every listening mass-storage
// token of the bus, by name.
std::vector<std::string> vbus_scsi_enumerate(size_t max_paths);
std::unique_ptr<scsi_device> vbus_scsi_open(const std::string& path);
// A scsi_device over a connected SOCK_SEQPACKET socket; closes it on
// destruction when `owns`.
std::unique_ptr<scsi_device> make_vbus_scsi_device(int fd, bool owns);

// The SCSI_COMMAND message for a request, and the outcome carried by a
// SCSI_STATUS payload (false when it is malformed or moves more than the
// request asked for). Visible for the tests.
std::vector<uint8_t> vbus_scsi_message(const scsi_request& request);
bool vbus_scsi_parse_status(const uint8_t* payload, size_t length, const scsi_request& request,
                            scsi_outcome* outcome);

}  // namespace skf::platform::posix
