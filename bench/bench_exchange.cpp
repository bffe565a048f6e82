// Cost of one command exchange on the host side: building the command,
// encoding it, HID framing into chunk reports and parsing the reply, over an
// in-memory HID device that answers at once.
#include <benchmark/benchmark.h>

#include "echo_hid.h"

namespace {

void BM_GenRandomExchangeChunked(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  skf_bench::echo_exchange e(n);
  for (auto _ : st) {
    if (!e.exchange()) st.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(e.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_GenRandomExchangeChunked)->Arg(8)->Arg(1024);

}  // namespace
