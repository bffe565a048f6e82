// The one path from the API code to the devices: sends commands, turns
// transport failures into pseudo status words, and gives the API its other
// ways of touching devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "apdu/apdu_command.h"
#include "core/device_ref.h"
#include "device/device_manager.h"

namespace skf {

// Results of command_channel::transmit().
enum class channel_result : int {
  ok = 0,
  size_query_failed = 1,
  encode_failed = 2,
  device_missing = 3,
  short_reply = 6,
  exchange_failed = 7,
};
inline constexpr channel_result channel_ok = channel_result::ok;
inline constexpr channel_result channel_size_query_failed = channel_result::size_query_failed;
inline constexpr channel_result channel_encode_failed = channel_result::encode_failed;
inline constexpr channel_result channel_device_missing = channel_result::device_missing;
inline constexpr channel_result channel_short_reply = channel_result::short_reply;
inline constexpr channel_result channel_exchange_failed = channel_result::exchange_failed;

// Results of command_channel::probe() and open_by_name().
enum class open_device_result : int {
  ok = 0,
  not_listed = 1,   // no device of that name (or reference) in the list
  open_failed = 2,  // the transport could not be opened
};

// Results of command_channel::lock_transaction(); the waits on a transaction
// lock by name give acquired or wait_failed.
enum class lock_result : int {
  acquired = 0,
  not_listed = 1,
  wait_failed = 2,
};

inline constexpr size_t channel_reply_room = 2048;

// The sane range of the maximum command data length: a token that reports an
// absurd buffer size must not make a piece loop run with nothing, nor a
// command outgrow the 16-bit length fields.
inline constexpr size_t min_command_data_length = 64;
inline constexpr size_t max_command_data_length = 0xFF00;
size_t clamp_max_command_data_length(int64_t value);
// A token's buffer size is its maximum command data length and these bytes.
inline constexpr size_t token_buffer_reserve = 32;

class command_channel {
 public:
  explicit command_channel(device_manager* m = nullptr) : manager_(m) {}
  device_manager& mgr();
  void bind(device_manager* m) { manager_ = m; cursor_ = nullptr; }

  int refresh(const std::string& enumeration);
  int rescan(int* gone, int* fresh, const std::string& enumeration);
  void purge();
  device_base* first_device(int state_filter, std::string* name = nullptr);
  device_base* next_device(int state_filter, std::string* name = nullptr);
  device_base* find_by_name(const std::string& name);
  device_base* attach(const std::string& name, intptr_t handle);
  int remove_device(device_base* device);

  bool present(device_ref dev);
  static device_ref ref_of(device_base* device);

  open_device_result probe(device_ref dev);
  open_device_result open_by_name(const std::string& name, device_ref* dev);
  int close_device(device_ref dev);
  const std::string* name_of(device_ref dev);
  int set_device_name(device_ref dev, const std::string& name);
  int is_hid(device_ref dev, int* flag);
  lock_result lock_transaction(device_ref dev, uint32_t timeout_ms);
  int unlock_transaction(device_ref dev);
  // The name of a device's transaction lock (empty when the device is not in
  // the list). A wait by name needs no device object, so it may run while
  // another thread removes the device.
  std::string transaction_lock_name(device_ref dev);
  static lock_result wait_transaction_lock(const std::string& name, uint32_t timeout_ms);
  static void release_transaction_lock(const std::string& name);
  int query_transfer_size(device_ref dev, int32_t* value);
  int set_transfer_option(device_ref dev, int32_t value);
  // Bounds each following exchange with the device as a whole (0: the
  // command's time-out alone); 1 when the device is not listed.
  int set_exchange_limit(device_ref dev, uint32_t ms);
  // A device not in the list fails as a send.
  transmit_result vendor_control(device_ref dev, const vendor_control_args& args);
  // Whether the device's bulk transfer gives the token the stream's IV
  // (false for a device that is gone).
  bool bulk_carries_iv(device_ref dev);
  // The device's maximum command data length (the token's buffer size less
  // 32, clamped; the default before a connect has read it).
  size_t command_data_length(device_ref dev);
  void set_command_data_length(device_ref dev, size_t n);
  // The longest command data a command with header_bytes of its own in front
  // may carry on this device: the device's maximum command data length, cut
  // so that header and data fit both the token's buffer and the transport's
  // frame.
  size_t max_data_for(device_ref dev, size_t header_bytes);
  // The most reply data a command may ask for on this device: the maximum
  // command data length, cut to what the transport's reply frame carries
  // besides the status word.
  size_t max_reply_data_for(device_ref dev);

  // Encodes, exchanges and decodes one command; the status word (token's or
  // pseudo) lands in last_status_word.
  channel_result transmit(device_ref dev, apdu_command& command);
  // Raw bytes out and in: 0 success, 2 send failed, 3 receive failed,
  // 1 device missing.
  int transmit_raw(device_ref dev, const uint8_t* bytes, size_t length, uint8_t* reply,
                   size_t* reply_length);

 private:
  device_base* resolve(device_ref dev);
  device_manager* manager_;
  device_base* cursor_ = nullptr;
};

command_channel& channel();

}  // namespace skf
