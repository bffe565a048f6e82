// The SCSI functions of the platform interface on Windows: mass-storage
// tokens of the virtual bus first, then the CD-ROM interfaces of real
// tokens, found through SetupAPI and driven with
// IOCTL_SCSI_PASS_THROUGH_DIRECT (overlapped, bounded by the request's
// time-out).
//
// A real device's path is "scsi:" + its interface path (lower case, e.g.
// "\\?\usbstor#cdrom&ven_x&prod_y&rev_z#serial&0#{53f56308-...}") + "#" and
// the "vid_xxxx&pid_yyyy" of the USB device above it (0000 when there is
// none), so that the path carries everything the enumeration string
// matches. The open takes the interface path back out of it.
#include <windows.h>
#include <cfgmgr32.h>
#include <ntddscsi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/vbus_win32.h"
#include "platform/win32/win_io.h"

namespace skf::platform {
namespace {

using win32::io_kind;
using win32::overlapped_io;
using win32::lower_ascii;
using win32::unique_handle;

constexpr char scsi_scheme[] = "scsi:";
const GUID cdrom_interfaces = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// "vid_xxxx&pid_yyyy" of the nearest USB device above a device node.
std::string usb_ids_above(DEVINST node) {
  for (int depth = 0; depth < 4; ++depth) {
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDA(parent, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
      const std::string text = lower_ascii(id);
      const size_t at = text.find("vid_");
      if (at != std::string::npos && text.size() >= at + 17 && text.compare(at + 8, 5, "&pid_") == 0) {
        return text.substr(at, 17);
      }
    }
    node = parent;
  }
  return "vid_0000&pid_0000";
}

std::vector<std::string> cdrom_paths(size_t max_paths) {
  std::vector<std::string> paths;
  if (max_paths == 0) return paths;
  win32::for_each_interface(cdrom_interfaces, [&](const std::string& path, DWORD node) {
    // Only mass-storage CD-ROMs (the tokens' kind); the path must not hide a
    // second "#vid_" that the open would cut at.
    if (path.find("usbstor") != std::string::npos && path.find("#vid_") == std::string::npos) {
      paths.push_back(scsi_scheme + path + "#" + usb_ids_above(node));
    }
    return paths.size() < max_paths;
  });
  std::sort(paths.begin(), paths.end());
  return paths;
}

class passthrough_device final : public scsi_device {
 public:
  passthrough_device(HANDLE h, bool owns) : h_(h), owns_(owns) {}
  ~passthrough_device() override {
    if (owns_) ::CloseHandle(h_);
  }
  passthrough_device(const passthrough_device&) = delete;
  passthrough_device& operator=(const passthrough_device&) = delete;

  io_result execute(const scsi_request& request, scsi_outcome* outcome) override {
    if (outcome == nullptr) return io_result::failed;
    *outcome = scsi_outcome{};
    if (request.cdb_length == 0 || request.cdb_length > scsi_request::max_cdb ||
        request.data_length > 0xFFFFFFFFu || (request.data_length > 0 && request.data == nullptr)) {
      return io_result::failed;
    }
    struct {
      SCSI_PASS_THROUGH_DIRECT sptd;
      ULONG align;
      UCHAR sense[scsi_outcome::sense_room];
    } block{};
    SCSI_PASS_THROUGH_DIRECT& s = block.sptd;
    s.Length = sizeof s;
    s.CdbLength = static_cast<UCHAR>(request.cdb_length);
    s.SenseInfoLength = scsi_outcome::sense_room;
    s.SenseInfoOffset = static_cast<ULONG>(offsetof(decltype(block), sense));
    s.DataIn = request.direction == scsi_direction::from_device ? SCSI_IOCTL_DATA_IN
               : request.direction == scsi_direction::to_device ? SCSI_IOCTL_DATA_OUT
                                                                 : SCSI_IOCTL_DATA_UNSPECIFIED;
    s.DataTransferLength = request.direction == scsi_direction::none ? 0 : static_cast<ULONG>(request.data_length);
    s.DataBuffer = s.DataTransferLength > 0 ? request.data : nullptr;
    // The driver's own limit, in whole seconds, a little beyond ours.
    s.TimeOutValue = request.timeout_ms == wait_forever ? 0xFFFF : std::max<ULONG>(1, request.timeout_ms / 1000 + 2);
    std::memcpy(s.Cdb, request.cdb, request.cdb_length);
    auto o = overlapped_io(h_, io_kind::ioctl_inout, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block,
                           deadline(request.timeout_ms));
    if (o.result != io_result::ok) return o.result;
    outcome->status = s.ScsiStatus;
    outcome->moved = std::min<size_t>(s.DataTransferLength, request.data_length);
    outcome->sense_length = std::min<size_t>(s.SenseInfoLength, scsi_outcome::sense_room);
    std::memcpy(outcome->sense, block.sense, outcome->sense_length);
    return io_result::ok;
  }

 private:
  HANDLE h_;
  bool owns_;
};

}  // namespace

std::vector<std::string> scsi_enumerate(size_t max_paths) {
  std::vector<std::string> paths = win32::vbus_scsi_enumerate(max_paths);
  if (paths.size() < max_paths) {
    for (std::string& p : cdrom_paths(max_paths - paths.size())) paths.push_back(std::move(p));
  }
  return paths;
}

std::unique_ptr<scsi_device> scsi_open(const std::string& path) {
  if (path.rfind("vbus:", 0) == 0) return win32::vbus_scsi_open(path);
  const size_t scheme = sizeof scsi_scheme - 1;
  const size_t ids = path.rfind("#vid_");
  if (path.compare(0, scheme, scsi_scheme) != 0 || ids == std::string::npos || ids <= scheme ||
      path.find('\0') != std::string::npos) {
    return nullptr;
  }
  const std::string device = path.substr(scheme, ids - scheme);
  HANDLE h = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<passthrough_device>(h, true);
}

std::unique_ptr<scsi_device> scsi_adopt(intptr_t os_handle) {
  // The handle must have been opened with FILE_FLAG_OVERLAPPED: the time-outs
  // rely on it.
  HANDLE h = reinterpret_cast<HANDLE>(os_handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_PIPE) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return nullptr;
    return win32::make_vbus_scsi_device(h, false);
  }
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) return nullptr;
  return std::make_unique<passthrough_device>(h, false);
}

}  // namespace skf::platform
