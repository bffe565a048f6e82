// Real HID devices through hidraw: enumeration over a sysfs tree, report
// descriptor parsing, and the report-ID handling of reads and writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/hidraw.h"
#include "support/temp_dir.h"
#include "support/temp_tree.h"

namespace skf::platform {
namespace {

using bytes = std::vector<uint8_t>;

using skf::test::temp_dir;
using skf::test::write_file;

// A device in the fake tree is just this one uevent file, holding KEY=value lines as the kernel
// writes them.
void add_hidraw(const std::string& sysfs, const std::string& node, const std::string& uevent) {
  write_file(sysfs + "/class/hidraw/" + node + "/device/uevent", uevent);
}

// Covers which entries are listed, how they are ordered and how the ids are written. A bad entry
// is skipped without ending the listing: the good hidraw9 and hidraw10 still appear among the
// broken ones.
TEST(HidrawEnumerate, ListsSysfsDevicesWithTheirIds) {
  temp_dir sys;
  const std::string s = sys.str();
  add_hidraw(s, "hidraw0",
             "DRIVER=hid-generic\nHID_ID=0003:0000046D:0000C52B\nHID_NAME=Some Receiver\n"
             "HID_PHYS=usb-0000:00:14.0-1/input2\nHID_UNIQ=\nMODALIAS=hid:b0003g0001v0000046Dp0000C52B\n");
  // The path keeps the low 16 bits as four hex digits, so 00001209 becomes vid_1209 and 00000001
  // becomes pid_0001.
  add_hidraw(s, "hidraw10", "HID_ID=0003:00001209:00000001\nHID_NAME=Token\nHID_UNIQ=1234\n");
  add_hidraw(s, "hidraw2", "HID_NAME=no id line\n");
  add_hidraw(s, "hidraw3", "HID_ID=0003:00012345:00000001\n");  // not a 16-bit vendor id
  add_hidraw(s, "hidraw4", "HID_ID=0003:0000zz09:00000001\n");
  // The bus number 0005 differs from the others and is listed all the same, so enumeration does
  // not filter by bus. Upper-case ABCD comes out as abcd.
  add_hidraw(s, "hidraw9", "HID_ID=0005:0000ABCD:00001234\n");
  add_hidraw(s, "hidrawx", "HID_ID=0003:00001209:00000001\n");  // not a hidraw node name
  write_file(s + "/class/hidraw/hidraw7/other", "");          // no uevent

  // The test never creates this directory: the nodes are named from sysfs and need not exist to be
  // listed.
  const std::string dev = "/devroot";
  // Sorted by number, not as text, which would put hidraw10 before hidraw9.
  std::vector<std::string> want = {
      "hidraw:/devroot/hidraw0#hid#vid_046d&pid_c52b",
      "hidraw:/devroot/hidraw9#hid#vid_abcd&pid_1234",
      "hidraw:/devroot/hidraw10#hid#vid_1209&pid_0001",
  };
  EXPECT_EQ(posix::hidraw_enumerate(s, dev, 32), want);
  // The limit applies to the sorted list, so 2 keeps hidraw0 and hidraw9 whatever order the
  // directory was read in.
  EXPECT_EQ(posix::hidraw_enumerate(s, dev, 2), std::vector<std::string>(want.begin(), want.begin() + 2));
  EXPECT_TRUE(posix::hidraw_enumerate(s, dev, 0).empty());
  // A missing sysfs tree means no devices, not an error.
  EXPECT_TRUE(posix::hidraw_enumerate(s + "/absent", dev, 32).empty());

  // Every listed path leads back to its node.
  std::string node;
  ASSERT_TRUE(posix::hidraw_node_of(want[2], &node));
  EXPECT_EQ(node, "/devroot/hidraw10");
}

// A path needs the hidraw: prefix, a directory, a node name of "hidraw" plus digits alone, and a #
// after it. Each rejected row breaks one of these, so other device kinds and arbitrary files are
// not taken for a hidraw node.
TEST(HidrawEnumerate, NodeOfPathTable) {
  struct row {
    const char* path;
    const char* node;  // null: not a hidraw path
  } rows[] = {
      {"hidraw:/dev/hidraw3#hid#vid_1209&pid_0001", "/dev/hidraw3"},
      {"hidraw:/dev/hidraw3", nullptr},
      {"hidraw:/dev/sda#hid#vid_1209&pid_0001", nullptr},
      {"hidraw:/dev/hidraw#hid#vid_1209&pid_0001", nullptr},
      {"hidraw:/dev/hidraw3x#hid", nullptr},
      {"hidraw:hidraw3#hid", nullptr},
      {"vbus:/tmp/x/hid#vid_1209&pid_0001#a.sock", nullptr},
  };
  for (const row& r : rows) {
    std::string node;
    bool ok = posix::hidraw_node_of(r.path, &node);
    EXPECT_EQ(ok, r.node != nullptr) << r.path;
    // Guards the comparison: a null expected node must not reach it when a path is wrongly
    // accepted.
    if (ok && r.node) {
      EXPECT_EQ(node, r.node);
    }
  }
}

TEST(HidrawCaps, PathsThatAreNotHidrawDevicesCannotBeOpened) {
  temp_dir d;
  write_file(d.str() + "/hidraw0", "not a device");
  hid_caps caps;
  // A stale value, to show that a failed query clears the lengths rather than leaving old ones in
  // place.
  caps.output_report_length = 7;
  // Three ways to fail: an ordinary file with a valid node name, a node that is missing, and a
  // real character device whose name is not a hidraw one.
  EXPECT_EQ(hid_query_caps("hidraw:" + d.str() + "/hidraw0#hid#vid_1209&pid_0001", &caps), -1);
  EXPECT_EQ(caps.output_report_length, 0);
  EXPECT_EQ(hid_query_caps("hidraw:" + d.str() + "/hidraw1#hid#vid_1209&pid_0001", &caps), -1);
  EXPECT_EQ(hid_query_caps("hidraw:/dev/null#hid#vid_1209&pid_0001", &caps), -1);
  EXPECT_EQ(hid_open("hidraw:" + d.str() + "/hidraw0#hid#vid_1209&pid_0001"), nullptr);
}

// Descriptor building blocks.
const bytes vendor_head = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};  // usage page, usage, collection
const bytes end_collection = {0xC0};
// Sets its own size and count, so fields can be joined in any order. The count goes low byte
// first: 1092 is 0x0444, sent as 44 04. The size has one byte, so bits must stay below 256.
bytes field(uint8_t main_item, uint32_t bits, uint32_t count) {
  // Usage, logical range 0..255, Report Size, Report Count (2 bytes), main item.
  return {0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, static_cast<uint8_t>(bits), 0x96,
          static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), main_item, 0x02};
}
// The low two bits of an item's first byte give its data length; 1 in each of these matches the
// single 0x02 byte that field() puts behind it.
constexpr uint8_t input = 0x81, output = 0x91, feature = 0xB1;
bytes report_id(uint8_t id) { return {0x85, id}; }

// Joins the parts with no separators, so a part may also be a deliberately broken fragment.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lengths are in bytes plus one for the report ID, even when the device uses none: 64 fields of 8
// bits give 65. A kind without fields gives 0, not 1.
TEST(HidReportDescriptor, LengthTable) {
  struct row {
    const char* what;
    // Bits are added before rounding: 3 + 6 = 9 bits take 2 bytes, length 3; 2 x 8 + 4 = 20 bits
    // take 3 bytes, length 4. With Push and Pop, the first input is 32 x 16 bits, or 64 bytes, and
    // the one after Pop is 16 x 8 bits, or 16 bytes.
    bytes desc;
    int in, out, feat;
    // True only for the row with report ID items; reads later depend on it to know whether the ID
    // byte is already in the data.
    bool numbered;
  } rows[] = {
      {"64-byte input and output",
       cat({vendor_head, field(input, 8, 64), field(output, 8, 64), end_collection}), 65, 65, 0, false},
      {"with a 64-byte feature report",
       cat({vendor_head, field(input, 8, 64), field(output, 8, 64), field(feature, 8, 64), end_collection}),
       65, 65, 65, false},
      {"1092-byte reports",
       cat({vendor_head, field(input, 8, 1092), field(output, 8, 1092), end_collection}), 1093, 1093, 0,
       false},
      {"report IDs: the largest report of each kind counts",
       cat({vendor_head, report_id(1), field(input, 8, 8), report_id(2), field(input, 8, 32),
            field(output, 8, 4), report_id(3), field(output, 8, 16), field(feature, 8, 2), end_collection}),
       33, 17, 3, true},
      {"fields of one report add up; bits round up to bytes",
       cat({vendor_head, field(input, 1, 3), field(input, 1, 6), field(output, 8, 2), field(output, 4, 1),
            end_collection}),
       3, 4, 0, false},
      {"Push and Pop restore size and count",
       cat({vendor_head, {0x75, 0x08, 0x95, 0x10}, {0xA4}, {0x75, 0x10, 0x95, 0x20}, {0x81, 0x02}, {0xB4},
            {0x81, 0x02}, end_collection}),
       1 + 64 + 16, 0, 0, false},
      {"long items are skipped",
       cat({vendor_head, {0xFE, 0x03, 0x42, 0x81, 0x95, 0x75}, field(input, 8, 8), end_collection}), 9, 0, 0,
       false},
      {"four-byte item data",
       cat({vendor_head, {0x77, 0x08, 0x00, 0x00, 0x00}, {0x97, 0x05, 0x00, 0x00, 0x00}, {0x91, 0x02},
            end_collection}),
       0, 6, 0, false},
      {"no reports at all", cat({vendor_head, end_collection}), 0, 0, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    posix::report_layout layout;
    ASSERT_TRUE(posix::parse_report_descriptor(r.desc.data(), r.desc.size(), &layout));
    EXPECT_EQ(layout.caps.input_report_length, r.in);
    EXPECT_EQ(layout.caps.output_report_length, r.out);
    EXPECT_EQ(layout.caps.feature_report_length, r.feat);
    EXPECT_EQ(layout.numbered, r.numbered);
    hid_caps caps;
    // The second entry point must agree on the lengths; it does not report whether the reports are
    // numbered.
    ASSERT_TRUE(posix::parse_report_lengths(r.desc.data(), r.desc.size(), &caps));
    EXPECT_EQ(caps.output_report_length, r.out);
  }
}

// Each row must be refused as a whole. In the 65535-byte row the data alone would fit 16 bits, but
// the added report ID byte makes 65536.
TEST(HidReportDescriptor, MalformedDescriptorsAreRejected) {
  struct row {
    const char* what;
    bytes desc;
  } rows[] = {
      {"empty", {}},
      {"item data cut off", cat({vendor_head, {0x75, 0x08, 0x96, 0x40}})},
      {"four-byte item cut off", cat({vendor_head, {0x97, 0x05, 0x00}})},
      {"long item header cut off", cat({vendor_head, {0xFE, 0x03}})},
      {"long item data cut off", cat({vendor_head, {0xFE, 0x05, 0x01, 0x00, 0x00}})},
      {"report ID 0", cat({vendor_head, report_id(0), field(input, 8, 8), end_collection})},
      {"report ID of two bytes above 255",
       cat({vendor_head, {0x86, 0x00, 0x01}, field(input, 8, 8), end_collection})},
      {"Pop without Push", cat({vendor_head, {0xB4}, field(input, 8, 8), end_collection})},
      {"reserved item type", cat({vendor_head, {0x0D, 0x00}, end_collection})},
      {"report longer than 65535 bytes", cat({vendor_head, field(input, 8, 65535), end_collection})},
      {"size times count overflows 32 bits",
       cat({vendor_head, {0x77, 0xFF, 0xFF, 0xFF, 0xFF}, {0x97, 0xFF, 0xFF, 0xFF, 0xFF}, {0x81, 0x02}})},
      // (2^32 - 1)(2^32 - 255) = 2^64 - 2^40 + 255: a sum that wrapped
      // would come out as 255 bits, a plausible 33-byte report.
      {"a sum of huge fields that would wrap",
       cat({vendor_head, {0x77, 0xFF, 0xFF, 0xFF, 0xFF}, {0x97, 0x01, 0xFF, 0xFF, 0xFF}, {0x81, 0x02},
            {0x81, 0x02}})},
  };
  for (const row& r : rows) {
    // An exactly sized heap copy, so that a read past the end is caught by
    // the address sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[r.desc.size()]);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!r.desc.empty()) std::memcpy(copy.get(), r.desc.data(), r.desc.size());
    posix::report_layout layout;
    EXPECT_FALSE(posix::parse_report_descriptor(copy.get(), r.desc.size(), &layout)) << r.what;
  }
  hid_caps caps;
  // A null descriptor is refused even with a length given, and a null result pointer even with a
  // descriptor that would otherwise parse.
  EXPECT_FALSE(posix::parse_report_lengths(nullptr, 10, &caps));
  EXPECT_FALSE(posix::parse_report_descriptor(vendor_head.data(), vendor_head.size(), nullptr));
}

// Cutting a good descriptor anywhere inside an item must fail; cutting it
// between items must parse. Each prefix is an exact heap copy.
TEST(HidReportDescriptor, EveryTruncationInsideAnItemIsRejected) {
  // The items carry zero, one, two and four data bytes, and there is one long item, so cuts fall
  // inside each form of header and data.
  std::vector<bytes> items = {{0x06, 0x00, 0xFF}, {0x09, 0x01}, {0xA1, 0x01}, {0x85, 0x01},
                              {0x75, 0x08},       {0x96, 0x40, 0x00}, {0x81, 0x02}, {0xFE, 0x02, 0x10, 0xAA, 0xBB},
                              {0x97, 0x40, 0x00, 0x00, 0x00}, {0x91, 0x02}, {0xC0}};
  bytes whole;
  // Offset 0 is recorded but not tried, as the loop starts at length 1; an empty descriptor is
  // refused, as the table of malformed ones shows.
  std::vector<size_t> boundaries = {0};
  for (const bytes& it : items) {
    whole.insert(whole.end(), it.begin(), it.end());
    boundaries.push_back(whole.size());
  }
  for (size_t len = 1; len <= whole.size(); ++len) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
    std::memcpy(copy.get(), whole.data(), len);
    posix::report_layout layout;
    // A cut between items leaves the collection open and still has to parse, so the parser must
    // not insist on a closing item.
    bool at_boundary = std::find(boundaries.begin(), boundaries.end(), len) != boundaries.end();
    EXPECT_EQ(posix::parse_report_descriptor(copy.get(), len, &layout), at_boundary) << "length " << len;
  }
}

// hidraw's read and write semantics (one report per call) over a packet
// socket, with the test at the device's end.
class HidrawDevice : public ::testing::Test {
 protected:
  // SOCK_SEQPACKET keeps message boundaries, so one send is one report, as with hidraw. A stream
  // socket could merge several reports into one read.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_), 0); }
  // Only the test's end is closed here; the other was handed to the device in open().
  void TearDown() override {
    dev_.reset();
    ::close(sv_[1]);
  }
  // To be called before dev_ is used. The flag decides whether a read adds a zero ID byte in front
  // or passes the data on as it came.
  void open(bool numbered) { dev_ = posix::make_hidraw_device(sv_[0], true, numbered); }
  void device_sends(const bytes& b) {
    ASSERT_EQ(::send(sv_[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  // Waits at most two seconds, so a write that never arrives shows up as an empty result instead
  // of a hanging test.
  bytes device_receives() {
    pollfd p{sv_[1], POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    // Larger than the reports used here; a packet socket drops whatever does not fit the buffer.
    bytes b(4096);
    ssize_t n = ::recv(sv_[1], b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  int sv_[2] = {-1, -1};
  std::unique_ptr<hid_device> dev_;
};

TEST_F(HidrawDevice, UnnumberedInputGetsAZeroReportIdInFront) {
  open(false);
  bytes data(64);
  // Values run from 0xA0 to 0xDF, so none is zero and the added ID byte cannot be confused with
  // data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  device_sends(data);
  uint8_t in[65];
  // Filled with a non-zero value, so that a zero in the first byte proves the read wrote it.
  std::memset(in, 0xEE, sizeof in);
  size_t got = 0;
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  // 64 bytes came in and 65 are reported: the count includes the added ID byte.
  ASSERT_EQ(got, 65u);
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(bytes(in + 1, in + 65), data);
  // Room for the report ID byte and at least one data byte is needed.
  EXPECT_EQ(dev_->read_report(in, 1, &got, 100), io_result::failed);

  // Writes go out as given: byte 0 is the report ID (0), then the data.
  bytes out(65, 0x5A);
  out[0] = 0;
  ASSERT_EQ(dev_->write_report(out.data(), out.size(), 1000), io_result::ok);
  EXPECT_EQ(device_receives(), out);
}

// With numbered reports the device sends the ID itself. Five bytes in must be five bytes out;
// another byte in front would shift the ID 0x07 and all data by one.
TEST_F(HidrawDevice, NumberedInputIsDeliveredAsRead) {
  open(true);
  bytes report = {0x07, 1, 2, 3, 4};
  device_sends(report);
  uint8_t in[65];
  size_t got = 0;
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(bytes(in, in + got), report);
  bytes out = {0x07, 9, 9};
  ASSERT_EQ(dev_->write_report(out.data(), out.size(), 1000), io_result::ok);
  EXPECT_EQ(device_receives(), out);
}

TEST_F(HidrawDevice, ReadTimesOutAndFlushDrains) {
  open(false);
  uint8_t in[65];
  size_t got = 0;
  uint64_t start = monotonic_ms();
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 100), io_result::timeout);
  // Slightly under the 100 ms asked for, to allow for rounding between the clock and the wait.
  EXPECT_GE(monotonic_ms() - start, 90u);

  // Five waiting reports, so a flush that dropped only one would leave the next read with data
  // instead of a timeout.
  for (int i = 0; i < 5; ++i) device_sends(bytes(64, static_cast<uint8_t>(i)));
  EXPECT_TRUE(dev_->flush_input());
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 50), io_result::timeout);
  // A report sent after the flush must still arrive. Its value is looked for at index 1, because
  // index 0 holds the added ID.
  device_sends(bytes(64, 0x42));
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(in[1], 0x42);
}

TEST_F(HidrawDevice, GoneDeviceFails) {
  // Shutting the socket down makes reads return at once with no data. That must count as a
  // failure: reported as a timeout, it would look like a device that is merely slow.
  open(false);
  ::shutdown(sv_[1], SHUT_RDWR);
  uint8_t in[65] = {};
  size_t got = 0;
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::failed);
  // A flush must notice the lost device too, and not take the end of input for an empty queue.
  EXPECT_FALSE(dev_->flush_input());
  // Not a hidraw node: the feature ioctl is refused.
  EXPECT_EQ(dev_->get_feature(in, sizeof in, &got, 1000), io_result::failed);
  // A buffer of length 0 has no room even for the report ID, so this fails whatever the device is.
  EXPECT_EQ(dev_->get_feature(in, 0, &got, 1000), io_result::failed);
}

}  // namespace
}  // namespace skf::platform
