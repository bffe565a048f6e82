// What the virtual HID bus clients of every system share (docs/vbus.md):
// the message types, the token file names, the time limit of a call, and
// the HID device on one bus connection, over a transport that each system
// provides (sockets on POSIX, pipes on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// "usbstor#cdrom&ven_<vendor>&prod_<product>#<serial><suffix>": vendor and
// product 1 to 16 characters of [a-z0-9_-], serial of [A-Za-z0-9_-]; the
// suffix as for HID tokens.
bool vbus_scsi_token_name_valid(const std::string& name, const std::string& suffix);

// Device paths of mass-storage tokens must survive lowering ASCII capitals
// (the SCSI enumerator stores paths lower-cased), so capitals of the token's
// path are written as '%' and the small letter, and '%' as "%%".
std::string case_proof(const std::string& text);
// The inverse; false for a text case_proof cannot have written.
bool case_restore(const std::string& text, std::string* out);

// The SCSI_COMMAND message for a request, and the outcome carried by a
// SCSI_STATUS payload (false when it is malformed or moves more than the
// request asked for).
std::vector<uint8_t> vbus_scsi_message(const scsi_request& request);
bool vbus_scsi_parse_status(const uint8_t* payload, size_t length, const scsi_request& request,
                            scsi_outcome* outcome);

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

// One connection of the bus, moving whole messages; each system's client
// supplies it (sockets on POSIX, pipes on Windows).
class vbus_link {
 public:
  virtual ~vbus_link() = default;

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
};

// A HID device on one connection of the bus: the client's rules of
// docs/vbus.md over the connection's messages.
class vbus_hid_device : public hid_device, protected vbus_link {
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

 private:
  io_result receive_report(uint8_t wanted, uint8_t* buffer, size_t capacity, size_t* got,
                           const deadline& until);
};

// A mass-storage token on one connection of the bus: one SCSI_COMMAND, then
// the next SCSI_STATUS (other types skipped) within the request's time-out.
class vbus_scsi_link : public scsi_device, protected vbus_link {
 public:
  io_result execute(const scsi_request& request, scsi_outcome* outcome) override;
};

}  // namespace skf::platform
