// Tokens reached through HID reports, in three classes:
//   device_winhid          one 1093-byte output report per request frame,
//                          one 1093-byte input report per reply frame;
//   device_winhid_hs       frames cut into 65-byte reports with chunk flags;
//   device_winhid_ctrl_io  written like hs, replies polled as feature reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "device/device_base.h"
#include "platform/platform.h"

namespace skf {

// Standard Base64 of the SHA-1 digest of the path: the name a device object
// has until the token reports its own.
std::string device_name_for_path(const std::string& path);

namespace hid_frame {
// The frame header in front of every command and reply. Lengths in the
// header are little-endian, the payload length big-endian.
struct header_view {
  uint8_t marker[2];        // 0xFE 0x01 in a request; a reply has 0xAA in one of them
  uint8_t frame_length[2];  // reply: the frame's length
  uint8_t reserved[12];
  uint8_t payload_length[2];  // request: tag, length and command bytes (n + 3)
  uint8_t reserved2;
  uint8_t sequence;        // the request's number; a reply's, or 0
  uint8_t tag;             // payload tag
  uint8_t data_length[2];  // n, the command (or reply) bytes that follow
};
static_assert(sizeof(header_view) == 23, "HID frame header layout");

inline constexpr size_t header = sizeof(header_view);  // frame bytes before the command
inline constexpr uint8_t request_marker[2] = {0xFE, 0x01};
inline constexpr uint8_t reply_marker = 0xAA;
inline constexpr uint8_t payload_tag = 0x12;
inline constexpr size_t large_frame = 1092;   // device_winhid frame
inline constexpr size_t large_report = 1093;
inline constexpr size_t large_reply_limit = 1076;
inline constexpr size_t chunked_buffer = 2048;
inline constexpr size_t chunked_reply_limit = 1092;
inline constexpr size_t chunk_report = 65;
inline constexpr size_t chunk_payload = 63;
inline constexpr uint8_t flag_first = 0x80;
inline constexpr uint8_t flag_last = 0x40;
inline constexpr uint8_t flag_count_mask = 0x3F;

// One chunk report of the chunked classes: report ID, flags with the count
// of payload bytes, then the payload.
struct chunk_view {
  uint8_t report_id;
  uint8_t flags;
  uint8_t payload[chunk_payload];
};
static_assert(sizeof(chunk_view) == chunk_report, "HID chunk report layout");

// The sequence number of a frame (0 when too short to hold one).
uint8_t sequence_of(const uint8_t* frame, size_t available);
// Whether a reply frame answers the request of sequence number request_seq:
// it carries that number, or 0 (which tokens may use for every reply).
bool answers(const uint8_t* frame, size_t available, uint8_t request_seq);

// Builds a request frame for a command into out (room bytes); returns its
// length or 0 when it does not fit.
size_t build_request(uint8_t seq, const uint8_t* command, size_t n, uint8_t* out, size_t room);
// The next value of a sequence counter: 1, 2, ..., 255, 1, ...
uint8_t next_sequence(uint32_t& counter);

// Results of parse_reply (the transports' receive codes).
inline constexpr receive_result reply_ok = receive_result::ok;
inline constexpr receive_result reply_read_failed = receive_result::read_failed;
inline constexpr receive_result reply_bad_marker = receive_result::bad_marker;
inline constexpr receive_result reply_too_long = receive_result::too_long;
inline constexpr receive_result reply_bad_tag = receive_result::bad_tag;
// Checks a reply frame of `available` bytes (the frame-length limit given)
// and copies its payload into out (room bytes). An inner length that does not
// fit the frame or the room is a read failure.
receive_result parse_reply(const uint8_t* frame, size_t available, size_t frame_limit, uint8_t* out,
                           size_t room, size_t* got);
}  // namespace hid_frame

// Sequence counters, process-wide: one for device_winhid, one shared by the
// two chunked classes.
uint32_t& winhid_sequence();
uint32_t& winhid_hs_sequence();

// What the report classes share: the path and the name derived from it, the
// opened platform device, the timeout and the last request's sequence
// number.
class hid_report_device : public device_base {
 public:
  void set_timeout(int32_t ms) override { timeout_ms_ = ms; }
  void set_exchange_limit(uint32_t ms) override { exchange_limit_ms_ = ms; }
  int32_t timeout_ms() const { return timeout_ms_; }
  int is_hid() const override { return 1; }

  // Test seam: the opened platform device.
  void adopt_for_test(std::unique_ptr<platform::hid_device> dev) { dev_ = std::move(dev); }

 protected:
  explicit hid_report_device(const std::string& path);
  // The time-out of one exchange: the set one, raised to at least 5 s.
  uint32_t effective_timeout();
  // One deadline holds for a whole exchange, however many reports, chunks,
  // polls or frame retries it takes: the send starts it (a receive without
  // a send starts its own), every report wait gets what is left of it, and
  // the end of the receive closes it.
  void start_exchange();
  // Milliseconds left of the exchange under way; 0 once it has run out.
  uint32_t exchange_left();
  void end_exchange() { exchange_.reset(); }
  // Closes the exchange when a receive returns, whichever way.
  struct exchange_closer {
    hid_report_device& d;
    ~exchange_closer() { d.end_exchange(); }
  };
  std::unique_ptr<platform::hid_device> dev_;
  int32_t timeout_ms_ = 5000;
  uint32_t exchange_limit_ms_ = 0;
  std::optional<time_limit> exchange_;
  uint8_t last_seq_ = 0;
};

class device_winhid : public hid_report_device {
 public:
  explicit device_winhid(const std::string& path);
  ~device_winhid() override;

  open_result open() override;
  int close() override;
  send_result send(const uint8_t* bytes, size_t length) override;
  receive_result receive(uint8_t* buffer, size_t* length) override;
  size_t max_command_length() const override {
    return hid_frame::large_frame - hid_frame::header;
  }
  size_t max_reply_length() const override { return hid_frame::large_frame - hid_frame::header; }
};

class device_winhid_hs : public hid_report_device {
 public:
  explicit device_winhid_hs(const std::string& path);
  // Around a device the application opened itself; its handle stays open.
  device_winhid_hs(const std::string& path, intptr_t os_handle);
  ~device_winhid_hs() override;

  open_result open() override;
  int close() override;
  send_result send(const uint8_t* bytes, size_t length) override;
  receive_result receive(uint8_t* buffer, size_t* length) override;
  size_t max_command_length() const override {
    return hid_frame::chunked_buffer - hid_frame::header;
  }
  // The reply frame's length field (tag, length and reply bytes) may not
  // exceed chunked_reply_limit, which bounds a reply well below the buffer.
  size_t max_reply_length() const override { return hid_frame::chunked_reply_limit - 3; }

  virtual int receive_chunks(uint8_t* buffer, size_t* total);
  int write_chunk(const uint8_t* bytes, size_t length, bool first, bool last);
  virtual int read_chunk(uint8_t* buffer, size_t* length, bool* first, bool* last);

 protected:
  bool owns_handle_ = true;
  intptr_t os_handle_ = -1;
};

class device_winhid_ctrl_io : public device_winhid_hs {
 public:
  explicit device_winhid_ctrl_io(const std::string& path) : device_winhid_hs(path) {}
  int receive_chunks(uint8_t* buffer, size_t* total) override;
  int read_chunk(uint8_t* buffer, size_t* length, bool* first, bool* last) override;
};

}  // namespace skf
