// Internals of the virtual HID bus client on Windows (see docs/vbus.md),
// visible to the unit tests. Tokens are message-mode named pipes; the bus
// directory holds one marker file per token, since the pipe namespace cannot
// be listed everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/vbus_protocol.h"

namespace skf::platform::win32 {

// The bus directory: %SKF_VBUS% (the only environment variable the library
// reads), else "<local application data>\skf-vbus".
std::string vbus_directory();
// A real directory (no reparse point) owned by the calling user (or by the
// owner the user's token gives new objects, as for an elevated administrator).
bool vbus_directory_usable(const std::string& dir);
// "hid#vid_xxxx&pid_yyyy#<serial>.pipe".
bool vbus_marker_name_valid(const std::string& name);
// "usbstor#cdrom&ven_<vendor>&prod_<product>#<serial>.pipe".
bool vbus_scsi_marker_name_valid(const std::string& name);
// The pipe of the token (either kind) whose marker is <dir>\<marker>:
// "\\.\pipe\skf-vbus-<16 hex digits>-<marker without .pipe>", the digits the
// FNV-1a 64-bit hash of the directory's full path in lower case, with
// backslashes and no trailing one. Empty when the directory has no full path.
std::string vbus_pipe_name(const std::string& dir, const std::string& marker);

// "vbus:<dir>\<marker>" for every token of the bus whose pipe exists, by name.
std::vector<std::string> vbus_enumerate(size_t max_paths);
int vbus_query_caps(const std::string& path, hid_caps* caps);
std::unique_ptr<hid_device> vbus_open(const std::string& path);
// A hid_device over a connected client end of a token's pipe (opened with
// FILE_FLAG_OVERLAPPED); closes it on destruction when `owns`.
std::unique_ptr<hid_device> make_vbus_device(void* pipe, bool owns);

// Mass-storage tokens: "vbus:" and the case-proof "<dir>\<marker>" of
// every present one, by name; opening such a path; a scsi_device over a
// connected client end of a token's pipe.
std::vector<std::string> vbus_scsi_enumerate(size_t max_paths);
std::unique_ptr<scsi_device> vbus_scsi_open(const std::string& path);
std::unique_ptr<scsi_device> make_vbus_scsi_device(void* pipe, bool owns);

}  // namespace skf::platform::win32
