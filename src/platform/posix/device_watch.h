// Internals of the device-change notifications on Linux, visible to the unit
// tests: kernel uevents from a netlink socket and the virtual bus directory
// through inotify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace skf::platform::posix {

// A wake signal over an eventfd, so that a poll() can wait for it beside
// other descriptors.
class eventfd_wake : public wake_signal {
 public:
  eventfd_wake();
  ~eventfd_wake() override;
  eventfd_wake(const eventfd_wake&) = delete;
  eventfd_wake& operator=(const eventfd_wake&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void set() override;
  bool is_set() const override;
  bool wait(uint32_t timeout_ms) override;

 private:
  int fd_ = -1;
};

// One kernel uevent datagram ("action@devpath", then "KEY=VALUE" texts, each
// NUL-terminated). True for an add or remove of a hidraw node (a hidraw path
// as the enumeration gives it, under dev_root, with the vendor and product
// taken from the HID device in DEVPATH) or of a block or SCSI generic node
// (a volume change). Anything else, and udev's own messages, give false.
// Nothing beyond length is read.
bool parse_uevent(const char* data, size_t length, const std::string& dev_root, device_change* out);

// A file-name change in the bus directory: true when the name is a token
// socket's; creation and moving in are arrivals, deletion and moving out
// removals (inotify masks).
bool vbus_change_of(const std::string& dir, const std::string& name, uint32_t mask,
                    device_change* out);

// The watch with its sources chosen: kernel uevents or not, and the bus
// directory given or, when empty, the library's bus directory at each wait.
std::unique_ptr<device_watch> open_device_watch_with(bool kernel_events,
                                                     const std::string& bus_dir);

}  // namespace skf::platform::posix
