// The HID functions of the platform interface on Linux: tokens of the
// virtual bus first, then real devices through hidraw.
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/hidraw.h"
#include "platform/posix/vbus.h"

namespace skf::platform {

namespace {
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

std::vector<std::string> hid_enumerate(size_t max_paths) {
  std::vector<std::string> paths = posix::vbus_enumerate(max_paths);
  if (paths.size() < max_paths) {
    for (std::string& p : posix::hidraw_enumerate("/sys", "/dev", max_paths - paths.size())) {
      paths.push_back(std::move(p));
    }
  }
  return paths;
}

int hid_query_caps(const std::string& path, hid_caps* caps) {
  hid_caps ignored;
  if (caps == nullptr) caps = &ignored;
  *caps = hid_caps{};
  if (starts_with(path, "vbus:")) return posix::vbus_query_caps(path, caps);
  if (starts_with(path, "hidraw:")) return posix::hidraw_query_caps(path, caps);
  return -1;
}

std::unique_ptr<hid_device> hid_open(const std::string& path) {
  if (starts_with(path, "vbus:")) return posix::vbus_open(path);
  if (starts_with(path, "hidraw:")) return posix::hidraw_open(path);
  return nullptr;
}

std::unique_ptr<hid_device> hid_adopt(intptr_t os_handle) {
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
    return posix::make_vbus_device(fd, false);
  }
  if (S_ISCHR(st.st_mode)) {
    std::vector<uint8_t> desc;
    posix::report_layout layout;
    bool numbered = posix::hidraw_read_descriptor(fd, &desc) &&
                    posix::parse_report_descriptor(desc.data(), desc.size(), &layout) && layout.numbered;
    return posix::make_hidraw_device(fd, false, numbered);
  }
  return nullptr;
}

}  // namespace skf::platform
