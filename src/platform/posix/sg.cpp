// Real mass-storage tokens on Linux: their CD-ROM device found through
// sysfs, commands sent with the SG_IO ioctl (on the SCSI generic node, or
// on the CD-ROM block node when the sg driver is not there).
#include "platform/posix/sg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/fd_util.h"

namespace skf::platform::posix {

namespace {

constexpr char sg_scheme[] = "sg:";
constexpr int cdrom_type = 5;

// "<prefix>" followed by 1 to 9 decimal digits.
bool numbered_name(const char* name, const char* prefix, unsigned long* number) {
  // Digits must run to the end of the name, so "sg" and "sr0x" fail while "sr0" gives 0.
  size_t p = std::strlen(prefix);
  if (std::strncmp(name, prefix, p) != 0) return false;
  const char* digits = name + p;
  size_t len = std::strlen(digits);
  // Nine digits stop at 999999999, which fits even a 32-bit unsigned long, so strtoul cannot
  // overflow.
  if (len == 0 || len > 9) return false;
  for (size_t k = 0; k < len; ++k)
    if (digits[k] < '0' || digits[k] > '9') return false;
  *number = std::strtoul(digits, nullptr, 10);
  return true;
}

// The contents of a small sysfs file without surrounding blanks, so "5\n" reads as "5". A file
// that cannot be read gives the same empty string as a blank one.
std::string attribute(const std::string& path) {
  std::string v;
  if (!read_small_file(path, 256, &v)) return {};
  size_t b = v.find_first_not_of(" \t\n");
  size_t e = v.find_last_not_of(" \t\n");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

// Lower-cased, with anything that could break the path's layout as '_'.
std::string path_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    // Replacing '#' and '&' keeps a device string from adding a separator to the path: "Key#2 A"
    // becomes "key_2_a".
    out.push_back(ok ? c : '_');
  }
  return out.substr(0, 32);
}

bool four_hex(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The USB identifiers of the nearest directory above the SCSI device (inside
// the sysfs root) that has them.
std::string usb_ids(const std::string& sysfs_root, const std::string& scsi_device) {
  char root_real[PATH_MAX];
  // The device directory was already resolved by collect(), so the root must be resolved too; with
  // a symlinked root the prefix test below would never match.
  if (::realpath(sysfs_root.c_str(), root_real) == nullptr) return "vid_0000&pid_0000";
  std::string root = root_real;
  std::string dir = scsi_device;
  // Climbs one directory per turn and stops at the root. From <usb
  // device>/<interface>/host3/target3:0:0/3:0:0:0 it takes four steps up to reach the USB device's
  // own files.
  while (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
    std::string vid = attribute(dir + "/idVendor"), pid = attribute(dir + "/idProduct");
    // Both identifiers must be valid in the same directory; otherwise the climb goes on.
    if (four_hex(vid) && four_hex(pid)) return "vid_" + path_text(vid) + "&pid_" + path_text(pid);
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "vid_0000&pid_0000";
}

struct node_entry {
  int order;  // 0 sg, 1 sr
  unsigned long number;
  std::string name;
  std::string device;  // the SCSI device's real sysfs directory
};

// Adds the nodes of one sysfs class. A class directory that cannot be opened adds nothing, which
// is how enumeration falls back to sr nodes when there is no sg class.
void collect(const std::string& class_dir, const char* prefix, int order,
             std::vector<node_entry>& out) {
  DIR* d = ::opendir(class_dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    unsigned long number = 0;
    if (!numbered_name(e->d_name, prefix, &number)) continue;
    char real[PATH_MAX];
    std::string link = class_dir + "/" + e->d_name + "/device";
    // The resolved link is the same text for the sg and sr nodes of one device, and sg_enumerate()
    // recognises duplicates by comparing it.
    if (::realpath(link.c_str(), real) == nullptr) continue;
    out.push_back({order, number, e->d_name, real});
  }
  ::closedir(d);
}

class sg_device final : public scsi_device {
 public:
  sg_device(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~sg_device() override {
    // A borrowed descriptor, as passed by scsi_adopt(), stays open for its owner.
    if (owns_) ::close(fd_);
  }
  io_result execute(const scsi_request& request, scsi_outcome* outcome) override {
    if (outcome == nullptr) return io_result::failed;
    *outcome = scsi_outcome{};
    uint8_t sense[scsi_outcome::sense_room] = {};
    sg_io_hdr_t hdr;
    if (!build_sg_io(request, sense, &hdr)) return io_result::failed;
    // SG_IO returns when the command has completed, timed out (the kernel
    // then aborts it) or failed: nothing stays outstanding.
    int rc;
    do {
      rc = ::ioctl(fd_, SG_IO, &hdr);
    } while (rc < 0 && errno == EINTR);
    // This covers only a failed ioctl. A command that the device itself rejected still returns 0
    // here, and its status and sense data are read from the header.
    if (rc < 0) return io_result::failed;
    return sg_io_outcome(hdr, sense, outcome);
  }

 private:
  int fd_;
  bool owns_;
};

}  // namespace

std::vector<std::string> sg_enumerate(const std::string& sysfs_root, const std::string& dev_root,
                                      size_t max_paths) {
  std::vector<std::string> paths;
  if (max_paths == 0) return paths;
  std::vector<node_entry> nodes;
  collect(sysfs_root + "/class/scsi_generic", "sg", 0, nodes);
  collect(sysfs_root + "/class/block", "sr", 1, nodes);
  // Sorting sg before sr makes the generic node win for a device that has both. Numbers are
  // compared as values, so sg2 comes before sg10.
  std::sort(nodes.begin(), nodes.end(), [](const node_entry& a, const node_entry& b) {
    return a.order != b.order ? a.order < b.order : a.number < b.number;
  });
  std::vector<std::string> taken;  // SCSI devices already listed by their sg node
  for (const node_entry& n : nodes) {
    if (paths.size() == max_paths) break;
    if (std::find(taken.begin(), taken.end(), n.device) != taken.end()) continue;
    std::string type = attribute(n.device + "/type");
    // An unreadable type is an empty string and is skipped as well.
    if (type != std::to_string(cdrom_type)) continue;
    taken.push_back(n.device);
    std::string vendor = path_text(attribute(n.device + "/vendor"));
    std::string model = path_text(attribute(n.device + "/model"));
    std::string rev = path_text(attribute(n.device + "/rev"));
    // sg_node_of() reads back the part between the scheme and the first '#'; the rest only
    // describes the device.
    paths.push_back(sg_scheme + dev_root + "/" + n.name + "#usbstor#cdrom&ven_" + vendor + "&prod_" +
                    model + "&rev_" + rev + "#" + usb_ids(sysfs_root, n.device));
  }
  return paths;
}

// For "sg:/dev/sg3#usbstor...", the scheme is 3 characters and the first '#' is at 11, giving
// "/dev/sg3" and the base name "sg3". On failure *node is left unchanged.
bool sg_node_of(const std::string& path, std::string* node) {
  const size_t scheme = sizeof sg_scheme - 1;
  if (path.compare(0, scheme, sg_scheme) != 0) return false;
  size_t end = path.find('#', scheme);
  if (end == std::string::npos) return false;
  std::string n = path.substr(scheme, end - scheme);
  size_t slash = n.rfind('/');
  unsigned long number = 0;
  if (slash == std::string::npos) return false;
  const char* base = n.c_str() + slash + 1;
  if (!numbered_name(base, "sg", &number) && !numbered_name(base, "sr", &number)) return false;
  *node = n;
  return true;
}

// The header points at the request's CDB and data and at `sense` without copying them, so all
// three must stay alive until the ioctl returns.
bool build_sg_io(const scsi_request& request, uint8_t* sense, sg_io_hdr_t* hdr) {
  if (hdr == nullptr || sense == nullptr) return false;
  if (request.cdb_length < 6 || request.cdb_length > scsi_request::max_cdb) return false;
  // dxfer_len is an unsigned int; a larger length would be silently cut by the cast below.
  if (request.data_length > UINT_MAX) return false;
  if (request.direction != scsi_direction::none && request.data_length > 0 && request.data == nullptr)
    return false;
  // Fields not set below must be zero; a zero iovec_count, for one, makes dxferp a plain buffer.
  std::memset(hdr, 0, sizeof *hdr);
  hdr->interface_id = 'S';
  hdr->cmd_len = static_cast<unsigned char>(request.cdb_length);
  hdr->cmdp = const_cast<unsigned char*>(request.cdb);
  hdr->mx_sb_len = static_cast<unsigned char>(scsi_outcome::sense_room);
  hdr->sbp = sense;
  switch (request.direction) {
    case scsi_direction::none:
      hdr->dxfer_direction = SG_DXFER_NONE;
      break;
    case scsi_direction::to_device:
      // An empty transfer is sent as no transfer, which is why a null data pointer is accepted
      // with length 0.
      hdr->dxfer_direction = request.data_length > 0 ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
      break;
    case scsi_direction::from_device:
      hdr->dxfer_direction = request.data_length > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
      break;
  }
  if (hdr->dxfer_direction != SG_DXFER_NONE) {
    hdr->dxferp = request.data;
    hdr->dxfer_len = static_cast<unsigned int>(request.data_length);
  }
  // The header's time-out is in milliseconds and unsigned; 0 would mean
  // the driver's default.
  hdr->timeout = request.timeout_ms == 0 ? 1 : request.timeout_ms;
  return true;
}

io_result sg_io_outcome(const sg_io_hdr_t& hdr, const uint8_t* sense, scsi_outcome* outcome) {
  constexpr unsigned host_time_out = 0x03;     // DID_TIME_OUT
  constexpr unsigned driver_time_out = 0x06;   // DRIVER_TIMEOUT
  constexpr unsigned driver_sense = 0x08;      // DRIVER_SENSE: only says sense data are there
  *outcome = scsi_outcome{};
  // Time-outs are tested first because the next check would report them as plain failures. The
  // mask drops the high bits of the driver status, so 0x16 also counts as a time-out.
  if (hdr.host_status == host_time_out || (hdr.driver_status & 0x0F) == driver_time_out)
    return io_result::timeout;
  // A driver status of 0x08 alone passes, so a command that ended with sense data is still ok;
  // callers must look at outcome->status.
  if (hdr.host_status != 0 || (hdr.driver_status & ~driver_sense) != 0) return io_result::failed;
  outcome->status = hdr.status;
  size_t wanted = hdr.dxfer_len;
  size_t residue = hdr.resid > 0 ? static_cast<size_t>(hdr.resid) : 0;
  // With 36 bytes wanted and a residue of 4, 32 were moved. A residue above the request gives 0
  // instead of wrapping around.
  outcome->moved = residue < wanted ? wanted - residue : 0;
  size_t sense_length = std::min<size_t>(hdr.sb_len_wr, scsi_outcome::sense_room);
  if (sense != nullptr && sense_length > 0) std::memcpy(outcome->sense, sense, sense_length);
  outcome->sense_length = sense != nullptr ? sense_length : 0;
  return io_result::ok;
}

std::unique_ptr<scsi_device> sg_open(const std::string& path) {
  std::string node;
  if (!sg_node_of(path, &node)) return nullptr;
  // O_NONBLOCK lets a CD-ROM node open even when no medium is present.
  unique_fd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
    return nullptr;
  auto dev = make_sg_device(fd.get(), true);
  // Released only once the device exists, so the descriptor still has an owner if the allocation
  // throws.
  fd.release();
  return dev;
}

std::unique_ptr<scsi_device> make_sg_device(int fd, bool owns) {
  return std::make_unique<sg_device>(fd, owns);
}

}  // namespace skf::platform::posix
