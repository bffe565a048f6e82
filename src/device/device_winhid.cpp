#include "device/device_winhid.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "crypto/base64.h"
#include "crypto/sha1.h"

namespace skf {

std::string device_name_for_path(const std::string& path) {
  uint8_t digest[20];
  sha1(path.data(), path.size(), digest);
  return base64_encode(digest, sizeof digest);
}

namespace hid_frame {

uint8_t next_sequence(uint32_t& counter) {
  ++counter;
  if (counter >= 256) counter = 1;
  return static_cast<uint8_t>(counter);
}

namespace {
void put_le16(uint8_t* field, size_t v) {
  field[0] = static_cast<uint8_t>(v & 0xFF);
  field[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void put_be16(uint8_t* field, size_t v) {
  field[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
  field[1] = static_cast<uint8_t>(v & 0xFF);
}
size_t le16(const uint8_t* field) {
  return static_cast<size_t>(field[0]) | (size_t{field[1]} << 8);
}
size_t be16(const uint8_t* field) { return (static_cast<size_t>(field[0]) << 8) | field[1]; }
}  // namespace

size_t build_request(uint8_t seq, const uint8_t* command, size_t n, uint8_t* out, size_t room) {
  if (header + n > room || n > 0xFFFF - 3) return 0;
  header_view h = {};
  memcpy(h.marker, request_marker, sizeof h.marker);
  put_le16(h.payload_length, n + 3);
  h.sequence = seq;
  h.tag = payload_tag;
  put_be16(h.data_length, n);
  memcpy(out, &h, sizeof h);
  if (n > 0) memcpy(out + header, command, n);
  return header + n;
}

uint8_t sequence_of(const uint8_t* frame, size_t available) {
  if (available < header) return 0;
  header_view h;
  memcpy(&h, frame, sizeof h);
  return h.sequence;
}

bool answers(const uint8_t* frame, size_t available, uint8_t request_seq) {
  const uint8_t s = sequence_of(frame, available);
  return s == 0 || s == request_seq;
}

receive_result parse_reply(const uint8_t* frame, size_t available, size_t frame_limit, uint8_t* out,
                           size_t room, size_t* got) {
  if (available < header) return reply_read_failed;
  header_view h;
  memcpy(&h, frame, sizeof h);
  if (h.marker[0] != reply_marker && h.marker[1] != reply_marker) return reply_bad_marker;
  if (le16(h.frame_length) > frame_limit) return reply_too_long;
  if (h.tag != payload_tag) return reply_bad_tag;
  size_t m = be16(h.data_length);
  // The payload must lie inside what arrived and fit the caller's room.
  if (header + m > available || m > room) return reply_read_failed;
  if (m > 0) memcpy(out, frame + header, m);
  *got = m;
  return reply_ok;
}

}  // namespace hid_frame

uint32_t& winhid_sequence() {
  static uint32_t counter = 0;
  return counter;
}

uint32_t& winhid_hs_sequence() {
  static uint32_t counter = 0;
  return counter;
}

namespace {
bool io_ok(platform::io_result r) { return r == platform::io_result::ok; }

// One chunk report as read (got bytes of it arrived): flags, then the bytes
// it counts.
int decode_chunk(const hid_frame::chunk_view& report, size_t got, uint8_t* buffer, size_t* length,
                 bool* first, bool* last) {
  constexpr size_t head = offsetof(hid_frame::chunk_view, payload);
  if (got < head) return 1;
  size_t n = report.flags & hid_frame::flag_count_mask;
  if (head + n > got) return 1;
  *first = (report.flags & hid_frame::flag_first) != 0;
  *last = (report.flags & hid_frame::flag_last) != 0;
  if (n > 0) memcpy(buffer, report.payload, n);
  *length = n;
  return 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// hid_report_device

hid_report_device::hid_report_device(const std::string& path) {
  path_ = path.substr(0, max_path_length);
  name_ = device_name_for_path(path_);
}

uint32_t hid_report_device::effective_timeout() {
  if (timeout_ms_ < 5000) timeout_ms_ = 5000;
  return static_cast<uint32_t>(timeout_ms_);
}

void hid_report_device::start_exchange() {
  uint32_t ms = effective_timeout();
  if (exchange_limit_ms_ > 0) ms = std::min(ms, exchange_limit_ms_);
  exchange_.emplace(ms);
}

uint32_t hid_report_device::exchange_left() {
  if (!exchange_) start_exchange();
  return exchange_->left_ms();
}

// ---------------------------------------------------------------------------
// device_winhid

device_winhid::device_winhid(const std::string& path) : hid_report_device(path) {}

device_winhid::~device_winhid() { close(); }

open_result device_winhid::open() {
  close();
  dev_ = platform::hid_open(path_);
  if (!dev_) {
    platform::sleep_ms(1000);
    dev_ = platform::hid_open(path_);
  }
  return dev_ ? open_result::ok : open_result::failed;
}

int device_winhid::close() {
  dev_.reset();
  return 0;
}

namespace {
// One report of device_winhid: report ID, then the whole frame.
struct large_report_view {
  uint8_t report_id;
  uint8_t frame[hid_frame::large_frame];
};
static_assert(sizeof(large_report_view) == hid_frame::large_report, "HID large report layout");
}  // namespace

send_result device_winhid::send(const uint8_t* bytes, size_t length) {
  large_report_view report = {};
  uint8_t seq = hid_frame::next_sequence(winhid_sequence());
  if (hid_frame::build_request(seq, bytes, length, report.frame, sizeof report.frame) == 0)
    return send_result::failed;
  if (!dev_) return send_result::failed;
  start_exchange();
  if (!dev_->flush_input()) return send_result::failed;
  uint32_t timeout = exchange_left();
  if (timeout == 0 ||
      !io_ok(dev_->write_report(reinterpret_cast<const uint8_t*>(&report), sizeof report, timeout)))
    return send_result::failed;
  last_seq_ = seq;
  return send_result::ok;
}

receive_result device_winhid::receive(uint8_t* buffer, size_t* length) {
  if (!dev_ || length == nullptr) return hid_frame::reply_read_failed;
  exchange_closer closer{*this};
  large_report_view report;
  size_t got = 0;
  const uint8_t seq = static_cast<uint8_t>(winhid_sequence());
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    uint32_t timeout = exchange_left();
    if (timeout == 0) return hid_frame::reply_read_failed;
    memset(&report, 0, sizeof report);
    if (!io_ok(
            dev_->read_report(reinterpret_cast<uint8_t*>(&report), sizeof report, &got, timeout))) {
      return hid_frame::reply_read_failed;
    }
    answered = hid_frame::answers(report.frame, sizeof report.frame, seq);
  }
  // A frame of another request (a late reply of an earlier command) is never
  // taken as this command's answer.
  if (!answered || got < 1) return hid_frame::reply_read_failed;
  // The frame is the report behind its ID byte; a short report is zero-filled.
  return hid_frame::parse_reply(report.frame, sizeof report.frame, hid_frame::large_reply_limit,
                                buffer, *length, length);
}


// ---------------------------------------------------------------------------
// device_winhid_hs

device_winhid_hs::device_winhid_hs(const std::string& path) : hid_report_device(path) {}

device_winhid_hs::device_winhid_hs(const std::string& path, intptr_t os_handle)
    : device_winhid_hs(path) {
  owns_handle_ = false;
  os_handle_ = os_handle;
  dev_ = platform::hid_adopt(os_handle);
}

device_winhid_hs::~device_winhid_hs() { close(); }

open_result device_winhid_hs::open() {
  if (!owns_handle_) {
    // The application's own handle: nothing to open, never closed here.
    if (!dev_) dev_ = platform::hid_adopt(os_handle_);
    return open_result::ok;
  }
  close();
  for (int attempt = 0; attempt < 5 && !dev_; ++attempt) {
    dev_ = platform::hid_open(path_);
    if (!dev_) platform::sleep_ms(1000);
  }
  // A device that failed to open fails at its first write.
  return open_result::ok;
}

int device_winhid_hs::close() {
  if (owns_handle_) dev_.reset();
  return 0;
}

int device_winhid_hs::write_chunk(const uint8_t* bytes, size_t length, bool first, bool last) {
  if (!dev_ || length > hid_frame::chunk_payload) return 1;
  uint32_t timeout = exchange_left();
  if (timeout == 0) return 1;
  hid_frame::chunk_view report = {};
  report.flags = static_cast<uint8_t>((first ? hid_frame::flag_first : 0) |
                                      (last ? hid_frame::flag_last : 0) | length);
  if (length > 0) memcpy(report.payload, bytes, length);
  platform::io_result r =
      dev_->write_report(reinterpret_cast<const uint8_t*>(&report), sizeof report, timeout);
  if (r == platform::io_result::ok) return 0;
  return r == platform::io_result::timeout ? 1 : 2;
}

int device_winhid_hs::read_chunk(uint8_t* buffer, size_t* length, bool* first, bool* last) {
  if (!dev_) return 1;
  uint32_t timeout = exchange_left();
  if (timeout == 0) return 1;
  hid_frame::chunk_view report = {};
  size_t got = 0;
  if (!io_ok(dev_->read_report(reinterpret_cast<uint8_t*>(&report), sizeof report, &got, timeout)))
    return 1;
  return decode_chunk(report, got, buffer, length, first, last);
}

int device_winhid_hs::receive_chunks(uint8_t* buffer, size_t* total) {
  // A reply refused for outgrowing the buffer leaves its tail in the pipe,
  // and the token may still be sending it when the next request flushes the
  // input: such chunks come before the first chunk of the next reply. The
  // frame therefore starts at a chunk flagged first (and starts again at
  // one). A frame's 16-bit length bounds what an earlier reply can leave.
  constexpr size_t max_reads =
      (0x10000 + hid_frame::chunked_buffer) / hid_frame::chunk_payload + 2;
  size_t sum = 0;
  size_t i = 0;
  bool started = false, overflow = false;
  for (size_t reads = 0;; ++reads) {
    if (reads == max_reads) return 1;
    uint8_t chunk[hid_frame::chunk_payload];
    size_t n = 0;
    bool first = false, last = false;
    if (read_chunk(chunk, &n, &first, &last) != 0) return 1;
    if (first && !overflow) {
      started = true;
      sum = 0;
      i = 0;
    }
    if (!started) continue;
    size_t offset = hid_frame::chunk_payload * i++;
    // A reply that outgrows the assembly buffer is refused, never stored;
    // its remaining chunks are still read up to its last one (within the
    // exchange's deadline), so that they cannot pass for the next reply.
    if (overflow || offset + n > hid_frame::chunked_buffer) {
      overflow = true;
      if (last) return 1;
      continue;
    }
    if (n > 0) memcpy(buffer + offset, chunk, n);
    sum += n;
    if (last) break;
  }
  *total = sum;
  return 0;
}

send_result device_winhid_hs::send(const uint8_t* bytes, size_t length) {
  uint8_t frame[hid_frame::chunked_buffer];
  uint8_t seq = hid_frame::next_sequence(winhid_hs_sequence());
  size_t total = hid_frame::build_request(seq, bytes, length, frame, sizeof frame);
  if (total == 0) return send_result::failed;
  start_exchange();
  // Stale input is discarded once, before the frame's first chunk: nothing
  // can legitimately arrive between the chunks of one request (the token
  // answers only a complete frame), so a drain per chunk would only cost a
  // receive call each.
  if (!dev_ || !dev_->flush_input()) return send_result::failed;
  const size_t full = total / hid_frame::chunk_payload;
  const size_t rest = total % hid_frame::chunk_payload;
  for (size_t i = 0; i < full; ++i) {
    bool first = i == 0;
    bool last = (i + 1 == full) && rest == 0;
    if (write_chunk(frame + i * hid_frame::chunk_payload, hid_frame::chunk_payload, first, last) != 0)
      return send_result::failed;
  }
  if (rest > 0 && write_chunk(frame + full * hid_frame::chunk_payload, rest, full == 0, true) != 0)
    return send_result::failed;
  last_seq_ = seq;
  return send_result::ok;
}

receive_result device_winhid_hs::receive(uint8_t* buffer, size_t* length) {
  if (length == nullptr) return hid_frame::reply_read_failed;
  exchange_closer closer{*this};
  uint8_t frame[hid_frame::chunked_buffer];
  size_t total = 0;
  const uint8_t seq = static_cast<uint8_t>(winhid_hs_sequence());
  bool answered = false;
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
    // Only the bytes that arrived are read past the header, so zeroing the
    // header is enough to make a short frame read as zeros.
    memset(frame, 0, hid_frame::header);
    if (receive_chunks(frame, &total) != 0) return hid_frame::reply_read_failed;
    answered = hid_frame::answers(frame, sizeof frame, seq);
  }
  // A frame of another request is never taken as this command's answer.
  if (!answered) return hid_frame::reply_read_failed;
  return hid_frame::parse_reply(frame, total, hid_frame::chunked_reply_limit, buffer, *length,
                                length);
}


// ---------------------------------------------------------------------------
// device_winhid_ctrl_io

int device_winhid_ctrl_io::read_chunk(uint8_t* buffer, size_t* length, bool* first, bool* last) {
  if (!dev_) return 1;
  uint32_t timeout = exchange_left();
  if (timeout == 0) return 1;
  hid_frame::chunk_view report = {};  // report ID 0
  size_t got = 0;
  if (!io_ok(dev_->get_feature(reinterpret_cast<uint8_t*>(&report), sizeof report, &got, timeout)))
    return 1;
  return decode_chunk(report, got, buffer, length, first, last);
}

int device_winhid_ctrl_io::receive_chunks(uint8_t* buffer, size_t* total) {
  // The token may need a while: poll with growing pauses, but never past the
  // exchange's deadline, so a silent or dripping token cannot hang the caller.
  pause_ms(std::min<uint32_t>(5, exchange_left()));
  size_t sum = 0;
  size_t i = 0;
  int pause = 1;
  for (;;) {
    uint8_t chunk[hid_frame::chunk_payload];
    size_t n = 0;
    bool first = false, last = false;
    if (read_chunk(chunk, &n, &first, &last) != 0) return 1;
    if (n > 0) {
      size_t offset = hid_frame::chunk_payload * i;
      if (offset + n > hid_frame::chunked_buffer) return 1;
      memcpy(buffer + offset, chunk, n);
      sum += n;
      ++i;
    }
    if (last) break;
    if (n == 0) {
      uint32_t left = exchange_left();
      if (left == 0) return 1;
      pause = (pause % 10) + 1;
      pause_ms(std::min<uint32_t>(static_cast<uint32_t>(20 * pause), left));
    }
  }
  *total = sum;
  return 0;
}

}  // namespace skf
