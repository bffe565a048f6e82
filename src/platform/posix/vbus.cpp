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

namespace skf::platform::posix {
namespace {

constexpr char vbus_scheme[] = "vbus:";
constexpr uint32_t caps_timeout_ms = 2000;
constexpr uint32_t connect_timeout_ms = 2000;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

class vbus_device final : public hid_device {
 public:
  vbus_device(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~vbus_device() override {
    if (owns_) ::close(fd_);
  }

  // All queued messages go, whatever their type: answers to earlier requests
  // are stale once the caller starts a new exchange.
  bool flush_input() override { return drain(fd_); }

  io_result write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) override {
    if (report == nullptr || length == 0) return io_result::failed;
    return send_message(fd_, vbus_output, report, length, deadline(timeout_ms));
  }

  io_result read_report(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override {
    if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
    *got = 0;
    return receive_report(vbus_input, buffer, capacity, got, deadline(timeout_ms));
  }

  io_result get_feature(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override {
    if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
    *got = 0;
    deadline until(timeout_ms);
    // A late answer to an earlier request must not pass for this one.
    if (!drain(fd_)) return io_result::failed;
    const uint8_t report_id = buffer[0];
    io_result sent = send_message(fd_, vbus_get_feature, &report_id, 1, until);
    if (sent != io_result::ok) return sent;
    return receive_report(vbus_feature, buffer, capacity, got, until);
  }

 private:
  // Waits for a message of the wanted type, discarding others. A report that
  // is empty or larger than the buffer fails the call (it is consumed).
  io_result receive_report(uint8_t wanted, uint8_t* buffer, size_t capacity, size_t* got,
                           const deadline& until) {
    for (;;) {
      uint8_t type = 0;
      size_t length = 0;
      io_result r = receive_message(fd_, &type, buffer, capacity, &length, until);
      if (r != io_result::ok) return r;
      // Messages of other types do not extend the wait: the deadline holds
      // however many of them arrive.
      if (type != wanted) {
        if (until.expired()) return io_result::timeout;
        continue;
      }
      if (length == 0 || length > capacity) return io_result::failed;
      *got = length;
      return io_result::ok;
    }
  }

  int fd_;
  bool owns_;
};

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

bool vbus_socket_name_valid(const std::string& name) {
  // hid#vid_xxxx&pid_yyyy#<serial>.sock
  static const char head[] = "hid#vid_";
  const size_t fixed = 8 + 4 + 5 + 4 + 1;  // "hid#vid_" xxxx "&pid_" yyyy "#"
  if (name.size() < fixed + 1 + 5 || name.compare(0, 8, head) != 0) return false;
  if (name.compare(12, 5, "&pid_") != 0 || name[21] != '#') return false;
  for (size_t k : {8u, 9u, 10u, 11u, 17u, 18u, 19u, 20u}) {
    if (!is_lower_hex(name[k])) return false;
  }
  if (name.compare(name.size() - 5, 5, ".sock") != 0) return false;
  for (size_t k = fixed; k < name.size() - 5; ++k) {
    char c = name[k];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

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
  deadline until(caps_timeout_ms);
  if (send_message(fd.get(), vbus_get_caps, nullptr, 0, until) != io_result::ok) return -2;
  for (;;) {
    uint8_t type = 0;
    uint8_t payload[6];
    size_t length = 0;
    if (receive_message(fd.get(), &type, payload, sizeof payload, &length, until) != io_result::ok) {
      return -2;
    }
    if (type != vbus_caps) {
      if (until.expired()) return -2;
      continue;
    }
    if (length != sizeof payload) return -2;
    caps->output_report_length = payload[0] | (payload[1] << 8);
    caps->input_report_length = payload[2] | (payload[3] << 8);
    caps->feature_report_length = payload[4] | (payload[5] << 8);
    return 0;
  }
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

constexpr size_t status_header = 6;  // status, moved (4), sense length
constexpr uint8_t dir_none = 0, dir_out = 1, dir_in = 2;

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// 1 to 16 characters of [a-z0-9_-] from `from` up to the delimiter.
bool scsi_name_field(const std::string& name, size_t from, char delimiter, size_t* end) {
  size_t e = name.find(delimiter, from);
  if (e == std::string::npos || e == from || e - from > 16) return false;
  for (size_t k = from; k < e; ++k)
    if (!name_char(name[k])) return false;
  *end = e;
  return true;
}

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

void put_le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

class vbus_scsi_device final : public scsi_device {
 public:
  vbus_scsi_device(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~vbus_scsi_device() override {
    if (owns_) ::close(fd_);
  }

  io_result execute(const scsi_request& request, scsi_outcome* outcome) override {
    if (outcome == nullptr) return io_result::failed;
    *outcome = scsi_outcome{};
    std::vector<uint8_t> m = vbus_scsi_message(request);
    if (m.empty()) return io_result::failed;
    deadline until(request.timeout_ms);
    // A late answer to an earlier request must not pass for this one.
    if (!drain(fd_)) return io_result::failed;
    io_result sent = send_message(fd_, vbus_scsi_command, m.data(), m.size(), until);
    if (sent != io_result::ok) return sent;
    const bool in = request.direction == scsi_direction::from_device;
    std::vector<uint8_t> reply(status_header + scsi_outcome::sense_room + (in ? request.data_length : 0));
    for (;;) {
      uint8_t type = 0;
      size_t length = 0;
      io_result r = receive_message(fd_, &type, reply.data(), reply.size(), &length, until);
      if (r != io_result::ok) return r;
      if (type != vbus_scsi_status) continue;
      if (length > reply.size() || !vbus_scsi_parse_status(reply.data(), length, request, outcome))
        return io_result::failed;
      if (in && outcome->moved > 0) {
        const size_t at = status_header + outcome->sense_length;
        std::memcpy(request.data, reply.data() + at, outcome->moved);
      }
      return io_result::ok;
    }
  }

 private:
  int fd_;
  bool owns_;
};

}  // namespace

bool vbus_scsi_socket_name_valid(const std::string& name) {
  static const char head[] = "usbstor#cdrom&ven_";
  const size_t h = sizeof head - 1;
  if (name.size() < h || name.compare(0, h, head) != 0) return false;
  size_t vendor_end = 0, product_end = 0;
  if (!scsi_name_field(name, h, '&', &vendor_end)) return false;
  if (name.compare(vendor_end, 6, "&prod_") != 0) return false;
  if (!scsi_name_field(name, vendor_end + 6, '#', &product_end)) return false;
  const size_t serial = product_end + 1;
  if (name.size() < serial + 1 + 5 || name.compare(name.size() - 5, 5, ".sock") != 0) return false;
  for (size_t k = serial; k < name.size() - 5; ++k) {
    char c = name[k];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string case_proof(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back('%');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool case_restore(const std::string& text, std::string* out) {
  std::string r;
  for (size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') return false;
    if (c != '%') {
      r.push_back(c);
      continue;
    }
    if (++k == text.size()) return false;
    char n = text[k];
    if (n == '%') {
      r.push_back('%');
    } else if (n >= 'a' && n <= 'z') {
      r.push_back(static_cast<char>(n - 'a' + 'A'));
    } else {
      return false;
    }
  }
  *out = std::move(r);
  return true;
}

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

std::vector<uint8_t> vbus_scsi_message(const scsi_request& r) {
  if (r.cdb_length == 0 || r.cdb_length > scsi_request::max_cdb || r.data_length > 0xFFFFFFFFu)
    return {};
  const bool out = r.direction == scsi_direction::to_device && r.data_length > 0;
  const bool in = r.direction == scsi_direction::from_device && r.data_length > 0;
  if ((out || in) && r.data == nullptr) return {};
  std::vector<uint8_t> m;
  m.push_back(out ? dir_out : in ? dir_in : dir_none);
  m.push_back(static_cast<uint8_t>(r.cdb_length));
  m.insert(m.end(), r.cdb, r.cdb + r.cdb_length);
  put_le32(m, static_cast<uint32_t>(out || in ? r.data_length : 0));
  if (out) m.insert(m.end(), r.data, r.data + r.data_length);
  return m;
}

bool vbus_scsi_parse_status(const uint8_t* p, size_t length, const scsi_request& request,
                            scsi_outcome* outcome) {
  if (length < status_header) return false;
  const size_t moved = get_le32(p + 1);
  const size_t sense = p[5];
  if (sense > scsi_outcome::sense_room || status_header + sense > length) return false;
  const bool in = request.direction == scsi_direction::from_device;
  const size_t data = length - status_header - sense;
  // Data travel only towards the host on a read, and exactly the bytes the
  // count says; no request moves more than it asked for.
  if (moved > request.data_length || (in ? data != moved : data != 0)) return false;
  if (request.direction == scsi_direction::none && moved != 0) return false;
  outcome->status = p[0];
  outcome->moved = moved;
  outcome->sense_length = sense;
  if (sense > 0) std::memcpy(outcome->sense, p + status_header, sense);
  return true;
}

}  // namespace skf::platform::posix
