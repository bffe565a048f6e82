// SCSI pass-through on Linux: the sysfs enumeration of CD-ROM devices over
// fixture trees, the SG_IO header built for a request and read back
// without a device, the virtual bus's SCSI messages, and the device
// manager giving a mass-storage token of the bus its SCSI transport even
// under a bus directory whose name contains "hid".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "device/device_manager.h"
#include "device/device_winscsi.h"
#include "platform/platform.h"
#include "platform/posix/sg.h"
#include "platform/posix/vbus.h"
#include "support/temp_dir.h"
#include "support/temp_tree.h"

namespace skf::platform {
namespace {

using bytes = std::vector<uint8_t>;
using skf::test::make_dirs;
using skf::test::temp_dir;
using skf::test::write_file;

// A SCSI device directory with its inquiry strings and type.
void scsi_device(const std::string& dir, const std::string& type, const std::string& vendor,
                 const std::string& model, const std::string& rev) {
  write_file(dir + "/type", type + "\n");
  write_file(dir + "/vendor", vendor + "\n");
  write_file(dir + "/model", model + "\n");
  write_file(dir + "/rev", rev + "\n");
}

void class_link(const std::string& sysfs, const std::string& cls, const std::string& node,
                const std::string& target) {
  make_dirs(sysfs + "/class/" + cls + "/" + node);
  ASSERT_EQ(::symlink(target.c_str(), (sysfs + "/class/" + cls + "/" + node + "/device").c_str()), 0);
}

TEST(SgEnumerate, ListsCdromDevicesWithTheirStringsAndUsbIds) {
  temp_dir sys;
  const std::string s = sys.str();
  const std::string usb = s + "/devices/pci0/usb1/1-2";
  write_file(usb + "/idVendor", "1209\n");
  write_file(usb + "/idProduct", "00A1\n");
  const std::string token = usb + "/1-2:1.0/host6/target6:0:0/6:0:0:0";
  scsi_device(token, "5", "TQVR    ", "VToken Disk     ", "1.00");
  const std::string disk = usb + "/1-2:1.0/host6/target6:0:0/6:0:0:1";
  scsi_device(disk, "0", "TQVR", "Flash", "1.00");
  const std::string lone = s + "/devices/platform/ata1/host0/target0:0:0/0:0:0:0";
  scsi_device(lone, "5", "Optiarc", "DVD RW#AD-7280S", "1.01");

  class_link(s, "scsi_generic", "sg3", token);
  class_link(s, "scsi_generic", "sg1", disk);   // a disk: not a CD-ROM
  class_link(s, "block", "sr0", token);         // the same device as sg3
  class_link(s, "block", "sr1", lone);          // no sg node: its CD-ROM node
  class_link(s, "block", "sda", disk);          // not an sr node
  class_link(s, "scsi_generic", "sgx", token);  // not a node name

  const std::vector<std::string> want = {
      "sg:/devroot/sg3#usbstor#cdrom&ven_tqvr&prod_vtoken_disk&rev_1.00#vid_1209&pid_00a1",
      "sg:/devroot/sr1#usbstor#cdrom&ven_optiarc&prod_dvd_rw_ad-7280s&rev_1.01#vid_0000&pid_0000",
  };
  EXPECT_EQ(posix::sg_enumerate(s, "/devroot", 32), want);
  EXPECT_EQ(posix::sg_enumerate(s, "/devroot", 1), std::vector<std::string>{want[0]});
  EXPECT_TRUE(posix::sg_enumerate(s, "/devroot", 0).empty());
  EXPECT_TRUE(posix::sg_enumerate(s + "/absent", "/devroot", 32).empty());
  // Every path survives the enumerator's lowering unchanged.
  for (const auto& p : want) {
    std::string lowered = p;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowered, p);
  }
}

TEST(SgEnumerate, NodesOfPaths) {
  const struct {
    const char* path;
    const char* node;  // null: not a path of this backend
  } rows[] = {
      {"sg:/dev/sg3#usbstor#cdrom&ven_tqvr", "/dev/sg3"},
      {"sg:/dev/sr0#usbstor", "/dev/sr0"},
      {"sg:/dev/sda#usbstor", nullptr},
      {"sg:/dev/sg#usbstor", nullptr},
      {"sg:/dev/sg3", nullptr},
      {"hidraw:/dev/hidraw0#hid", nullptr},
  };
  for (const auto& row : rows) {
    std::string node;
    EXPECT_EQ(posix::sg_node_of(row.path, &node), row.node != nullptr) << row.path;
    if (row.node) {
      EXPECT_EQ(node, row.node);
    }
  }
  EXPECT_EQ(scsi_open("sg:/nonexistent/sg9#usbstor"), nullptr);
  EXPECT_EQ(scsi_open("elsewhere"), nullptr);
}

TEST(SgIo, RequestHeaderForEachDirection) {
  uint8_t data[1024] = {};
  uint8_t sense[32];
  const struct {
    scsi_direction dir;
    size_t length;
    int want;
  } rows[] = {{scsi_direction::to_device, 1024, SG_DXFER_TO_DEV},
              {scsi_direction::from_device, 128, SG_DXFER_FROM_DEV},
              {scsi_direction::none, 0, SG_DXFER_NONE},
              {scsi_direction::to_device, 0, SG_DXFER_NONE}};
  for (const auto& row : rows) {
    scsi_request r;
    r.cdb[0] = 0xFE;
    r.cdb[1] = 0x01;
    r.cdb_length = 12;
    r.direction = row.dir;
    r.data = data;
    r.data_length = row.length;
    r.timeout_ms = 120000;
    sg_io_hdr_t h;
    ASSERT_TRUE(posix::build_sg_io(r, sense, &h));
    EXPECT_EQ(h.interface_id, 'S');
    EXPECT_EQ(h.dxfer_direction, row.want);
    EXPECT_EQ(h.cmd_len, 12);
    EXPECT_EQ(h.cmdp, r.cdb);
    EXPECT_EQ(h.cmdp[0], 0xFE);
    EXPECT_EQ(h.mx_sb_len, 32);
    EXPECT_EQ(h.sbp, sense);
    EXPECT_EQ(h.timeout, 120000u);
    EXPECT_EQ(h.dxfer_len, row.want == SG_DXFER_NONE ? 0u : row.length);
    EXPECT_EQ(h.dxferp, row.want == SG_DXFER_NONE ? nullptr : static_cast<void*>(data));
  }
  scsi_request bad;
  bad.cdb_length = 17;
  sg_io_hdr_t h;
  EXPECT_FALSE(posix::build_sg_io(bad, sense, &h));
  bad.cdb_length = 12;
  bad.direction = scsi_direction::from_device;
  bad.data_length = 4;  // and no buffer
  EXPECT_FALSE(posix::build_sg_io(bad, sense, &h));
}

TEST(SgIo, OutcomeOfACompletedRequest) {
  uint8_t sense[32] = {0x70, 0x00, 0x05};
  sg_io_hdr_t h{};
  h.dxfer_len = 1024;
  h.resid = 24;
  scsi_outcome out;
  EXPECT_EQ(posix::sg_io_outcome(h, sense, &out), io_result::ok);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.moved, 1000u);
  EXPECT_EQ(out.sense_length, 0u);

  // CHECK CONDITION with sense data: the request completed, its status says no.
  h = sg_io_hdr_t{};
  h.status = 0x02;
  h.driver_status = 0x08;
  h.sb_len_wr = 18;
  EXPECT_EQ(posix::sg_io_outcome(h, sense, &out), io_result::ok);
  EXPECT_EQ(out.status, 0x02);
  EXPECT_EQ(out.sense_length, 18u);
  EXPECT_EQ(out.sense[2], 0x05);

  h = sg_io_hdr_t{};
  h.host_status = 0x03;  // timed out
  EXPECT_EQ(posix::sg_io_outcome(h, sense, &out), io_result::timeout);
  h.host_status = 0x01;  // no connect: the device went away
  EXPECT_EQ(posix::sg_io_outcome(h, sense, &out), io_result::failed);
  h = sg_io_hdr_t{};
  h.dxfer_len = 16;
  h.resid = 40;  // a residue beyond the request moves nothing
  EXPECT_EQ(posix::sg_io_outcome(h, sense, &out), io_result::ok);
  EXPECT_EQ(out.moved, 0u);
}

TEST(VbusScsi, NamesPathsAndMessages) {
  EXPECT_TRUE(posix::vbus_scsi_socket_name_valid("usbstor#cdrom&ven_tqvr&prod_vtoken#VT0001.sock"));
  for (const char* bad : {"usbstor#cdrom&ven_TQVR&prod_vtoken#VT1.sock", "usbstor#cdrom&ven_&prod_v#S.sock",
                          "usbstor#cdrom&ven_tqvr&prod_vtoken#.sock", "usbstor#cdrom&ven_tqvr&prod_vtoken#a b.sock",
                          "hid#vid_1209&pid_0001#S.sock", "usbstor#cdrom&ven_tqvr&prod_vtoken#S.soc"})
    EXPECT_FALSE(posix::vbus_scsi_socket_name_valid(bad)) << bad;

  for (const char* text : {"/tmp/Bus/usbstor#cdrom&ven_tqvr&prod_vtoken#VT0001.sock", "/a%b/%Z", ""}) {
    std::string proof = case_proof(text), back;
    for (char c : proof) EXPECT_FALSE(c >= 'A' && c <= 'Z') << proof;
    ASSERT_TRUE(case_restore(proof, &back));
    EXPECT_EQ(back, text);
  }
  std::string out;
  EXPECT_FALSE(case_restore("%", &out));
  EXPECT_FALSE(case_restore("%1", &out));
  EXPECT_FALSE(case_restore("A", &out));

  uint8_t data[4] = {1, 2, 3, 4};
  scsi_request r;
  r.cdb[0] = 0xFB;
  r.cdb[1] = 7;
  r.cdb_length = 12;
  r.direction = scsi_direction::to_device;
  r.data = data;
  r.data_length = 4;
  bytes m = vbus_scsi_message(r);
  bytes want = {1, 12, 0xFB, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(m, want);

  // Status answers of a 4-byte read.
  r.direction = scsi_direction::from_device;
  const struct {
    bytes payload;
    bool ok;
  } rows[] = {
      {{0, 4, 0, 0, 0, 0, 9, 8, 7, 6}, true},
      {{2, 0, 0, 0, 0, 2, 0x70, 0}, true},        // check condition with sense
      {{0, 5, 0, 0, 0, 0, 1, 2, 3, 4, 5}, false}, // more than asked for
      {{0, 4, 0, 0, 0, 0, 1, 2, 3}, false},       // count and data disagree
      {{0, 0, 0, 0, 0, 40}, false},               // sense beyond the message
      {{0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    scsi_outcome o;
    EXPECT_EQ(vbus_scsi_parse_status(row.payload.data(), row.payload.size(), r, &o), row.ok);
  }
}

// A socket on the bus that listens and closes every connection it gets (a
// capability query then fails at once instead of waiting for an answer).
class listening_socket {
 public:
  explicit listening_socket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) ::close(c);
        }
      }
    });
  }
  ~listening_socket() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(VbusScsi, TheEnumeratorsKindDecidesTheTransport) {
  temp_dir root;
  // A bus under a directory named like a HID path, with capitals in it.
  const std::string bus = root.str() + "/MyHidBus";
  make_dirs(bus);
  ::chmod(bus.c_str(), 0700);
  ::setenv("SKF_VBUS", bus.c_str(), 1);
  listening_socket scsi(bus + "/usbstor#cdrom&ven_tqvr&prod_vtoken#VTCaps01.sock");
  listening_socket hid(bus + "/hid#vid_1209&pid_0001#VT0002.sock");
  ASSERT_TRUE(scsi.ok() && hid.ok());

  // The family text in the path's lowered form finds the token; the path is
  // stored in small letters and still names the socket.
  windevice_discover scsi_enum;
  std::vector<std::string> paths;
  ASSERT_EQ(scsi_enum.enumerate("tqvr", paths, 32), 1);
  EXPECT_EQ(paths[0], case_proof("vbus:" + bus + "/usbstor#cdrom&ven_tqvr&prod_vtoken#VTCaps01.sock"));
  EXPECT_NE(scsi_open(paths[0]), nullptr);
  EXPECT_EQ(scsi_enum.enumerate("other", paths, 32), 0);

  device_manager m;
  ASSERT_EQ(m.refresh("tqvr,vid_1209&pid_0001,vid_1209&pid_0001"), 2);
  ASSERT_EQ(m.device_count(), 2u);
  int scsi_devices = 0, hid_devices = 0;
  for (size_t i = 0; i < m.device_count(); ++i) {
    device_base* d = m.device_at(i);
    ASSERT_NE(d, nullptr);
    if (dynamic_cast<device_winscsi*>(d) != nullptr) {
      ++scsi_devices;
      EXPECT_EQ(d->path(), paths[0]);
      EXPECT_EQ(d->is_hid(), 0);
    } else {
      ++hid_devices;
      EXPECT_EQ(d->is_hid(), 1);
    }
  }
  EXPECT_EQ(scsi_devices, 1);
  EXPECT_EQ(hid_devices, 1);
  ::unsetenv("SKF_VBUS");
}

}  // namespace
}  // namespace skf::platform
