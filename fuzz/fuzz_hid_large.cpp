// Reply frames of large-report tokens (device_winhid::receive): arbitrary
// 1093-byte input reports, sequence numbers and caller room.
#include "hid_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hid_fuzz::input in = hid_fuzz::parse_input(data, size, skf::hid_frame::large_report);
  skf::winhid_sequence() = in.sequence;
  skf::device_winhid dev("vbus:/fuzz/hid#vid_1209&pid_0001#FUZZ.sock");
  dev.set_timeout(in.timeout_ms);
  dev.adopt_for_test(std::make_unique<hid_fuzz::played_hid>(in.reports));
  hid_fuzz::receive_and_check(dev, in, skf::hid_frame::large_frame - skf::hid_frame::header);
  return 0;
}
