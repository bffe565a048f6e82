/*
 * Keeps each descriptor under one owner, waits on descriptors, loads small files under a size cap
 * and sorts an application's handle by what fstat and the socket type say. The wait takes a
 * deadline, not a duration, so a caller that loops over partial I/O spends one shared time budget.
 */
#include "platform/posix/fd_util.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/platform.h"

namespace skf::platform::posix {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
  fd_ = fd;
}

int wait_fd(int fd, short events, const deadline& until) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The timeout is taken anew on each pass, so signals and early wake-ups do not extend the
    // wait.
    int rc = ::poll(&p, 1, until.poll_timeout());
    if (rc > 0) return 1;
    if (rc == 0) {
      // poll may return a little early; go on while time is left.
      if (until.expired()) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool read_small_file(const std::string& path, size_t max_bytes, std::string* contents) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  contents->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Exactly max_bytes is still accepted. On failure the chunks already appended stay in
    // contents, so callers must check the result.
    if (contents->size() + static_cast<size_t>(n) > max_bytes) return false;
    contents->append(chunk, static_cast<size_t>(n));
  }
}

handle_kind kind_of_handle(intptr_t os_handle, int* fd) {
  // The range check makes the cast to int lossless; outside it *fd stays untouched.
  if (os_handle < 0 || os_handle > 0x7FFFFFFF) return handle_kind::other;
  *fd = static_cast<int>(os_handle);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return handle_kind::other;
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
      return handle_kind::other;
    return handle_kind::bus_socket;
  }
  if (S_ISCHR(st.st_mode)) return handle_kind::char_device;
  if (S_ISBLK(st.st_mode)) return handle_kind::block_device;
  return handle_kind::other;
}

}  // namespace skf::platform::posix
