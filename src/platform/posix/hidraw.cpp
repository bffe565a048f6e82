// Real HID devices on Linux, through hidraw.
//
// Report IDs. The library always handles reports with byte 0 the report ID
// (0 for devices without report IDs), the way Windows hands them over.
// hidraw differs on input: for a device without report IDs, read() returns
// the report data alone, so a 0 is put in front here. write() and
// HIDIOCGFEATURE already take and return byte 0 as the report ID (0 for
// such devices). Whether a device uses report IDs comes from its report
// descriptor.
//
// Time-outs. Reads wait with poll() and honour the time-out. A write and the
// feature ioctl complete inside the kernel, which bounds them with its own
// USB transfer time-out (5 s for usbhid); they cannot be cut shorter here.
#include "platform/posix/hidraw.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/fd_util.h"

namespace skf::platform::posix {

bool parse_report_descriptor(const uint8_t* d, size_t n, report_layout* layout) {
  if (d == nullptr || n == 0 || layout == nullptr) return false;
  struct globals {
    uint32_t size = 0;
    uint32_t count = 0;
    uint32_t id = 0;
  };
  constexpr size_t max_depth = 16;
  constexpr uint64_t bit_cap = uint64_t{1} << 40;  // far above any valid report; no overflow
  globals g;
  std::array<globals, max_depth> stack{};
  size_t depth = 0;
  // Bits per report ID and kind (input, output, feature); 0 = not declared.
  std::array<std::array<uint64_t, 3>, 256> bits{};
  bool numbered = false;

  size_t i = 0;
  while (i < n) {
    const uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      if (n - i < 3) return false;
      const size_t len = d[i + 1];
      if (n - i - 3 < len) return false;
      i += 3 + len;
      continue;
    }
    size_t size = prefix & 3u;
    if (size == 3) size = 4;
    if (n - i - 1 < size) return false;
    uint32_t value = 0;
    for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    const unsigned type = (prefix >> 2) & 3u;
    const unsigned tag = prefix >> 4;
    i += 1 + size;

    if (type == 3) return false;  // reserved
    if (type == 1) {              // global items
      switch (tag) {
        case 7: g.size = value; break;
        case 9: g.count = value; break;
        case 8:
          if (value == 0 || value > 255) return false;
          g.id = value;
          numbered = true;
          break;
        case 10:
          if (depth == max_depth) return false;
          stack[depth++] = g;
          break;
        case 11:
          if (depth == 0) return false;
          g = stack[--depth];
          break;
        default: break;
      }
    } else if (type == 0) {  // main items
      int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 11 ? 2 : -1;
      if (kind >= 0) {
        uint64_t& b = bits[g.id][static_cast<size_t>(kind)];
        const uint64_t add = std::min(bit_cap, static_cast<uint64_t>(g.size) * g.count);
        b = std::min(bit_cap, b + add);  // both terms at most 2^40: no wrap
      }
    }
    // Local items (type 2) do not change report sizes.
  }

  int lengths[3] = {0, 0, 0};
  for (const auto& per_id : bits) {
    for (size_t kind = 0; kind < 3; ++kind) {
      if (per_id[kind] == 0) continue;
      const uint64_t bytes = (per_id[kind] + 7) / 8 + 1;
      if (bytes > 0xFFFF) return false;
      lengths[kind] = std::max(lengths[kind], static_cast<int>(bytes));
    }
  }
  layout->caps.input_report_length = lengths[0];
  layout->caps.output_report_length = lengths[1];
  layout->caps.feature_report_length = lengths[2];
  layout->numbered = numbered;
  return true;
}

bool parse_report_lengths(const uint8_t* descriptor, size_t length, hid_caps* caps) {
  report_layout layout;
  if (caps == nullptr || !parse_report_descriptor(descriptor, length, &layout)) return false;
  *caps = layout.caps;
  return true;
}

namespace {

constexpr char hidraw_scheme[] = "hidraw:";

// "hidraw" followed by decimal digits; *number receives them.
bool hidraw_node_name(const char* name, unsigned long* number) {
  if (std::strncmp(name, "hidraw", 6) != 0) return false;
  const char* digits = name + 6;
  size_t len = std::strlen(digits);
  if (len == 0 || len > 9) return false;
  for (size_t k = 0; k < len; ++k) {
    if (digits[k] < '0' || digits[k] > '9') return false;
  }
  *number = std::strtoul(digits, nullptr, 10);
  return true;
}

bool parse_hex(const std::string& s, size_t digits, uint32_t* out) {
  if (s.size() != digits) return false;
  uint32_t v = 0;
  for (char c : s) {
    int x = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (x < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(x);
  }
  *out = v;
  return true;
}

// HID_ID=<bus>:<vendor>:<product> of a uevent file, 4, 8 and 8 hex digits.
bool parse_hid_id(const std::string& uevent, uint32_t* vid, uint32_t* pid) {
  size_t pos = 0;
  while (pos < uevent.size()) {
    size_t end = uevent.find('\n', pos);
    if (end == std::string::npos) end = uevent.size();
    std::string line = uevent.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, 7, "HID_ID=") != 0) continue;
    std::string v = line.substr(7);
    uint32_t bus = 0;
    if (v.size() != 22 || v[4] != ':' || v[13] != ':') return false;
    if (!parse_hex(v.substr(0, 4), 4, &bus) || !parse_hex(v.substr(5, 8), 8, vid) ||
        !parse_hex(v.substr(14, 8), 8, pid)) {
      return false;
    }
    return *vid <= 0xFFFF && *pid <= 0xFFFF;
  }
  return false;
}

class hidraw_device final : public hid_device {
 public:
  hidraw_device(int fd, bool owns, bool numbered) : fd_(fd), owns_(owns), numbered_(numbered) {}
  ~hidraw_device() override {
    if (owns_) ::close(fd_);
  }

  bool flush_input() override {
    // Bounded, so that a device that reports without pause cannot hold us.
    uint8_t scratch[4096];
    for (int k = 0; k < 4096; ++k) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, 0);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (rc == 0) return true;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      ssize_t got = ::read(fd_, scratch, sizeof scratch);
      if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
      if (got == 0) return false;
    }
    return true;
  }

  io_result write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) override {
    if (report == nullptr || length == 0) return io_result::failed;
    deadline until(timeout_ms);
    for (;;) {
      ssize_t n = ::write(fd_, report, length);
      if (n >= 0) return static_cast<size_t>(n) == length ? io_result::ok : io_result::failed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return io_result::failed;
      int rc = wait_fd(fd_, POLLOUT, until);
      if (rc == 0) return io_result::timeout;
      if (rc < 0) return io_result::failed;
    }
  }

  io_result read_report(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override {
    if (buffer == nullptr || got == nullptr || capacity < (numbered_ ? 1u : 2u)) {
      return io_result::failed;
    }
    *got = 0;
    uint8_t* into = numbered_ ? buffer : buffer + 1;
    const size_t room = numbered_ ? capacity : capacity - 1;
    deadline until(timeout_ms);
    for (;;) {
      int rc = wait_fd(fd_, POLLIN, until);
      if (rc == 0) return io_result::timeout;
      if (rc < 0) return io_result::failed;
      ssize_t n = ::read(fd_, into, room);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return io_result::failed;
      }
      if (n == 0) return io_result::failed;  // end of file: the device went away
      if (!numbered_) buffer[0] = 0;
      *got = static_cast<size_t>(n) + (numbered_ ? 0 : 1);
      return io_result::ok;
    }
  }

  io_result get_feature(uint8_t* buffer, size_t capacity, size_t* got, uint32_t) override {
    // The ioctl encodes the length in 14 bits.
    if (buffer == nullptr || got == nullptr || capacity == 0 || capacity > 0x3FFF) {
      return io_result::failed;
    }
    *got = 0;
    int n;
    do {
      n = ::ioctl(fd_, HIDIOCGFEATURE(capacity), buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) > capacity) return io_result::failed;
    *got = static_cast<size_t>(n);
    return io_result::ok;
  }

 private:
  int fd_;
  bool owns_;
  bool numbered_;
};

}  // namespace

std::vector<std::string> hidraw_enumerate(const std::string& sysfs_root, const std::string& dev_root,
                                          size_t max_paths) {
  std::vector<std::string> paths;
  if (max_paths == 0) return paths;
  const std::string class_dir = sysfs_root + "/class/hidraw";
  DIR* dir = ::opendir(class_dir.c_str());
  if (dir == nullptr) return paths;
  std::vector<std::pair<unsigned long, std::string>> nodes;
  while (dirent* e = ::readdir(dir)) {
    unsigned long number = 0;
    if (hidraw_node_name(e->d_name, &number)) nodes.emplace_back(number, e->d_name);
  }
  ::closedir(dir);
  std::sort(nodes.begin(), nodes.end());

  for (const auto& node : nodes) {
    if (paths.size() == max_paths) break;
    std::string uevent;
    if (!read_small_file(class_dir + "/" + node.second + "/device/uevent", 8192, &uevent)) continue;
    uint32_t vid = 0, pid = 0;
    if (!parse_hid_id(uevent, &vid, &pid)) continue;
    char ids[32];
    std::snprintf(ids, sizeof ids, "#hid#vid_%04x&pid_%04x", vid, pid);
    paths.push_back(hidraw_scheme + dev_root + "/" + node.second + ids);
  }
  return paths;
}

bool hidraw_node_of(const std::string& path, std::string* node) {
  const size_t scheme = sizeof hidraw_scheme - 1;
  if (path.compare(0, scheme, hidraw_scheme) != 0) return false;
  size_t end = path.find('#', scheme);
  if (end == std::string::npos) return false;
  std::string n = path.substr(scheme, end - scheme);
  size_t slash = n.rfind('/');
  unsigned long number = 0;
  if (slash == std::string::npos || !hidraw_node_name(n.c_str() + slash + 1, &number)) return false;
  *node = n;
  return true;
}

bool hidraw_read_descriptor(int fd, std::vector<uint8_t>* descriptor) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
    return false;
  }
  hidraw_report_descriptor rd{};
  rd.size = static_cast<uint32_t>(size);
  if (::ioctl(fd, HIDIOCGRDESC, &rd) < 0) return false;
  descriptor->assign(rd.value, rd.value + size);
  return true;
}

namespace {

unique_fd open_node(const std::string& node) {
  unique_fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode))) fd.reset();
  return fd;
}

// The descriptor from the device, else from sysfs.
bool read_layout(int fd, const std::string& node, report_layout* layout) {
  std::vector<uint8_t> desc;
  if (hidraw_read_descriptor(fd, &desc)) {
    return parse_report_descriptor(desc.data(), desc.size(), layout);
  }
  std::string name = node.substr(node.rfind('/') + 1);
  std::string raw;
  if (!read_small_file("/sys/class/hidraw/" + name + "/device/report_descriptor",
                       HID_MAX_DESCRIPTOR_SIZE, &raw)) {
    return false;
  }
  return parse_report_descriptor(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), layout);
}

}  // namespace

int hidraw_query_caps(const std::string& path, hid_caps* caps) {
  *caps = hid_caps{};
  std::string node;
  if (!hidraw_node_of(path, &node)) return -1;
  unique_fd fd = open_node(node);
  if (!fd.valid()) return -1;
  report_layout layout;
  if (!read_layout(fd.get(), node, &layout)) return -2;
  *caps = layout.caps;
  return 0;
}

std::unique_ptr<hid_device> hidraw_open(const std::string& path) {
  std::string node;
  if (!hidraw_node_of(path, &node)) return nullptr;
  unique_fd fd = open_node(node);
  if (!fd.valid()) return nullptr;
  report_layout layout;
  // Without a readable descriptor the device is taken to have no report IDs.
  bool numbered = read_layout(fd.get(), node, &layout) && layout.numbered;
  auto dev = make_hidraw_device(fd.get(), true, numbered);
  fd.release();
  return dev;
}

std::unique_ptr<hid_device> make_hidraw_device(int fd, bool owns, bool numbered) {
  return std::make_unique<hidraw_device>(fd, owns, numbered);
}

}  // namespace skf::platform::posix
