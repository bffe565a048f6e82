/*
 * Plays the device end of an exchange from a script, so callers can be tested without hardware.
 * Commands are logged before an outcome is chosen, so failed ones are logged too. transmit asks
 * the responder first and then the reply queue, while send only logs and a later receive takes
 * from that same queue. Vendor calls use neither and echo their input.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <cstring>

namespace skf::test {

scripted_reply scripted_reply::ok(std::vector<uint8_t> data, uint16_t sw) {
  scripted_reply r;
  r.bytes = std::move(data);
  // The status word goes last, high byte first: data 01 02 with 0x9000 becomes 01 02 90 00.
  r.bytes.push_back(static_cast<uint8_t>(sw >> 8));
  r.bytes.push_back(static_cast<uint8_t>(sw & 0xFF));
  return r;
}

scripted_reply scripted_reply::raw(std::vector<uint8_t> bytes) {
  scripted_reply r;
  r.bytes = std::move(bytes);
  return r;
}

scripted_device::scripted_device(const std::string& path) {
  path_ = path;
  name_ = path;
}

skf::open_result scripted_device::open() {
  ++opens;
  return open_result == 0 ? skf::open_result::ok : skf::open_result::failed;
}

scripted_reply scripted_device::next() {
  if (replies.empty()) return scripted_reply::status(0x6F00);
  scripted_reply r = replies.front();
  replies.pop_front();
  return r;
}

skf::transmit_result scripted_device::transmit(const uint8_t* command, size_t length,
                                               uint8_t* reply, size_t* reply_length) {
  sent.emplace_back(command, command + length);
  std::optional<scripted_reply> answered;
  if (responder) answered = responder(sent.back());
  scripted_reply r = answered ? *answered : next();
  if (r.transmit_result != 0) return static_cast<skf::transmit_result>(r.transmit_result);
  // On entry *reply_length is the buffer's capacity. A reply that does not fit is used up all the
  // same, and nothing is copied.
  if (r.bytes.size() > *reply_length) return transmit_receive_failed;
  std::copy(r.bytes.begin(), r.bytes.end(), reply);
  *reply_length = r.bytes.size();
  return transmit_ok;
}

send_result scripted_device::send(const uint8_t* bytes, size_t length) {
  sent.emplace_back(bytes, bytes + length);
  return send_result::ok;
}

receive_result scripted_device::receive(uint8_t* buffer, size_t* length) {
  // The responder is not asked here, since this call has no command to show it.
  scripted_reply r = next();
  if (r.transmit_result != 0) return receive_result::read_failed;
  if (r.bytes.size() > *length) return receive_result::read_failed;
  std::copy(r.bytes.begin(), r.bytes.end(), buffer);
  *length = r.bytes.size();
  return receive_result::ok;
}

int scripted_device::query_transfer_size(int32_t* value) {
  *value = transfer_size;
  return 0;
}

int scripted_device::set_transfer_option(int32_t value) {
  transfer_options.push_back(value);
  return 0;
}

skf::transmit_result scripted_device::vendor_control(const vendor_control_args& args) {
  vendor_inputs.emplace_back(args.input, args.input + args.input_length);
  vendor_call call{args.alg_id,      args.direction, args.app_id, args.container_id, args.key_id,
                   args.stream_mode, {},             args.iv == nullptr, args.output_capacity};
  // An empty iv alone could mean null or zero length; iv_null tells them apart.
  if (args.iv) call.iv.assign(args.iv, args.iv + args.iv_length);
  // Logged before the failure check, so the count includes this call: with vendor_fail_at 2, the
  // third call is the first to fail.
  vendor_calls.push_back(std::move(call));
  // Any value but 0 and 2 reads as a failed send.
  if (vendor_result != 0 && vendor_calls.size() > vendor_fail_at)
    return static_cast<skf::transmit_result>(vendor_result);
  // Identity transform: what goes in comes out, bounded by the capacity.
  size_t n = std::min(args.input_length, args.output_capacity);
  if (n > 0 && args.output) memcpy(args.output, args.input, n);
  // Only the reported length grows: 16 bytes in, capacity 32 and an extra of 4 copy 16 and report
  // 20.
  if (args.output_length) *args.output_length = n + vendor_extra_output;
  return transmit_ok;
}

}  // namespace skf::test
