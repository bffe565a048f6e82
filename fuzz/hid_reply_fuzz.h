// Shared part of the HID reply harnesses: a platform HID device that plays
// reports cut from the fuzzer's input, a virtual clock in place of the
// platform's sleeping, and the checks every receive must pass.
//
// Input layout:
//   byte 0     the sequence counter the transport believes it sent
//   byte 1     the exchange time-out choice
//   bytes 2-3  the caller's room for the reply (big-endian, below 4096)
//   then       reports: a length (one byte for 65-byte reports, two for
//              large ones, taken modulo the report size + 1) and that many
//              bytes, missing ones zero
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "device/device_winhid.h"

#include "virtual_clock.h"

namespace hid_fuzz {

using report = std::vector<uint8_t>;

class played_hid : public skf::platform::hid_device {
 public:
  explicit played_hid(std::deque<report> reports) : reports_(std::move(reports)) {}

  bool flush_input() override { return true; }
  skf::platform::io_result write_report(const uint8_t*, size_t, uint32_t) override {
    return skf::platform::io_result::ok;
  }
  skf::platform::io_result read_report(uint8_t* buf, size_t cap, size_t* got, uint32_t) override {
    return next(buf, cap, got, skf::platform::io_result::timeout);
  }
  skf::platform::io_result get_feature(uint8_t* buf, size_t cap, size_t* got, uint32_t) override {
    return next(buf, cap, got, skf::platform::io_result::failed);
  }

 private:
  // As the platform does: a report longer than the caller's buffer is
  // consumed and fails the read; nothing left is the given outcome.
  skf::platform::io_result next(uint8_t* buf, size_t cap, size_t* got,
                                skf::platform::io_result when_empty) {
    if (reports_.empty()) return when_empty;
    report r = std::move(reports_.front());
    reports_.pop_front();
    if (r.size() > cap) return skf::platform::io_result::failed;
    if (!r.empty()) std::memcpy(buf, r.data(), r.size());
    *got = r.size();
    return skf::platform::io_result::ok;
  }
  std::deque<report> reports_;
};

struct input {
  uint8_t sequence = 0;
  int32_t timeout_ms = 0;
  size_t room = 0;
  std::deque<report> reports;
};

// Splits the fuzzer's bytes as the layout above says.
inline input parse_input(const uint8_t* data, size_t size, size_t report_size) {
  input in;
  if (size < 4) return in;
  static const int32_t timeouts[] = {0, 1, 5000, 20000};
  in.sequence = data[0];
  in.timeout_ms = timeouts[data[1] % 4];
  in.room = ((size_t{data[2]} << 8) | data[3]) % 4096;
  const bool large = report_size > 255;
  size_t pos = 4;
  while (pos < size && in.reports.size() < 64) {
    size_t n = data[pos++];
    if (large) n = pos < size ? (n << 8) | data[pos++] : n;
    n %= report_size + 1;
    report r(n, 0);
    size_t avail = size - pos < n ? size - pos : n;
    if (avail > 0) std::memcpy(r.data(), data + pos, avail);
    pos += avail;
    in.reports.push_back(std::move(r));
  }
  return in;
}

// Runs receive() into a heap buffer of exactly the caller's room, so that a
// write past it is caught, and checks what it claims.
template <class Device>
void receive_and_check(Device& dev, const input& in, size_t payload_limit) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[in.room + 1]);
  uint8_t* room = out.get() + 1;  // out[0] is outside the room
  out[0] = 0x5A;
  size_t length = in.room;
  int r = static_cast<int>(dev.receive(room, &length));
  if (r != 0 && r != 1 && r != 2 && r != 3 && r != 5) __builtin_trap();
  if (r == 0 && (length > in.room || length > payload_limit)) __builtin_trap();
  if (out[0] != 0x5A) __builtin_trap();
}

}  // namespace hid_fuzz
