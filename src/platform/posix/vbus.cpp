// Client side of the virtual HID bus: tokens are listening SOCK_SEQPACKET
// sockets in the bus directory, one datagram per message (type byte, then
// the report). See docs/vbus.md.
//
// All socket I/O is non-blocking (MSG_DONTWAIT) with poll() for the waits,
// so adopted sockets need not be put in non-blocking mode, and sends use
// MSG_NOSIGNAL: a token that has gone gives an error, never SIGPIPE.
#include "platform/posix/vbus.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/posix/fd_util.h"
#include "platform/vbus_protocol.h"

namespace skf::platform::posix {
namespace {

constexpr char vbus_scheme[] = "vbus:";
constexpr uint32_t caps_timeout_ms = 2000;
constexpr uint32_t connect_timeout_ms = 2000;

// Connects to a token socket. Returns an invalid fd when nothing listens.
// A full backlog (EAGAIN) is retried until the deadline.
unique_fd connect_socket(const std::string& socket_path, uint32_t timeout_ms, bool* busy) {
  if (busy) *busy = false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return unique_fd();
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  deadline until(timeout_ms);
  for (;;) {
    unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fd;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) return unique_fd();
    if (busy) *busy = true;
    if (until.expired()) return unique_fd();
    sleep_ms(5);
  }
}

// The socket path of a "vbus:" device path when it names a token socket in
// a usable bus directory.
bool socket_of(const std::string& path, std::string* socket_path) {
  const size_t scheme = sizeof vbus_scheme - 1;
  if (path.compare(0, scheme, vbus_scheme) != 0) return false;
  std::string p = path.substr(scheme);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  if (!vbus_socket_name_valid(p.substr(slash + 1)) || !vbus_directory_usable(dir)) return false;
  *socket_path = p;
  return true;
}

io_result send_message(int fd, uint8_t type, const uint8_t* data, size_t length, const deadline& until) {
  iovec iov[2] = {{&type, 1}, {const_cast<uint8_t*>(data), length}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = length > 0 ? 2 : 1;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == length + 1 ? io_result::ok : io_result::failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return io_result::failed;
    int rc = wait_fd(fd, POLLOUT, until);
    if (rc == 0) return io_result::timeout;
    if (rc < 0) return io_result::failed;
  }
}

// Receives one message: its type, its payload into buffer (at most capacity
// bytes) and the payload's full length, which exceeds capacity when the
// payload did not fit (the excess is discarded with the datagram).
io_result receive_message(int fd, uint8_t* type, uint8_t* buffer, size_t capacity, size_t* length,
                          const deadline& until) {
  for (;;) {
    iovec iov[2] = {{type, 1}, {buffer, capacity}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // MSG_TRUNC: the result is the datagram's real length.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      *length = static_cast<size_t>(n) - 1;
      return io_result::ok;
    }
    // Every message has a type byte: 0 means the token closed the connection.
    if (n == 0) return io_result::failed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return io_result::failed;
    int rc = wait_fd(fd, POLLIN, until);
    if (rc == 0) return io_result::timeout;
    if (rc < 0) return io_result::failed;
  }
}

// Discards every queued message. False when the connection is closed or broken.
bool drain(int fd) {
  for (int k = 0; k < 4096; ++k) {
    uint8_t byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
  return true;
}

// A bus device of either kind (Device: vbus_hid_device or vbus_scsi_link)
// over a connected socket; closes it on destruction when `owns`.
template <class Device>
class socket_device final : public Device {
 public:
  socket_device(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~socket_device() override {
    if (owns_) ::close(fd_);
  }
  socket_device(const socket_device&) = delete;
  socket_device& operator=(const socket_device&) = delete;

 private:
  io_result send_message(uint8_t type, const uint8_t* data, size_t length, const deadline& until) override {
    return posix::send_message(fd_, type, data, length, until);
  }
  io_result receive_message(uint8_t* type, uint8_t* buffer, size_t capacity, size_t* length,
                            const deadline& until) override {
    return posix::receive_message(fd_, type, buffer, capacity, length, until);
  }
  bool drain() override { return posix::drain(fd_); }

  int fd_;
  bool owns_;
};

using vbus_device = socket_device<vbus_hid_device>;
using vbus_scsi_device = socket_device<vbus_scsi_link>;

}  // namespace

std::string vbus_directory() {
  // secure_getenv: a set-user-ID program does not take the bus from its caller.
  const char* bus = ::secure_getenv("SKF_VBUS");
  if (bus != nullptr && *bus != '\0') {
    // Without trailing slashes: "link/" would make lstat follow a link.
    std::string dir = bus;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return "/tmp/skf-vbus-" + std::to_string(::geteuid());
}

bool vbus_directory_usable(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool vbus_socket_name_valid(const std::string& name) { return vbus_token_name_valid(name, ".sock"); }

namespace {
// The sockets of the bus whose names pass `valid`, by name, that something
// listens on.
std::vector<std::string> listening_sockets(bool (*valid)(const std::string&), size_t max_paths) {
  std::vector<std::string> sockets;
  const std::string dir = vbus_directory();
  if (max_paths == 0 || !vbus_directory_usable(dir)) return sockets;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sockets;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (valid(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (sockets.size() == max_paths) break;
    const std::string socket_path = dir + "/" + name;
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Present when something listens; a busy token (full backlog) is there too.
    bool busy = false;
    unique_fd fd = connect_socket(socket_path, 0, &busy);
    if (fd.valid() || busy) sockets.push_back(socket_path);
  }
  return sockets;
}
}  // namespace

std::vector<std::string> vbus_enumerate(size_t max_paths) {
  std::vector<std::string> paths;
  for (const std::string& s : listening_sockets(&vbus_socket_name_valid, max_paths))
    paths.push_back(vbus_scheme + s);
  return paths;
}

int vbus_query_caps(const std::string& path, hid_caps* caps) {
  *caps = hid_caps{};
  std::string socket_path;
  if (!socket_of(path, &socket_path)) return -1;
  unique_fd fd = connect_socket(socket_path, connect_timeout_ms, nullptr);
  if (!fd.valid()) return -1;
  return vbus_device(fd.get(), false).query_caps(caps, caps_timeout_ms);
}

std::unique_ptr<hid_device> vbus_open(const std::string& path) {
  std::string socket_path;
  if (!socket_of(path, &socket_path)) return nullptr;
  unique_fd fd = connect_socket(socket_path, connect_timeout_ms, nullptr);
  if (!fd.valid()) return nullptr;
  auto dev = make_vbus_device(fd.get(), true);
  fd.release();
  return dev;
}

std::unique_ptr<hid_device> make_vbus_device(int fd, bool owns) {
  return std::make_unique<vbus_device>(fd, owns);
}

}  // namespace skf::platform::posix

// ---------------------------------------------------------------------------
// Mass-storage tokens

namespace skf::platform::posix {

namespace {


// 1 to 16 characters of [a-z0-9_-] from `from` up to the delimiter.

// The socket path of a mass-storage "vbus:" device path.
bool scsi_socket_of(const std::string& path, std::string* socket_path) {
  const size_t scheme = sizeof vbus_scheme - 1;
  if (path.compare(0, scheme, vbus_scheme) != 0) return false;
  std::string p;
  if (!case_restore(path.substr(scheme), &p)) return false;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  if (!vbus_scsi_socket_name_valid(p.substr(slash + 1)) || !vbus_directory_usable(dir)) return false;
  *socket_path = p;
  return true;
}



}  // namespace

bool vbus_scsi_socket_name_valid(const std::string& name) { return vbus_scsi_token_name_valid(name, ".sock"); }

std::vector<std::string> vbus_scsi_enumerate(size_t max_paths) {
  std::vector<std::string> paths;
  for (const std::string& s : listening_sockets(&vbus_scsi_socket_name_valid, max_paths))
    paths.push_back(vbus_scheme + case_proof(s));
  return paths;
}

std::unique_ptr<scsi_device> vbus_scsi_open(const std::string& path) {
  std::string socket_path;
  if (!scsi_socket_of(path, &socket_path)) return nullptr;
  unique_fd fd = connect_socket(socket_path, connect_timeout_ms, nullptr);
  if (!fd.valid()) return nullptr;
  auto dev = make_vbus_scsi_device(fd.get(), true);
  fd.release();
  return dev;
}

std::unique_ptr<scsi_device> make_vbus_scsi_device(int fd, bool owns) {
  return std::make_unique<vbus_scsi_device>(fd, owns);
}

}  // namespace skf::platform::posix
