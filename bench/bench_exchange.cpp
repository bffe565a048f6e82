// Cost of one command exchange on the host side: building the command,
// encoding it, HID framing into chunk reports and parsing the reply, over an
// in-memory HID device that answers at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "apdu/command.h"
#include "device/device_manager.h"
#include "device/device_winhid.h"
#include "echo_hid.h"

namespace {

void BM_GenRandomExchangeChunked(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto dev = std::make_unique<skf::device_winhid_hs>("bench#hid#vid_1209&pid_0001");
  dev->adopt_for_test(std::make_unique<skf_bench::echo_hid>(n));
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
    auto r = skf::run_command(ref, gen, c);
    if (r != skf::cmd_ok) st.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
  skf::manager().remove(d);
}
BENCHMARK(BM_GenRandomExchangeChunked)->Arg(8)->Arg(1024);

}  // namespace
