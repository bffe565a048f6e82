// The client side of the I/O service on Linux: the pipe-mode rule and one
// request-reply exchange per connection on the service's Unix socket.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/fd_util.h"

namespace skf::platform {

namespace {
std::atomic<pipe_mode_setting> mode_setting{pipe_mode_setting::automatic};

const char* named_socket() {
  // secure_getenv: a set-user-ID program does not take the socket from its
  // caller.
  const char* s = ::secure_getenv("SKF_IOSVC");
  return (s != nullptr && *s != '\0') ? s : nullptr;
}

// Flatpak puts /.flatpak-info into every sandbox; a Snap application runs
// from its squashfs mounted under /snap.
bool in_sandbox() {
  if (::access("/.flatpak-info", F_OK) == 0) return true;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  return strncmp(exe, "/snap/", 6) == 0;
}

// Writes all bytes before the deadline.
bool write_all(int fd, const uint8_t* p, size_t n, const deadline& until) {
  while (n > 0) {
    if (posix::wait_fd(fd, POLLOUT, until) != 1) return false;
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t* p, size_t n, const deadline& until) {
  while (n > 0) {
    if (posix::wait_fd(fd, POLLIN, until) != 1) return false;
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r == 0) return false;  // the service closed early: a short reply
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

void set_pipe_mode_setting(pipe_mode_setting setting) { mode_setting = setting; }

int query_pipe_mode(int* pipe_mode) {
  if (pipe_mode == nullptr) return -1;
  switch (mode_setting.load()) {
    case pipe_mode_setting::on: *pipe_mode = 1; return 0;
    case pipe_mode_setting::off: *pipe_mode = 0; return 0;
    case pipe_mode_setting::automatic: break;
  }
  *pipe_mode = (named_socket() != nullptr || in_sandbox()) ? 1 : 0;
  return 0;
}

std::string iosvc_socket_path() {
  const char* s = named_socket();
  return s ? s : default_iosvc_socket;
}

bool call_iosvc(uint8_t* message, size_t length, uint32_t timeout_ms) {
  if (message == nullptr || length == 0) return false;
  std::string path = iosvc_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  posix::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  deadline until(timeout_ms);
  // A Unix socket with a full backlog answers EAGAIN: try again until the
  // service accepts or the time is up.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINTR) return false;
    if (until.expired()) return false;
    ::usleep(5000);
  }
  if (!write_all(fd.get(), message, length, until)) return false;
  return read_all(fd.get(), message, length, until);
}

}  // namespace skf::platform
