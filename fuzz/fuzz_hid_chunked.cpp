// Reply frames of chunked tokens (device_winhid_hs::receive): arbitrary
// 65-byte input reports with their chunk flags, put together into frames.
#include "hid_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hid_fuzz::input in = hid_fuzz::parse_input(data, size, skf::hid_frame::chunk_report);
  skf::winhid_hs_sequence() = in.sequence;
  skf::device_winhid_hs dev("vbus:/fuzz/hid#vid_1209&pid_0001#FUZZ.sock");
  dev.set_timeout(in.timeout_ms);
  dev.adopt_for_test(std::make_unique<hid_fuzz::played_hid>(in.reports));
  hid_fuzz::receive_and_check(dev, in, skf::hid_frame::chunked_buffer - skf::hid_frame::header);
  return 0;
}
