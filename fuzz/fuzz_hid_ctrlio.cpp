// Reply frames of feature-report tokens (device_winhid_ctrl_io::receive):
// arbitrary 65-byte feature reports, empty "not ready" chunks among them,
// polled on a virtual clock until the exchange's time-out.
#include "hid_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hid_fuzz::input in = hid_fuzz::parse_input(data, size, skf::hid_frame::chunk_report);
  skf::winhid_hs_sequence() = in.sequence;
  skf::device_winhid_ctrl_io dev("vbus:/fuzz/hid#vid_1209&pid_0001#FUZZ.sock");
  dev.set_timeout(in.timeout_ms);
  dev.adopt_for_test(std::make_unique<hid_fuzz::played_hid>(in.reports));
  const uint64_t start = skf::platform::monotonic_ms();
  hid_fuzz::receive_and_check(dev, in, skf::hid_frame::chunked_buffer - skf::hid_frame::header);
  // Polling a token that keeps saying "not ready" stops at the deadline of
  // each of the at most three frame reads: the exchange's time-out, never
  // below 5 s (a time-out of 0 becomes 20 s at the first feature read).
  const uint64_t limit = in.timeout_ms > 20000 ? static_cast<uint64_t>(in.timeout_ms) : 20000;
  if (skf::platform::monotonic_ms() - start > 3 * (limit + 5 + 200)) __builtin_trap();
  return 0;
}
