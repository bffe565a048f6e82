// The interface every transport implements, and the enumerator/device-list
// interface of the device manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "device/device_lock.h"

namespace skf {

enum device_state : int32_t {
  device_present = 0,
  device_new = 1,
  device_gone = 2,
  device_initial = 3,
};

// Results of a transport's open().
enum class open_result : int { ok = 0, failed = -1 };

// Results of a transport's send().
enum class send_result : int { ok = 0, failed = 1 };

// Results of a transport's receive(): the reply-frame checks of the report
// transports.
enum class receive_result : int {
  ok = 0,
  read_failed = 1,  // nothing (or not enough) arrived, or the payload does not fit
  bad_marker = 2,
  too_long = 3,
  bad_tag = 5,
};

// Results of a transport's transmit(): one complete exchange.
enum class transmit_result : int { ok = 0, send_failed = 1, receive_failed = 2 };
inline constexpr transmit_result transmit_ok = transmit_result::ok;
inline constexpr transmit_result transmit_send_failed = transmit_result::send_failed;
inline constexpr transmit_result transmit_receive_failed = transmit_result::receive_failed;

// The bulk transfer of the cipher streams (mass-storage tokens only).
struct vendor_control_args {
  uint32_t alg_id = 0;
  uint8_t direction = 0;  // 1 encrypt, 0 decrypt
  uint16_t app_id = 0;
  uint16_t container_id = 0;
  uint16_t key_id = 0;
  int32_t stream_mode = 0;
  const uint8_t* iv = nullptr;
  size_t iv_length = 0;
  const uint8_t* input = nullptr;
  size_t input_length = 0;
  uint8_t* output = nullptr;
  size_t output_capacity = 0;
  size_t* output_length = nullptr;
};

class device_base {
 public:
  device_base();
  virtual ~device_base();
  device_base(const device_base&) = delete;
  device_base& operator=(const device_base&) = delete;

  virtual open_result open() { return open_result::failed; }
  virtual int close() { return -1; }
  virtual send_result send(const uint8_t* bytes, size_t length) {
    (void)bytes;
    (void)length;
    return send_result::failed;
  }
  virtual receive_result receive(uint8_t* buffer, size_t* length) {
    (void)buffer;
    (void)length;
    return receive_result::read_failed;
  }
  // One complete exchange, send and receive, with the device lock held
  // throughout, so that two processes on one token never read each other's
  // replies; a lock that cannot be taken fails it before anything is sent.
  // *reply_length holds the room on entry and the reply's length on return.
  virtual transmit_result transmit(const uint8_t* command, size_t length, uint8_t* reply,
                                   size_t* reply_length);
  virtual void set_timeout(int32_t ms) { (void)ms; }
  // A bound on each following exchange as a whole, below the time-out (0:
  // none). The listing sets a short one so a token that does not answer is
  // given up quickly.
  virtual void set_exchange_limit(uint32_t ms) { (void)ms; }
  // The longest encoded command the transport's frame can carry.
  virtual size_t max_command_length() const { return 0; }
  // The longest reply the transport's frame can carry.
  virtual size_t max_reply_length() const { return 0; }
  // The longest command data the token's own buffer takes (its reported
  // buffer size less 32), read when a handle connects: every device keeps its
  // own, since tokens with different buffers may be connected at once.
  size_t command_data_length() const { return command_data_length_; }
  void set_command_data_length(size_t n) { command_data_length_ = n; }

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  virtual void set_name(const std::string& name) { name_ = name.substr(0, 255); }
  virtual void set_state(int32_t s) { state_ = s; }
  virtual int32_t state() const { return state_; }
  virtual int is_hid() const { return 0; }
  virtual int is_gone() { return 0; }

  // Device lock (around one exchange) and transaction lock (SKF_LockDev).
  // 0 when the caller owns the lock afterwards, 1 when the wait timed out or
  // failed.
  int lock_named(uint32_t timeout_ms, const std::string& name);
  int lock(uint32_t timeout_ms);
  void unlock();
  int lock_transaction(uint32_t timeout_ms);
  void unlock_transaction();
  // The transaction lock's full mutex name, fixed the first time it is asked
  // for (or taken): "Global\<name>_trans".
  std::string transaction_lock_full_name();

  virtual int query_transfer_size(int32_t* value) {
    if (value) *value = 0;
    return 0;
  }
  virtual int set_transfer_option(int32_t value) { (void)value; return 0; }
  // The bulk transfer: an exchange like transmit().
  virtual transmit_result vendor_control(const vendor_control_args& args) {
    (void)args;
    return transmit_ok;
  }
  // Whether vendor_control hands the IV to the token. A transport whose
  // bulk command has no room for it cannot carry a chained-mode stream.
  virtual bool bulk_carries_iv() const { return true; }

  // Identity of this object, unique for the process's lifetime: handles keep
  // it beside the address.
  uint64_t uid() const { return uid_; }

 protected:
  std::string path_;
  std::string name_;
  int32_t state_ = device_initial;

 private:
  size_t command_data_length_ = default_max_command_data_length;
  device_mutex_locker device_lock_;
  device_mutex_locker transaction_lock_;
  uint64_t uid_;
};

// The longest input one bulk transfer takes for a device's transfer size:
// whole 512-byte units within the transfer size, and a length that its
// 16-bit length field can state. 0 when the transfer size is below 512.
inline size_t bulk_input_limit(int32_t transfer_size) {
  constexpr size_t unit = 512, length_field = 0xFFFF;
  if (transfer_size <= 0) return 0;
  size_t whole = static_cast<size_t>(transfer_size) / unit * unit;
  return whole < length_field ? whole : length_field;
}

// Maximum number of paths one scan can find.
inline constexpr size_t max_scan_paths = 32;
inline constexpr size_t max_path_length = 255;

}  // namespace skf
