// Framing of the SCSI transport over a scripted pass-through device: the
// vendor CDBs, the command payload, the reply checks, the transfer-size
// query, the one-byte setting, the bulk transfer and the presence probe.
#include "device/device_winscsi.h"
#include "device/device_winhid.h"

#include <gtest/gtest.h>

#include "support/fake_scsi.h"

using namespace skf;
using platform::scsi_direction;
using skf::test::fake_scsi;
using skf::test::scsi_answer;

namespace {

using bytes = std::vector<uint8_t>;

// In the command CDBs these nine bytes follow the two-byte head, filling bytes 2 to 10; the
// transfer-size, setting and bulk CDBs are expected without them.
const bytes signature = {'V', 'I', 'Z', 'A', 'V', 'I', 'D', 'E', 'R'};

// Builds the CDB a request is compared with. The result is always 12 bytes: {0xFE, 0x01} with the
// signature is 11 bytes and gains one zero, and {0xF9} alone gains eleven. A head longer than 12
// would be cut without a word, so keep heads short.
bytes cdb_of(std::initializer_list<uint8_t> head, bool with_signature = false) {
  bytes c(head);
  if (with_signature) c.insert(c.end(), signature.begin(), signature.end());
  c.resize(12, 0);
  return c;
}

// A device wired to a scripted pass-through. Tests push answers into io before a call, one for
// each request it will make and in that order, then read io.sent to see what went out.
struct rig {
  // Declared before dev so that it is destroyed after it: the fake handed to dev was given this
  // object's address.
  fake_scsi::shared io;
  device_winscsi dev{"vbus:/tmp/x/usbstor#cdrom&ven_tqvr&prod_vtoken#1.sock"};
  rig() { dev.adopt_for_test(std::make_unique<fake_scsi>(&io)); }
  // A transfer size as the token would answer it.
  void transfer_size(uint32_t v) {
    // The answer is little-endian: 4096 goes in as 00 10 00 00.
    io.answers.push_back({platform::io_result::ok, 0,
                          {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}});
    int32_t got = 0;
    // A failed ASSERT here leaves this helper and not the calling test, which then carries on
    // without a known transfer size.
    ASSERT_EQ(dev.query_transfer_size(&got), 0);
    // Drops the query itself, so that callers can count requests from zero.
    io.sent.clear();
  }
};

TEST(ScsiTransport, ConstructedClosedWithTheDeviceDefaults) {
  device_winscsi d("vbus:/tmp/x/usbstor#cdrom&ven_tqvr&prod_vtoken#1.sock");
  EXPECT_EQ(d.timeout_ms(), 120);
  EXPECT_EQ(d.state(), device_initial);
  EXPECT_EQ(d.is_hid(), 0);
  EXPECT_EQ(d.name(), device_name_for_path(d.path()));
  EXPECT_FALSE(d.bulk_carries_iv());
  uint8_t cmd[1] = {0};
  EXPECT_EQ(d.send(cmd, 1), send_result::failed);  // nothing open
}

TEST(ScsiTransport, ACommandIsWrittenAsItsPayloadWithTheCommandCdb) {
  rig r;
  const bytes cmd = {0x80, 0x50, 0x00, 0x00, 0x08};
  ASSERT_EQ(r.dev.send(cmd.data(), cmd.size()), send_result::ok);
  ASSERT_EQ(r.io.sent.size(), 1u);
  const auto& s = r.io.sent[0];
  // Command CDBs carry the signature, and the second byte tells the two steps apart: 0x01 writes
  // the command, 0x02 fetches its reply.
  EXPECT_EQ(s.cdb, cdb_of({0xFE, 0x01}, true));
  EXPECT_EQ(s.direction, scsi_direction::to_device);
  // The payload is the command behind three bytes: the tag 0x12, then the length in 16 bits, high
  // byte first. Five command bytes give 00 05 and eight bytes in all.
  EXPECT_EQ(s.data, (bytes{0x12, 0x00, 0x05, 0x80, 0x50, 0x00, 0x00, 0x08}));
  // Requests are waited for at least as long as their own 120-second limit.
  EXPECT_GE(s.timeout_ms, 120000u);
}

// The listing's probe limit caps the wait of each request, and nothing else
// does.
TEST(ScsiTransport, ExchangeLimitCapsTheRequestWait) {
  rig r;
  const bytes cmd = {0x80, 0x50, 0x00, 0x00, 0x08};
  r.dev.set_exchange_limit(2000);
  ASSERT_EQ(r.dev.send(cmd.data(), cmd.size()), send_result::ok);
  // Zero lifts the limit instead of meaning no wait at all, so the second request is back at the
  // long wait.
  r.dev.set_exchange_limit(0);
  ASSERT_EQ(r.dev.send(cmd.data(), cmd.size()), send_result::ok);
  ASSERT_EQ(r.io.sent.size(), 2u);
  EXPECT_EQ(r.io.sent[0].timeout_ms, 2000u);
  EXPECT_GE(r.io.sent[1].timeout_ms, 120000u);
}

TEST(ScsiTransport, ReplyChecksAsATable) {
  // A reply is the tag, a big-endian length m, then m bytes, and must hold at least a two-byte
  // status, hence five bytes at least. With m = 3 and five bytes moved, 3 + 3 = 6 is more than
  // arrived. An empty reply counts as a bad tag and not as too short, so callers can't tell those
  // two apart.
  const struct {
    const char* what;
    bytes moved;
    scsi_frame::reply_code code;
    bytes out;
  } rows[] = {
      {"m = 2 in 5 bytes", {0x12, 0x00, 0x02, 0x90, 0x00}, scsi_frame::reply_code::ok, {0x90, 0x00}},
      {"only 4 bytes moved", {0x12, 0x00, 0x02, 0x90}, scsi_frame::reply_code::too_short, {}},
      {"m = 3 in 5 bytes", {0x12, 0x00, 0x03, 0x90, 0x00}, scsi_frame::reply_code::too_long, {}},
      {"wrong tag", {0x13, 0x00, 0x02, 0x90, 0x00}, scsi_frame::reply_code::bad_tag, {}},
      {"nothing moved", {}, scsi_frame::reply_code::bad_tag, {}},
      {"m beyond the caller's room", {0x12, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, scsi_frame::reply_code::too_long, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig r;
    r.io.answers.push_back({platform::io_result::ok, 0, row.moved});
    // One byte longer than the room given to receive, so the ninth byte shows a write past the
    // end.
    uint8_t buf[9] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    // In and out: the room on entry, the length of the reply without its three framing bytes on
    // success.
    size_t len = 8;  // the room
    size_t parsed = 0;
    uint8_t direct[8];
    // The parser is run on its own first, so that a failing row shows whether the parsing or the
    // device around it is at fault.
    EXPECT_EQ(scsi_frame::parse_reply(row.moved.data(), row.moved.size(), direct, 8, &parsed), row.code);
    EXPECT_EQ(r.dev.receive(buf, &len), scsi_frame::receive_result_of(row.code));
    ASSERT_EQ(r.io.sent.size(), 1u);
    EXPECT_EQ(r.io.sent[0].cdb, cdb_of({0xFE, 0x02}, true));
    EXPECT_EQ(r.io.sent[0].direction, scsi_direction::from_device);
    // The request asks for the framing on top of the caller's room: 8 + 3 = 11.
    EXPECT_EQ(r.io.sent[0].length, 11u);  // room + 3
    if (row.code == scsi_frame::reply_code::ok) {
      EXPECT_EQ(len, row.out.size());
      EXPECT_EQ(bytes(buf, buf + len), row.out);
    } else {
      EXPECT_EQ(buf[0], 0xEE) << "nothing is copied from a refused reply";
    }
    EXPECT_EQ(buf[8], 0xEE);
  }
}

TEST(ScsiTransport, FailedRequestsAndTransmitResults) {
  rig r;
  r.io.answers.push_back({platform::io_result::failed});
  uint8_t buf[16];
  // Taken from the buffer, because receive reads it as the room.
  size_t len = sizeof buf;
  EXPECT_EQ(r.dev.receive(buf, &len), receive_result::read_failed);
  // A CHECK CONDITION fails the request as well.
  r.io.answers.push_back({platform::io_result::ok, 2});
  const bytes cmd = {0x80, 0x04, 0x00, 0x00};
  // The failed write ends the exchange: one answer was queued and no read follows it.
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), buf, &len), transmit_send_failed);
  // A default answer lets the write succeed, so the timeout queued next meets the read. The result
  // thus tells a command that never went out from one whose reply was lost.
  r.io.answers.push_back({});
  r.io.answers.push_back({platform::io_result::timeout});
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), buf, &len), transmit_receive_failed);
  r.io.answers.push_back({});
  r.io.answers.push_back({platform::io_result::ok, 0, {0x12, 0x00, 0x02, 0x90, 0x00}});
  // The length is set back to the full room because the earlier calls were free to change it.
  len = sizeof buf;
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), buf, &len), transmit_ok);
  EXPECT_EQ(len, 2u);
  // A command whose length the payload's 16-bit field cannot state never goes out.
  size_t sent = r.io.sent.size();
  // 0x10000 is one more than 16 bits can hold; cut to the field it would announce a length of 0.
  bytes huge(0x10000);
  EXPECT_EQ(r.dev.send(huge.data(), huge.size()), send_result::failed);
  EXPECT_EQ(r.io.sent.size(), sent);
}

// The query reports success even when the request fails. An unusable answer, whether zero, short
// or too large for a signed 32-bit value (00 00 00 80 is 0x80000000), gives the fallback of 1024,
// so callers needn't handle an error.
TEST(ScsiTransport, TransferSizeQuery) {
  const struct {
    scsi_answer answer;
    int32_t want;
  } rows[] = {
      {{platform::io_result::ok, 0, {0x00, 0x10, 0x00, 0x00}}, 4096},
      {{platform::io_result::ok, 0, {0x00, 0x00, 0x00, 0x00}}, 1024},
      {{platform::io_result::failed}, 1024},
      {{platform::io_result::ok, 0, {0x00, 0x10}}, 1024},              // short answer
      {{platform::io_result::ok, 0, {0x00, 0x00, 0x00, 0x80}}, 1024},  // beyond the field
  };
  for (const auto& row : rows) {
    // A new device for each row, so that a size kept from the row before can't pass for this one's
    // answer.
    rig r;
    r.io.answers.push_back(row.answer);
    // Starts at a value no row expects, which proves that the fallback is written out too.
    int32_t v = -1;
    EXPECT_EQ(r.dev.query_transfer_size(&v), 0);
    EXPECT_EQ(v, row.want);
    // The device keeps the value, fallback included, and later bulk transfers are measured against
    // it.
    EXPECT_EQ(r.dev.transfer_size(), row.want);
    ASSERT_EQ(r.io.sent.size(), 1u);
    EXPECT_EQ(r.io.sent[0].cdb, cdb_of({0xF9}));
    EXPECT_EQ(r.io.sent[0].length, 4u);
    EXPECT_EQ(r.io.sent[0].direction, scsi_direction::from_device);
  }
}

TEST(ScsiTransport, OneByteSettingAndPresenceProbe) {
  rig r;
  // Just the low byte of the option travels: 0x101 is sent as 0x01.
  EXPECT_EQ(r.dev.set_transfer_option(0x101), 0);
  ASSERT_EQ(r.io.sent.size(), 1u);
  EXPECT_EQ(r.io.sent[0].cdb, cdb_of({0xFB, 0x01}));
  // The setting sits in the CDB itself, so the request has no data phase.
  EXPECT_EQ(r.io.sent[0].direction, scsi_direction::none);
  EXPECT_EQ(r.io.sent[0].length, 0u);
  r.io.answers.push_back({platform::io_result::failed});
  EXPECT_EQ(r.dev.set_transfer_option(0), 1);

  // The probe has three outcomes: 0 for present, 1 when the request fails, 2 when something
  // answers but with other contents. Both answers repeat one byte throughout, so these rows don't
  // show which position decides.
  const struct {
    scsi_answer answer;
    int gone;
  } rows[] = {{{platform::io_result::ok, 0, bytes(36, 0x05)}, 0},
              {{platform::io_result::ok, 0, bytes(36, 0x00)}, 2},
              {{platform::io_result::failed}, 1}};
  for (const auto& row : rows) {
    r.io.sent.clear();
    r.io.answers.push_back(row.answer);
    EXPECT_EQ(r.dev.is_gone(), row.gone);
    ASSERT_EQ(r.io.sent.size(), 1u);
    // This is the standard SCSI INQUIRY, with its allocation length in the fifth byte: 0x80 asks
    // for 128 bytes. The 36 bytes answered are enough.
    EXPECT_EQ(r.io.sent[0].cdb, cdb_of({0x12, 0x00, 0x00, 0x00, 0x80}));
    EXPECT_EQ(r.io.sent[0].length, 128u);
  }
}

// Fills the arguments of one bulk transfer. They hold bare pointers to in, out and got, so all
// three must outlive the call and keep their sizes until it returns.
vendor_control_args bulk(const bytes& in, bytes& out, size_t* got, uint8_t direction = 1) {
  vendor_control_args a;
  a.alg_id = 0x401;
  a.direction = direction;
  a.input = in.data();
  a.input_length = in.size();
  a.output = out.data();
  a.output_capacity = out.size();
  a.output_length = got;
  return a;
}

TEST(ScsiTransport, BulkTransferMovesWholeUnitsAndReturnsTheInputLength) {
  rig r;
  r.transfer_size(4096);
  bytes in(1000);
  // The input and the answer follow different patterns, so input handed back as output would fail
  // the comparison below.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  bytes answer(1024);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i ^ 0x5A);
  // A bulk transfer is two requests, the write and then the read, and takes one answer for each.
  r.io.answers.push_back({});
  r.io.answers.push_back({platform::io_result::ok, 0, answer});
  bytes out(1000);
  size_t got = 0;
  ASSERT_EQ(r.dev.vendor_control(bulk(in, out, &got, 0)), transmit_ok);
  // The padding stays inside: 1024 bytes are read back, but the caller gets and is told of 1000.
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(out, bytes(answer.begin(), answer.begin() + 1000));
  ASSERT_EQ(r.io.sent.size(), 2u);
  // Mode byte, the value little-endian, the length little-endian (1000 = E8 03).
  EXPECT_EQ(r.io.sent[0].cdb, cdb_of({0xFF, 0x01, 0x00, 0x01, 0x04, 0x00, 0x00, 0xE8, 0x03}));
  EXPECT_EQ(r.io.sent[0].direction, scsi_direction::to_device);
  // The CDB states the true length, 1000, while the data phase is rounded up to 1024. The 24 bytes
  // between them are sent as zeros, not as leftovers of the buffer.
  ASSERT_EQ(r.io.sent[0].data.size(), 1024u);
  EXPECT_EQ(bytes(r.io.sent[0].data.begin(), r.io.sent[0].data.begin() + 1000), in);
  EXPECT_EQ(bytes(r.io.sent[0].data.begin() + 1000, r.io.sent[0].data.end()), bytes(24, 0));
  EXPECT_EQ(r.io.sent[1].cdb, cdb_of({0xFF, 0x02}));
  EXPECT_EQ(r.io.sent[1].direction, scsi_direction::from_device);
  EXPECT_EQ(r.io.sent[1].length, 1024u);
}

// Each row trips a different limit, and none may leave a half-done transfer. 0x10000 is below the
// 66560-byte buffer, so the 16-bit length alone rules it out; 66561 is one byte over the buffer.
// The huge transfer size in those two rows keeps that limit out of the way.
TEST(ScsiTransport, BulkTransfersRefusedBeforeAnythingIsSent) {
  const struct {
    const char* what;
    uint32_t transfer_size;
    size_t input;
    size_t output;
  } rows[] = {
      {"1000 bytes need 1024, transfer size 512", 512, 1000, 1000},
      {"a 0x10000-byte piece would wrap the 16-bit length to 0", 0x7FFFFFFF, 0x10000, 0x10000},
      {"beyond the 66560-byte work buffer", 0x7FFFFFFF, 66561, 66561},
      {"an output smaller than the input", 4096, 1000, 999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig r;
    r.transfer_size(row.transfer_size);
    bytes in(row.input, 0x11), out(row.output);
    size_t got = 0;
    EXPECT_EQ(r.dev.vendor_control(bulk(in, out, &got)), transmit_send_failed);
    // This proves something because the rig's size query was already cleared from the list.
    EXPECT_TRUE(r.io.sent.empty());
  }
  // Before the transfer size is known no bulk transfer is made.
  rig fresh;
  bytes in(16), out(16);
  size_t got = 0;
  EXPECT_EQ(fresh.dev.vendor_control(bulk(in, out, &got)), transmit_send_failed);
  EXPECT_TRUE(fresh.io.sent.empty());
}

TEST(ScsiTransport, BulkFailuresAndShortReads) {
  rig r;
  r.transfer_size(4096);
  bytes in(600, 0x42), out(600, 0xEE);
  size_t got = 0;
  // No answer is queued for a read, since a failed write must end the transfer.
  r.io.answers.push_back({platform::io_result::failed});
  EXPECT_EQ(r.dev.vendor_control(bulk(in, out, &got)), transmit_send_failed);
  r.io.answers.push_back({});
  r.io.answers.push_back({platform::io_result::timeout});
  EXPECT_EQ(r.dev.vendor_control(bulk(in, out, &got)), transmit_receive_failed);
  // A read that moves fewer bytes than the input never passes the work
  // buffer (which held the input) off as output.
  r.io.answers.push_back({});
  // The last field is the count of bytes moved: 512, though 1024 are on offer. The 600-byte input
  // needs more than that, so the call fails.
  r.io.answers.push_back({platform::io_result::ok, 0, bytes(1024, 0x33), 512});
  EXPECT_EQ(r.dev.vendor_control(bulk(in, out, &got)), transmit_receive_failed);
  // Checked after all three failures: none of them touched the caller's output.
  EXPECT_EQ(out, bytes(600, 0xEE));
}

// An object built on the handle -1 still exists but is marked unusable, and opening it does not
// succeed, so callers must ask usable() first.
TEST(ScsiTransport, AnAdoptedHandleThatIsNoScsiDeviceGivesNoObject) {
  device_winscsi d("usbstor#cdrom&ven_tqvr", -1);
  EXPECT_FALSE(d.usable());
  EXPECT_NE(d.open(), open_result::ok);
}

}  // namespace
