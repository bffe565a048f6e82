// The control socket's client and name on POSIX systems: a SOCK_SEQPACKET
// socket beside the token's bus socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vtoken/control.h"

namespace vtoken {

std::string control_socket_name(const std::string& serial) { return "ctl#" + serial + ".sock"; }

std::string send_control(const std::filesystem::path& bus_dir, const std::string& serial,
                         const std::string& line, int timeout_ms) {
  const std::string path = (bus_dir / control_socket_name(serial)).string();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because the copy below also needs room for
  // the terminating null.
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Closes the descriptor on the normal return and on each throw below. It is set up only after
  // the socket call succeeded, so it never closes -1.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot reach " + path + ": " + std::strerror(errno));
  // With MSG_NOSIGNAL a server that has gone away gives an error to throw here, not a SIGPIPE that
  // could end the process.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("cannot send to " + path + ": " + std::strerror(errno));
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  // Zero means the time ran out, a negative value that poll itself failed.
  if (rc <= 0) throw std::runtime_error("no answer from " + path);
  char buf[512];
  // SOCK_SEQPACKET keeps message boundaries, so one recv takes the reply without a loop.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) throw std::runtime_error("no answer from " + path);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vtoken
