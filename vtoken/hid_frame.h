// The token's HID framing: request and reply frames, and the 65-byte
// reports that carry them in pieces.
//
// Request frame: FE 01, 14 zero bytes, payload length L (bytes 16-17,
// little-endian), a zero byte, the sequence number (19), then the payload:
// tag 0x12 (20), APDU length n (21-22, big-endian), the APDU (23 ..).
// Reply frame: the same layout with the marker 0xAA in byte 1 (byte 0 is
// zero), the payload length at bytes 2-3 (little-endian), the request's
// sequence number at 19, and the reply bytes (data, SW1, SW2) as payload.
//
// 65-byte reports: byte 0 the report ID (0), byte 1 the chunk flags (bit 7
// first chunk, bit 6 last chunk, bits 0-5 the number of frame bytes, up to
// 63), bytes 2-64 the frame bytes, zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vtoken/bytes.h"

namespace vtoken {

enum class report_class { large, chunked, feature };

struct report_lengths {
  uint16_t output, input, feature;
};
report_lengths lengths_of(report_class c);

inline constexpr size_t large_report_size = 1093;
inline constexpr size_t large_frame_size = large_report_size - 1;
inline constexpr size_t small_report_size = 65;
inline constexpr size_t chunk_data_size = 63;
inline constexpr size_t frame_header_size = 23;
// The largest request frame assembled from 65-byte reports.
inline constexpr size_t max_chunked_frame = 2048;
// The largest payload length (bytes 2-3) a host accepts in a reply frame.
inline constexpr size_t max_large_reply_length = 1076;
inline constexpr size_t max_chunked_reply_length = 1092;

inline constexpr uint8_t chunk_first = 0x80;
inline constexpr uint8_t chunk_last = 0x40;
inline constexpr uint8_t chunk_count_mask = 0x3F;

// The most reply bytes (data + SW) one reply frame of the class carries.
size_t max_reply_bytes(report_class c);

// Changes to a reply frame (test hook); set fields replace what would be written.
struct frame_fault {
  std::optional<uint8_t> byte0;          // normally 0x00
  std::optional<uint8_t> byte1;          // normally 0xAA
  std::optional<uint16_t> frame_length;  // bytes 2-3
  std::optional<uint8_t> sequence;       // byte 19
  std::optional<uint8_t> tag;            // byte 20, normally 0x12
  std::optional<uint16_t> inner_length;  // bytes 21-22
  // Frames that answer another request (the fault's sequence, these reply
  // bytes) go out before the true reply, which then follows undistorted: a
  // late answer to an earlier request, as a reader may meet it.
  std::optional<bytes> stale_reply;
  unsigned stale_frames = 1;
};

struct request_frame {
  uint8_t sequence = 0;
  bytes apdu;
};

// Checks a request frame (header FE 01, payload length at least 3 and within
// the bytes given, tag 0x12, APDU length within the payload) and extracts
// the APDU. nullopt for anything else.
std::optional<request_frame> parse_request_frame(const uint8_t* f, size_t n);

// The reply frame for the reply bytes, answering `sequence`.
bytes build_reply_frame(const bytes& reply, uint8_t sequence, const frame_fault* fault = nullptr);

// Cuts a frame into 65-byte reports with chunk flags.
std::vector<bytes> cut_into_reports(const bytes& frame);

// The report of a feature read while no reply is ready: flags 0, no bytes.
bytes empty_report();

// Puts request frames back together from 65-byte reports.
class chunk_assembler {
 public:
  enum class result { more, complete, dropped };
  // Takes one report (report ID, flags, 63 bytes). A chunk without the first
  // flag while no frame is open, a report with a nonzero ID or of the wrong
  // length, and a frame growing beyond max_chunked_frame are dropped (the
  // open frame with them).
  result add(const uint8_t* report, size_t n);
  // The completed frame (after add() returned complete).
  bytes take();

 private:
  bool open_ = false;
  bytes buf_;
  bytes done_;
};

}  // namespace vtoken
