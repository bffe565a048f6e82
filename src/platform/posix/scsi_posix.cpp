// The SCSI functions of the platform interface on Linux: mass-storage
// tokens of the virtual bus first, then real CD-ROM devices through SG_IO.
#include "platform/platform.h"
#include "platform/posix/fd_util.h"
#include "platform/posix/sg.h"
#include "platform/posix/vbus.h"

namespace skf::platform {

using posix::has_scheme;

std::vector<std::string> scsi_enumerate(size_t max_paths) {
  std::vector<std::string> paths = posix::vbus_scsi_enumerate(max_paths);
  if (paths.size() < max_paths) {
    for (std::string& p : posix::sg_enumerate("/sys", "/dev", max_paths - paths.size()))
      paths.push_back(std::move(p));
  }
  return paths;
}

std::unique_ptr<scsi_device> scsi_open(const std::string& path) {
  if (has_scheme(path, "vbus:")) return posix::vbus_scsi_open(path);
  if (has_scheme(path, "sg:")) return posix::sg_open(path);
  return nullptr;
}

std::unique_ptr<scsi_device> scsi_adopt(intptr_t os_handle) {
  int fd = -1;
  switch (posix::kind_of_handle(os_handle, &fd)) {
    case posix::handle_kind::bus_socket:
      return posix::make_vbus_scsi_device(fd, false);
    case posix::handle_kind::char_device:
    case posix::handle_kind::block_device:
      return posix::make_sg_device(fd, false);
    case posix::handle_kind::other:
      break;
  }
  return nullptr;
}

}  // namespace skf::platform
