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
};

// The bus directory: $SKF_VBUS (the only environment variable the library reads), else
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

}  // namespace skf::platform::posix
