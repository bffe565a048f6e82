// Cost of one command exchange on the host side: building the command,
// encoding it, HID framing into chunk reports and parsing the reply, over an
// in-memory HID device that answers at once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "apdu/command.h"
#include "core/state.h"
#include "device/device_manager.h"
#include "device/device_winhid.h"

namespace {

// Answers every request frame with a reply frame of `reply_bytes` data bytes
// and 90 00, cut into 65-byte chunk reports.
class echo_hid : public skf::platform::hid_device {
 public:
  explicit echo_hid(size_t reply_bytes) : reply_bytes_(reply_bytes) {}
  bool flush_input() override { return true; }
  skf::platform::io_result write_report(const uint8_t* r, size_t, uint32_t) override {
    if (r[1] & 0x80) seq_ = r[2 + 19];
    if (r[1] & 0x40) queue_reply();
    return skf::platform::io_result::ok;
  }
  skf::platform::io_result read_report(uint8_t* buf, size_t cap, size_t* got, uint32_t) override {
    if (queue_.empty()) return skf::platform::io_result::timeout;
    auto& r = queue_.front();
    size_t n = std::min(cap, r.size());
    memcpy(buf, r.data(), n);
    *got = n;
    queue_.pop_front();
    return skf::platform::io_result::ok;
  }
  skf::platform::io_result get_feature(uint8_t*, size_t, size_t*, uint32_t) override {
    return skf::platform::io_result::failed;
  }

 private:
  void queue_reply() {
    size_t m = reply_bytes_ + 2;
    std::vector<uint8_t> f(23 + m, 0x5A);
    f[0] = 0;
    f[1] = 0xAA;
    f[2] = static_cast<uint8_t>((m + 3) & 0xFF);
    f[3] = static_cast<uint8_t>((m + 3) >> 8);
    f[19] = seq_;
    f[20] = 0x12;
    f[21] = static_cast<uint8_t>(m >> 8);
    f[22] = static_cast<uint8_t>(m & 0xFF);
    f[23 + reply_bytes_] = 0x90;
    f[24 + reply_bytes_] = 0x00;
    for (size_t off = 0; off < f.size(); off += 63) {
      size_t n = std::min<size_t>(63, f.size() - off);
      std::vector<uint8_t> rep(65, 0);
      rep[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + n == f.size() ? 0x40 : 0) | n);
      memcpy(rep.data() + 2, f.data() + off, n);
      queue_.push_back(std::move(rep));
    }
  }
  size_t reply_bytes_;
  uint8_t seq_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
};

void BM_GenRandomExchangeChunked(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto dev = std::make_unique<skf::device_winhid_hs>("bench#hid#vid_1209&pid_0001");
  dev->adopt_for_test(std::make_unique<echo_hid>(n));
  skf::device_base* d = skf::manager().adopt(std::move(dev));
  skf::device_ref ref = skf::command_channel::ref_of(d);
  constexpr skf::command_def gen{"GenRandom", skf::case2_ext, 0x80, 0x50, 0, 0};
  std::vector<uint8_t> out(n);
  for (auto _ : st) {
    skf::command_call c;
    c.le = static_cast<int32_t>(n);
    c.out = out.data();
    c.room = n;
    c.min_reply = n;
    if (skf::run_command(ref, gen, c) != 0) st.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
  skf::manager().remove(d);
}
BENCHMARK(BM_GenRandomExchangeChunked)->Arg(8)->Arg(1024);

}  // namespace
