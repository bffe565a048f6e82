// Small helpers of the POSIX backend for file descriptors and deadlines.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vbus_protocol.h"

namespace skf::platform::posix {

// Owns one file descriptor; closes it on destruction.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Waits until fd reports one of events (POLLIN or POLLOUT) or an error or
// hang-up condition. Returns 1 when ready (or in error: the following I/O
// call reports it), 0 when the deadline passed, -1 when poll itself failed.
// EINTR is retried with the time that is left.
int wait_fd(int fd, short events, const deadline& until);

// Reads a whole small file (sysfs attributes, report descriptors) of at most
// max_bytes. False when it cannot be opened or read, or is larger.
bool read_small_file(const std::string& path, size_t max_bytes, std::string* contents);

// What an OS handle the application hands over is: a connected
// SOCK_SEQPACKET socket (a token of the virtual bus), a character or a block
// device node, or anything else (including no valid descriptor).
enum class handle_kind { other, bus_socket, char_device, block_device };
handle_kind kind_of_handle(intptr_t os_handle, int* fd);

// Whether a device path starts with a backend's scheme ("vbus:", ...).
inline bool has_scheme(const std::string& path, const char* scheme) {
  return path.rfind(scheme, 0) == 0;
}

}  // namespace skf::platform::posix
