// Internals of the virtual HID bus client (see docs/vbus.md), visible to the
// unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/vbus_protocol.h"

namespace skf::platform::posix {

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
// "vbus:" and the case-proof socket path of every listening mass-storage
// token of the bus, by name.
std::vector<std::string> vbus_scsi_enumerate(size_t max_paths);
std::unique_ptr<scsi_device> vbus_scsi_open(const std::string& path);
// A scsi_device over a connected SOCK_SEQPACKET socket; closes it on
// destruction when `owns`.
std::unique_ptr<scsi_device> make_vbus_scsi_device(int fd, bool owns);


}  // namespace skf::platform::posix
