// The SCSI functions of the platform interface on Linux: mass-storage
// tokens of the virtual bus first, then real CD-ROM devices through SG_IO.
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/posix/sg.h"
#include "platform/posix/vbus.h"

namespace skf::platform {

namespace {
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

std::vector<std::string> scsi_enumerate(size_t max_paths) {
  std::vector<std::string> paths = posix::vbus_scsi_enumerate(max_paths);
  if (paths.size() < max_paths) {
    for (std::string& p : posix::sg_enumerate("/sys", "/dev", max_paths - paths.size()))
      paths.push_back(std::move(p));
  }
  return paths;
}

std::unique_ptr<scsi_device> scsi_open(const std::string& path) {
  if (starts_with(path, "vbus:")) return posix::vbus_scsi_open(path);
  if (starts_with(path, "sg:")) return posix::sg_open(path);
  return nullptr;
}

std::unique_ptr<scsi_device> scsi_adopt(intptr_t os_handle) {
  if (os_handle < 0 || os_handle > 0x7FFFFFFF) return nullptr;
  const int fd = static_cast<int>(os_handle);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
      return nullptr;
    }
    return posix::make_vbus_scsi_device(fd, false);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return posix::make_sg_device(fd, false);
  return nullptr;
}

}  // namespace skf::platform
