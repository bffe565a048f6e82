// Device-change notifications on Linux. Two sources feed one watch:
// - a NETLINK_KOBJECT_UEVENT socket subscribed to the kernel's uevent group,
//   for hidraw nodes (classified by their vendor and product) and block and
//   SCSI generic nodes (volumes);
// - inotify on the virtual bus directory, for token sockets coming and going.
//   While the directory does not exist its parent is watched for it.
// Both are opened once and keep queueing while nobody waits. Everything is
// non-blocking; the waits are poll() on the sources and the caller's wake
// signal's eventfd.
#include "platform/posix/device_watch.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/posix/fd_util.h"
#include "platform/posix/vbus.h"

namespace skf::platform {

namespace posix {

// ---------------------------------------------------------------------------
// Wake signal

eventfd_wake::eventfd_wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

eventfd_wake::~eventfd_wake() {
  if (fd_ >= 0) ::close(fd_);
}

void eventfd_wake::set() {
  // The counter is never read back, so the descriptor stays readable: every
  // poll on it, now or later, sees the signal.
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool eventfd_wake::is_set() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool eventfd_wake::wait(uint32_t timeout_ms) {
  return wait_fd(fd_, POLLIN, deadline(timeout_ms)) == 1 && is_set();
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr char hidraw_scheme[] = "hidraw:";
constexpr char vbus_scheme[] = "vbus:";
constexpr size_t uevent_buffer = 8192;
constexpr size_t inotify_buffer = 4096;
constexpr uint32_t dir_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t parent_mask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// A hexadecimal number of at most 0xFFFF, nothing else.
bool parse_hex16(const std::string& s, uint32_t* value) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (v > 0xFFFF) return false;
  *value = v;
  return true;
}

// Vendor and product of the HID device in a hidraw DEVPATH:
// ".../BBBB:VVVV:PPPP.NNNN/hidraw/hidrawN".
bool hid_ids_of(const std::string& devpath, uint32_t* vid, uint32_t* pid) {
  size_t mark = devpath.rfind("/hidraw/");
  if (mark == std::string::npos || mark == 0) return false;
  size_t start = devpath.rfind('/', mark - 1);
  std::string id = devpath.substr(start == std::string::npos ? 0 : start + 1,
                                  start == std::string::npos ? mark : mark - start - 1);
  size_t c1 = id.find(':');
  size_t c2 = c1 == std::string::npos ? c1 : id.find(':', c1 + 1);
  size_t dot = c2 == std::string::npos ? c2 : id.find('.', c2 + 1);
  if (dot == std::string::npos) return false;
  uint32_t bus = 0;
  return parse_hex16(id.substr(0, c1), &bus) && parse_hex16(id.substr(c1 + 1, c2 - c1 - 1), vid) &&
         parse_hex16(id.substr(c2 + 1, dot - c2 - 1), pid);
}

// A device node name without a directory part ("hidraw3").
bool plain_node_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool parse_uevent(const char* data, size_t length, const std::string& dev_root,
                  device_change* out) {
  if (data == nullptr || length == 0 || length > uevent_buffer) return false;
  // The texts, each ended by a NUL (the last may lack it).
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < length) {
    const void* nul = std::memchr(data + start, '\0', length - start);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length;
    texts.emplace_back(data + start, end - start);
    start = end + 1;
  }
  // udev's messages start with "libudev"; the kernel's with "action@devpath".
  if (texts.empty() || texts[0].find('@') == std::string::npos) return false;
  std::string action, devpath, subsystem, devname;
  for (size_t i = 1; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = t.substr(0, eq), value = t.substr(eq + 1);
    if (key == "ACTION")
      action = value;
    else if (key == "DEVPATH")
      devpath = value;
    else if (key == "SUBSYSTEM")
      subsystem = value;
    else if (key == "DEVNAME")
      devname = value;
  }
  device_change c;
  if (action == "add")
    c.change = device_change::kind::arrival;
  else if (action == "remove")
    c.change = device_change::kind::removal;
  else
    return false;
  if (subsystem == "block" || subsystem == "scsi_generic") {
    c.from = device_change::source::volume;
    *out = c;
    return true;
  }
  if (subsystem != "hidraw") return false;
  uint32_t vid = 0, pid = 0;
  if (!plain_node_name(devname) || !hid_ids_of(devpath, &vid, &pid)) return false;
  char ids[32];
  std::snprintf(ids, sizeof ids, "#hid#vid_%04x&pid_%04x", vid, pid);
  c.from = device_change::source::interface_path;
  c.path = hidraw_scheme + dev_root + "/" + devname + ids;
  *out = c;
  return true;
}

bool vbus_change_of(const std::string& dir, const std::string& name, uint32_t mask,
                    device_change* out) {
  if (!vbus_socket_name_valid(name)) return false;
  device_change c;
  if (mask & (IN_CREATE | IN_MOVED_TO))
    c.change = device_change::kind::arrival;
  else if (mask & (IN_DELETE | IN_MOVED_FROM))
    c.change = device_change::kind::removal;
  else
    return false;
  c.from = device_change::source::interface_path;
  c.path = vbus_scheme + dir + "/" + name;
  *out = c;
  return true;
}

// ---------------------------------------------------------------------------
// The watch

namespace {

device_change lost_change() {
  device_change c;
  c.change = device_change::kind::removal;
  c.from = device_change::source::lost;
  return c;
}

class linux_device_watch : public device_watch {
 public:
  linux_device_watch(unique_fd uevents, unique_fd inotify, std::string fixed_dir)
      : uevents_(std::move(uevents)),
        inotify_(std::move(inotify)),
        fixed_dir_(std::move(fixed_dir)) {
    std::vector<device_change> ignored;
    std::lock_guard<std::mutex> hold(mutex_);
    arm(&ignored);
  }

  bool usable() const { return uevents_.valid() || inotify_.valid(); }

  watch_status wait(wake_signal& wake, uint32_t timeout_ms,
                    std::vector<device_change>* out) override {
    auto* signal = dynamic_cast<eventfd_wake*>(&wake);
    if (signal == nullptr || !signal->valid()) return watch_status::failed;
    const size_t before = out->size();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      arm(out);
    }
    if (out->size() > before) return watch_status::changes;
    deadline until(timeout_ms);
    for (;;) {
      if (signal->is_set()) return watch_status::woken;
      pollfd fds[3] = {{signal->fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!usable()) return watch_status::failed;
        fds[1].fd = uevents_.get();
        fds[2].fd = inotify_.get();
      }
      int rc = ::poll(fds, 3, until.poll_timeout());
      if (rc < 0 && errno != EINTR) return watch_status::failed;
      if (rc > 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        drain_uevents(out);
        drain_inotify(out);
      }
      if (out->size() > before) return watch_status::changes;
      if (signal->is_set()) return watch_status::woken;
      if (until.expired()) return watch_status::timeout;
    }
  }

 private:
  void drain_uevents(std::vector<device_change>* out) {
    if (!uevents_.valid()) return;
    char buf[uevent_buffer];
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(uevents_.get(), &mh, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // the kernel dropped messages for us
          out->push_back(lost_change());
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) uevents_.reset();
        return;
      }
      // Only the kernel (port 0) speaks for devices; an oversized message
      // is not one of the kinds read here.
      if (from.nl_pid != 0 || (mh.msg_flags & MSG_TRUNC)) continue;
      device_change c;
      if (parse_uevent(buf, static_cast<size_t>(n), "/dev", &c)) out->push_back(std::move(c));
    }
  }

  void drain_inotify(std::vector<device_change>* out) {
    if (!inotify_.valid()) return;
    alignas(inotify_event) char buf[inotify_buffer];
    for (;;) {
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) inotify_.reset();
        return;
      }
      if (n == 0) return;
      for (size_t off = 0; off + sizeof(inotify_event) <= static_cast<size_t>(n);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        size_t size = sizeof(inotify_event) + e->len;
        if (off + size > static_cast<size_t>(n)) break;
        std::string name =
            e->len > 0 ? std::string(e->name, strnlen(e->name, e->len)) : std::string();
        on_inotify(e->wd, e->mask, name, out);
        off += size;
      }
    }
  }

  void on_inotify(int wd, uint32_t mask, const std::string& name, std::vector<device_change>* out) {
    if (mask & IN_Q_OVERFLOW) {
      out->push_back(lost_change());
      return;
    }
    if (wd == dir_wd_ && dir_wd_ >= 0) {
      if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The directory went, and its tokens with it; watch for its return.
        unwatch();
        out->push_back(lost_change());
        arm_dir(out, false);
        return;
      }
      device_change c;
      if (vbus_change_of(armed_dir_, name, mask, &c)) out->push_back(std::move(c));
      return;
    }
    if (wd == parent_wd_ && parent_wd_ >= 0 && name == base_name(armed_dir_)) {
      // The directory appeared, perhaps with tokens already in it.
      arm_dir(out, true);
    }
  }

  static std::string base_name(const std::string& dir) {
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
  }
  static std::string parent_of(const std::string& dir) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
  }

  void unwatch() {
    if (dir_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), dir_wd_);
    if (parent_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), parent_wd_);
    dir_wd_ = parent_wd_ = -1;
  }

  // Follows the bus directory the library would list now; a change of
  // directory may mean other tokens, so it reads as lost notifications.
  void arm(std::vector<device_change>* out) {
    if (!inotify_.valid()) return;
    std::string dir = fixed_dir_.empty() ? vbus_directory() : fixed_dir_;
    if (dir == armed_dir_ && (dir_wd_ >= 0 || parent_wd_ >= 0)) return;
    const bool changed = !armed_dir_.empty() && dir != armed_dir_;
    unwatch();
    armed_dir_ = dir;
    if (changed) out->push_back(lost_change());
    arm_dir(out, false);
  }

  // Watches the directory itself, or its parent while it does not exist.
  // `appeared`: the directory has just been created and may hold tokens.
  void arm_dir(std::vector<device_change>* out, bool appeared) {
    if (armed_dir_.empty()) return;
    int wd = ::inotify_add_watch(inotify_.get(), armed_dir_.c_str(), dir_mask);
    if (wd >= 0) {
      if (parent_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), parent_wd_);
      parent_wd_ = -1;
      dir_wd_ = wd;
      if (appeared) out->push_back(lost_change());
      return;
    }
    if (parent_wd_ < 0)
      parent_wd_ = ::inotify_add_watch(inotify_.get(), parent_of(armed_dir_).c_str(), parent_mask);
  }

  std::mutex mutex_;  // the inotify watches and their bookkeeping
  unique_fd uevents_;
  unique_fd inotify_;
  const std::string fixed_dir_;
  std::string armed_dir_;
  int dir_wd_ = -1;
  int parent_wd_ = -1;
};

unique_fd open_uevent_socket() {
  unique_fd fd(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
  if (!fd.valid()) return fd;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's uevents (udev's own group is 2)
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

}  // namespace

std::unique_ptr<device_watch> open_device_watch_with(bool kernel_events,
                                                     const std::string& bus_dir) {
  unique_fd uevents = kernel_events ? open_uevent_socket() : unique_fd();
  unique_fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  auto watch =
      std::make_unique<linux_device_watch>(std::move(uevents), std::move(inotify), bus_dir);
  if (!watch->usable()) return nullptr;
  return watch;
}

}  // namespace posix

std::unique_ptr<wake_signal> make_wake_signal() {
  auto w = std::make_unique<posix::eventfd_wake>();
  if (!w->valid()) return nullptr;
  return w;
}

std::unique_ptr<device_watch> open_device_watch() {
  return posix::open_device_watch_with(true, "");
}

}  // namespace skf::platform
