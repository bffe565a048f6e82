// A device that records every command it is sent and plays back scripted
// replies or transport failures, for tests of the command layer and of API
// functions without a token.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/device_base.h"

namespace skf::test {

struct scripted_reply {
  int transmit_result = 0;      // 0 ok, 1 send failed, 2 receive failed
  std::vector<uint8_t> bytes;   // reply data followed by SW1 SW2

  static scripted_reply ok(std::vector<uint8_t> data = {}, uint16_t sw = 0x9000);
  static scripted_reply status(uint16_t sw) { return ok({}, sw); }
  static scripted_reply raw(std::vector<uint8_t> bytes);
  static scripted_reply send_failure() { return {1, {}}; }
  static scripted_reply receive_failure() { return {2, {}}; }
};

class scripted_device : public device_base {
 public:
  explicit scripted_device(const std::string& path = "scripted#hid#vid_1209&pid_0001");

  skf::open_result open() override;
  int close() override { ++closes; return 0; }
  send_result send(const uint8_t* bytes, size_t length) override;
  receive_result receive(uint8_t* buffer, size_t* length) override;
  skf::transmit_result transmit(const uint8_t* command, size_t length, uint8_t* reply,
                                size_t* reply_length) override;
  void set_timeout(int32_t ms) override { timeouts.push_back(ms); }
  size_t max_command_length() const override { return frame_limit; }
  size_t max_reply_length() const override { return reply_limit; }
  int is_hid() const override { return 1; }
  int query_transfer_size(int32_t* value) override;
  int set_transfer_option(int32_t value) override;
  skf::transmit_result vendor_control(const vendor_control_args& args) override;
  bool bulk_carries_iv() const override { return bulk_iv; }

  // Replies are taken in order; with none left the device answers 6F 00.
  std::deque<scripted_reply> replies;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<int32_t> timeouts;
  int open_result = 0;  // 0 opens, anything else fails
  int opens = 0;
  int closes = 0;
  size_t frame_limit = 0;  // 0: no limit
  size_t reply_limit = 0;  // 0: no limit
  int32_t transfer_size = 0;
  // Answers commands before the queued replies: a command it returns a
  // reply for takes no queued one (e.g. a token that echoes cipher pieces).
  std::function<std::optional<scripted_reply>(const std::vector<uint8_t>& command)> responder;
  // vendor_control: the result to give (and, with vendor_fail_at, the call
  // from which on it is given), the inputs and arguments seen. Successful
  // calls are the identity transform, bounded by the output capacity, or
  // report vendor_extra_output bytes more than the input.
  int vendor_result = 0;
  bool bulk_iv = true;  // what bulk_carries_iv answers
  size_t vendor_fail_at = 0;
  size_t vendor_extra_output = 0;
  struct vendor_call {
    uint32_t alg_id;
    uint8_t direction;
    uint16_t app_id, container_id, key_id;
    int32_t stream_mode;
    std::vector<uint8_t> iv;
    bool iv_null;
    size_t output_capacity;
  };
  std::vector<std::vector<uint8_t>> vendor_inputs;
  std::vector<vendor_call> vendor_calls;
  std::vector<int32_t> transfer_options;

  void set_path(const std::string& p) { path_ = p; }

 private:
  scripted_reply next();
};

}  // namespace skf::test
