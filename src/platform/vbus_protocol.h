// What the virtual HID bus clients of every system share (docs/vbus.md):
// the message types, the token file names, the time limit of a call, and
// the HID device on one bus connection, over a transport that each system
// provides (sockets on POSIX, pipes on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace skf::platform {

// Message types on the bus.
enum vbus_message : uint8_t {
  vbus_output = 0x01,
  vbus_get_feature = 0x02,
  vbus_get_caps = 0x03,
  vbus_input = 0x81,
  vbus_feature = 0x82,
  vbus_caps = 0x83,
  vbus_scsi_command = 0x11,
  vbus_scsi_status = 0x91,
};

// "hid#vid_xxxx&pid_yyyy#<serial><suffix>", lower-case hex, a non-empty
// serial of [A-Za-z0-9_-]. The suffix is ".sock" for the POSIX sockets and
// ".pipe" for the Windows marker files.
bool vbus_token_name_valid(const std::string& name, const std::string& suffix);

// A point in monotonic time after which a wait gives up. wait_forever (as
// the time-out) never expires.
class deadline {
 public:
  explicit deadline(uint32_t timeout_ms);
  bool forever() const { return forever_; }
  // Milliseconds left: wait_forever for no limit, 0 when expired.
  uint32_t remaining_ms() const;
  // The same as a poll() time-out: -1 for no limit.
  int poll_timeout() const;
  bool expired() const;

 private:
  bool forever_;
  uint64_t end_ms_;
};

// A HID device on one connection of the bus: the client's rules of
// docs/vbus.md over whole messages that the subclass moves.
class vbus_hid_device : public hid_device {
 public:
  // All queued messages go, whatever their type: answers to earlier requests
  // are stale once the caller starts a new exchange.
  bool flush_input() override { return drain(); }
  io_result write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) override;
  io_result read_report(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override;
  io_result get_feature(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override;
  // The capability query: GET_CAPS, then up to timeout_ms for CAPS (other
  // messages are skipped). 0, or -2 when no six-byte CAPS came.
  int query_caps(hid_caps* caps, uint32_t timeout_ms);

 protected:
  // Sends one message: the type byte, then length bytes of data.
  virtual io_result send_message(uint8_t type, const uint8_t* data, size_t length,
                                 const deadline& until) = 0;
  // Receives one message: its type, its payload into buffer (at most
  // capacity bytes) and the payload's full length, which exceeds capacity
  // when the payload did not fit (the rest is discarded with the message).
  virtual io_result receive_message(uint8_t* type, uint8_t* buffer, size_t capacity, size_t* length,
                                    const deadline& until) = 0;
  // Discards every queued message. False when the connection is closed or broken.
  virtual bool drain() = 0;

 private:
  io_result receive_report(uint8_t wanted, uint8_t* buffer, size_t capacity, size_t* got,
                           const deadline& until);
};

}  // namespace skf::platform
