// Replies of mass-storage tokens: device_winscsi's reply read, bulk
// transfer, transfer-size query and presence probe over a pass-through
// device that plays answers cut from the fuzzer's input, and the virtual
// bus's SCSI status messages.
//
// Input layout:
//   byte 0     the operation (receive, bulk transfer, size query, probe)
//   bytes 1-2  the caller's room or the bulk input length (big-endian)
//   bytes 3-6  the transfer size the token reports (little-endian)
//   then       answers: a flags byte (bits 0-1 the I/O result, bit 2 a
//              CHECK CONDITION), a 2-byte length and that many data bytes,
//              missing ones zero
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "device/device_winscsi.h"
#include "platform/platform.h"
#include "platform/posix/vbus.h"

namespace {

using skf::platform::io_result;

struct answer {
  io_result io;
  uint8_t status;
  std::vector<uint8_t> data;
};

class played_scsi : public skf::platform::scsi_device {
 public:
  explicit played_scsi(std::deque<answer> a) : answers_(std::move(a)) {}
  io_result execute(const skf::platform::scsi_request& r, skf::platform::scsi_outcome* out) override {
    *out = skf::platform::scsi_outcome{};
    if (answers_.empty()) return io_result::timeout;
    answer a = std::move(answers_.front());
    answers_.pop_front();
    if (a.io != io_result::ok) return a.io;
    out->status = a.status;
    if (r.direction == skf::platform::scsi_direction::from_device) {
      // As a device: never more than the request's buffer.
      size_t n = a.data.size() < r.data_length ? a.data.size() : r.data_length;
      if (n > 0) std::memcpy(r.data, a.data.data(), n);
      out->moved = n;
    } else {
      out->moved = r.data_length;
    }
    return io_result::ok;
  }

 private:
  std::deque<answer> answers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint8_t op = data[0] % 4;
  const size_t room = ((size_t{data[1]} << 8) | data[2]) % 70000;
  const uint32_t transfer = uint32_t{data[3]} | (uint32_t{data[4]} << 8) | (uint32_t{data[5]} << 16) |
                            (uint32_t{data[6]} << 24);
  std::deque<answer> answers;
  size_t pos = 7;
  while (pos < size && answers.size() < 8) {
    uint8_t flags = data[pos++];
    size_t n = 0;
    if (pos + 1 < size) n = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    std::vector<uint8_t> d(n, 0);
    size_t avail = pos < size ? (size - pos < n ? size - pos : n) : 0;
    if (avail > 0) std::memcpy(d.data(), data + pos, avail);
    pos += avail;
    static const io_result results[] = {io_result::ok, io_result::ok, io_result::timeout, io_result::failed};
    answers.push_back({results[flags & 3], static_cast<uint8_t>((flags & 4) ? 2 : 0), std::move(d)});
  }

  // The bus's status messages, on the raw input.
  skf::platform::scsi_request rq;
  rq.direction = skf::platform::scsi_direction::from_device;
  rq.data_length = room;
  skf::platform::scsi_outcome o;
  if (skf::platform::vbus_scsi_parse_status(data + 7, size - 7, rq, &o)) {
    if (o.moved > room || o.sense_length > skf::platform::scsi_outcome::sense_room) __builtin_trap();
  }

  skf::device_winscsi dev("vbus:/fuzz/usbstor#cdrom&ven_tqvr&prod_fuzz#fuzz.sock");
  // The size query comes first when the operation needs a transfer size.
  std::deque<answer> with_size = answers;
  if (op == 1) {
    std::vector<uint8_t> v = {data[3], data[4], data[5], data[6]};
    with_size.push_front({io_result::ok, 0, v});
  }
  dev.adopt_for_test(std::make_unique<played_scsi>(with_size));

  switch (op) {
    case 0: {  // reply read into a heap buffer of exactly the room
      std::unique_ptr<uint8_t[]> out(new uint8_t[room + 1]);
      out[0] = 0x5A;
      size_t length = room;
      auto r = dev.receive(out.get() + 1, &length);
      if (r == skf::receive_result::ok && length > room) __builtin_trap();
      if (r == skf::receive_result::bad_marker) __builtin_trap();  // a HID-only outcome
      if (out[0] != 0x5A) __builtin_trap();
      break;
    }
    case 1: {  // bulk transfer of `room` input bytes into exactly that much output
      int32_t ts = 0;
      dev.query_transfer_size(&ts);
      std::vector<uint8_t> in(room, 0xA5);
      std::unique_ptr<uint8_t[]> out(new uint8_t[room + 1]);
      size_t got = 0;
      skf::vendor_control_args a;
      a.alg_id = transfer;
      a.direction = data[1] & 1;
      a.input = in.data();
      a.input_length = in.size();
      a.output = out.get();
      a.output_capacity = room;
      a.output_length = &got;
      auto r = dev.vendor_control(a);
      if (r == skf::transmit_ok && got != room) __builtin_trap();
      break;
    }
    case 2: {
      int32_t ts = 0;
      if (dev.query_transfer_size(&ts) != 0 || ts <= 0) __builtin_trap();
      break;
    }
    default: {
      int g = dev.is_gone();
      if (g < 0 || g > 2) __builtin_trap();
      break;
    }
  }
  return 0;
}
