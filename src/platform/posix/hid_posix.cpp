// The HID functions of the platform interface on Linux: tokens of the
// virtual bus first, then real devices through hidraw.
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fd_util.h"
#include "platform/posix/hidraw.h"
#include "platform/posix/vbus.h"

namespace skf::platform {

using posix::has_scheme;

std::vector<std::string> hid_enumerate(size_t max_paths) {
  std::vector<std::string> paths = posix::vbus_enumerate(max_paths);
  // The check also keeps the subtraction below from wrapping. With max_paths 8 and 3 bus tokens,
  // hidraw may add at most 5.
  if (paths.size() < max_paths) {
    for (std::string& p : posix::hidraw_enumerate("/sys", "/dev", max_paths - paths.size())) {
      paths.push_back(std::move(p));
    }
  }
  return paths;
}

int hid_query_caps(const std::string& path, hid_caps* caps) {
  hid_caps ignored;
  // The backends write through caps, so a null is pointed at a local; the call then only tells
  // whether the path can be queried.
  if (caps == nullptr) caps = &ignored;
  *caps = hid_caps{};
  if (has_scheme(path, "vbus:")) return posix::vbus_query_caps(path, caps);
  if (has_scheme(path, "hidraw:")) return posix::hidraw_query_caps(path, caps);
  return -1;
}

std::unique_ptr<hid_device> hid_open(const std::string& path) {
  if (has_scheme(path, "vbus:")) return posix::vbus_open(path);
  if (has_scheme(path, "hidraw:")) return posix::hidraw_open(path);
  return nullptr;
}

// The hidraw device is made with owns false: destroying it leaves the descriptor open, so the
// application must keep it open while the device is in use and close it afterwards.
std::unique_ptr<hid_device> hid_adopt(intptr_t os_handle) {
  int fd = -1;
  switch (posix::kind_of_handle(os_handle, &fd)) {
    case posix::handle_kind::bus_socket:
      return posix::make_vbus_device(fd, false);
    case posix::handle_kind::char_device: {
      std::vector<uint8_t> desc;
      posix::report_layout layout;
      // A descriptor that cannot be read or parsed does not refuse the handle; it counts as having
      // no report IDs. Reads then put a 0 in front, so 64 data bytes arrive as 65.
      bool numbered = posix::hidraw_read_descriptor(fd, &desc) &&
                      posix::parse_report_descriptor(desc.data(), desc.size(), &layout) && layout.numbered;
      return posix::make_hidraw_device(fd, false, numbered);
    }
    case posix::handle_kind::block_device:
    case posix::handle_kind::other:
      break;
  }
  return nullptr;
}

}  // namespace skf::platform
