// A platform HID device that records the reports written to it and plays
// back queued input and feature reports.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "platform/platform.h"
#include "support/virtual_clock.h"

namespace skf::test {

class fake_hid : public platform::hid_device {
 public:
  struct shared {
    std::vector<std::vector<uint8_t>> written;
    std::deque<std::vector<uint8_t>> input;    // input reports (byte 0 report ID)
    std::deque<std::vector<uint8_t>> feature;  // feature reports
    int flushes = 0;
    int feature_reads = 0;
    bool fail_write = false;
    // With no queued report: a time-out (default) or a failure.
    bool fail_read_when_empty = false;
    // When no feature report is queued, answer an empty chunk.
    bool empty_feature_when_idle = false;
    // With a clock: every report read takes this long on it. A read whose
    // time-out is shorter times out after its time-out.
    virtual_clock* clock = nullptr;
    uint32_t read_delay_ms = 0;
    // The time-outs the device was given, one per read.
    std::vector<uint32_t> read_timeouts;
  };
  explicit fake_hid(shared* s) : s_(s) {}

  bool flush_input() override {
    ++s_->flushes;
    return true;
  }
  platform::io_result write_report(const uint8_t* r, size_t n, uint32_t) override {
    if (s_->fail_write) return platform::io_result::failed;
    s_->written.emplace_back(r, r + n);
    return platform::io_result::ok;
  }
  platform::io_result read_report(uint8_t* buf, size_t cap, size_t* got, uint32_t timeout) override {
    if (!take_time(timeout)) return platform::io_result::timeout;
    if (s_->input.empty()) {
      return s_->fail_read_when_empty ? platform::io_result::failed : platform::io_result::timeout;
    }
    auto r = s_->input.front();
    s_->input.pop_front();
    size_t n = r.size() < cap ? r.size() : cap;
    memcpy(buf, r.data(), n);
    *got = n;
    return platform::io_result::ok;
  }
  platform::io_result get_feature(uint8_t* buf, size_t cap, size_t* got, uint32_t timeout) override {
    ++s_->feature_reads;
    if (!take_time(timeout)) return platform::io_result::timeout;
    std::vector<uint8_t> r;
    if (!s_->feature.empty()) {
      r = s_->feature.front();
      s_->feature.pop_front();
    } else if (s_->empty_feature_when_idle) {
      r.assign(65, 0);
    } else {
      return platform::io_result::failed;
    }
    size_t n = r.size() < cap ? r.size() : cap;
    memcpy(buf, r.data(), n);
    *got = n;
    return platform::io_result::ok;
  }

 private:
  // Advances the clock by the read's delay; false when the time-out comes first.
  bool take_time(uint32_t timeout) {
    s_->read_timeouts.push_back(timeout);
    if (s_->clock == nullptr) return true;
    if (s_->read_delay_ms > timeout) {
      s_->clock->advance(timeout);
      return false;
    }
    s_->clock->advance(s_->read_delay_ms);
    return true;
  }
  shared* s_;
};

// A reply frame (marker, length, sequence, tag, payload) of the token.
inline std::vector<uint8_t> reply_frame(uint8_t seq, const std::vector<uint8_t>& payload,
                                        size_t frame_length_field = 0) {
  std::vector<uint8_t> f(23 + payload.size(), 0);
  f[1] = 0xAA;
  size_t len = frame_length_field ? frame_length_field : payload.size() + 3;
  f[2] = static_cast<uint8_t>(len & 0xFF);
  f[3] = static_cast<uint8_t>(len >> 8);
  f[19] = seq;
  f[20] = 0x12;
  f[21] = static_cast<uint8_t>(payload.size() >> 8);
  f[22] = static_cast<uint8_t>(payload.size() & 0xFF);
  std::copy(payload.begin(), payload.end(), f.begin() + 23);
  return f;
}

// Cuts a frame into 65-byte chunk reports.
inline std::vector<std::vector<uint8_t>> chunk_reports(const std::vector<uint8_t>& frame) {
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  do {
    size_t n = frame.size() - off < 63 ? frame.size() - off : 63;
    std::vector<uint8_t> r(65, 0);
    r[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + n == frame.size() ? 0x40 : 0) | n);
    memcpy(r.data() + 2, frame.data() + off, n);
    out.push_back(r);
    off += n;
  } while (off < frame.size());
  return out;
}

}  // namespace skf::test
