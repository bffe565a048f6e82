// An in-memory chunked HID device for measuring the host side alone: it
// answers every request frame at once with a reply frame of `reply_bytes`
// data bytes and 90 00, cut into 65-byte chunk reports. The reply reports are
// built once; only the sequence byte changes per request, so the device's
// own cost per exchange is a few copies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "apdu/command.h"
#include "device/device_manager.h"
#include "device/device_winhid.h"
#include "platform/platform.h"

namespace skf_bench {

class echo_hid : public skf::platform::hid_device {
 public:
  explicit echo_hid(size_t reply_bytes) {
    const size_t m = reply_bytes + 2;
    std::vector<uint8_t> f(23 + m, 0x5A);
    f[0] = 0;
    f[1] = 0xAA;
    f[2] = static_cast<uint8_t>((m + 3) & 0xFF);
    f[3] = static_cast<uint8_t>((m + 3) >> 8);
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(m >> 8);
    f[22] = static_cast<uint8_t>(m & 0xFF);
    f[23 + reply_bytes] = 0x90;
    f[24 + reply_bytes] = 0x00;
    for (size_t off = 0; off < f.size(); off += 63) {
      const size_t n = std::min<size_t>(63, f.size() - off);
      std::vector<uint8_t> rep(65, 0);
      rep[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + n == f.size() ? 0x40 : 0) | n);
      memcpy(rep.data() + 2, f.data() + off, n);
      reports_.push_back(std::move(rep));
    }
  }

  bool flush_input() override { return true; }

  skf::platform::io_result write_report(const uint8_t* r, size_t, uint32_t) override {
    // The first chunk carries the frame header with the sequence number at
    // frame offset 19; the last one completes the request.
    if (r[1] & 0x80) reports_[0][2 + 19] = r[2 + 19];
    if (r[1] & 0x40) next_ = 0;
    return skf::platform::io_result::ok;
  }

  skf::platform::io_result read_report(uint8_t* buf, size_t cap, size_t* got, uint32_t) override {
    if (next_ >= reports_.size()) return skf::platform::io_result::timeout;
    const std::vector<uint8_t>& r = reports_[next_++];
    const size_t n = std::min(cap, r.size());
    memcpy(buf, r.data(), n);
    *got = n;
    return skf::platform::io_result::ok;
  }

  skf::platform::io_result get_feature(uint8_t*, size_t, size_t*, uint32_t) override {
    return skf::platform::io_result::failed;
  }

 private:
  std::vector<std::vector<uint8_t>> reports_;
  size_t next_ = SIZE_MAX;  // no reply until a request is complete
};

// A chunked-class device object on an echo_hid, in the process's device
// list for its lifetime, and one GenRandom exchange of `n` bytes over it.
class echo_exchange {
 public:
  explicit echo_exchange(size_t n) : n_(n), out_(n) {
    auto dev = std::make_unique<skf::device_winhid_hs>("bench#hid#vid_1209&pid_0001");
    dev->adopt_for_test(std::make_unique<echo_hid>(n));
    d_ = skf::manager().adopt(std::move(dev));
    ref_ = skf::command_channel::ref_of(d_);
  }
  ~echo_exchange() { skf::manager().remove(d_); }
  echo_exchange(const echo_exchange&) = delete;
  echo_exchange& operator=(const echo_exchange&) = delete;

  // True when the exchange succeeded.
  bool exchange() {
    constexpr skf::command_def gen{"GenRandom", skf::case2_ext, 0x80, 0x50, 0, 0};
    skf::command_call c;
    c.le = static_cast<int32_t>(n_);
    c.out = out_.data();
    c.room = n_;
    c.min_reply = n_;
    auto r = skf::run_command(ref_, gen, c);
    return r == skf::cmd_ok;
  }
  const uint8_t* data() const { return out_.data(); }

 private:
  size_t n_;
  std::vector<uint8_t> out_;
  skf::device_base* d_ = nullptr;
  skf::device_ref ref_;
};

}  // namespace skf_bench
