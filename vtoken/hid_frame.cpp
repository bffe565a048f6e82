/*
 * Requests and replies are wrapped and unwrapped here. For chunked input, chunk_assembler gathers
 * reports until the last chunk, and parse_request_frame then checks the frame and extracts its
 * APDU; replies pass through build_reply_frame and then cut_into_reports. Only the assembler keeps
 * state between calls, and its take is meant to follow a complete result.
 */
#include "vtoken/hid_frame.h"

#include <algorithm>

namespace vtoken {

report_lengths lengths_of(report_class c) {
  switch (c) {
    case report_class::large:
      return {large_report_size, large_report_size, 0};
    case report_class::chunked:
      return {small_report_size, small_report_size, 0};
    case report_class::feature:
      return {small_report_size, small_report_size, small_report_size};
  }
  return {0, 0, 0};
}

size_t max_reply_bytes(report_class c) {
  if (c == report_class::large) return large_frame_size - frame_header_size;
  // The payload length also counts the tag and the two APDU length bytes, so 1092 leaves 1089
  // reply bytes.
  return max_chunked_reply_length - 3;
}

std::optional<request_frame> parse_request_frame(const uint8_t* f, size_t n) {
  if (f == nullptr || n < frame_header_size) return std::nullopt;
  if (f[0] != 0xFE || f[1] != 0x01) return std::nullopt;
  const size_t payload = get_le16(f + 16);
  // The payload starts at byte 20, and n is at least 23 here, so the subtraction cannot wrap. A
  // 5-byte APDU needs payload 8 and n of at least 28.
  if (payload < 3 || payload > n - 20) return std::nullopt;
  if (f[20] != 0x12) return std::nullopt;
  const size_t apdu_len = get_be16(f + 21);
  // Together with the check above this keeps 23 + apdu_len within n; payload bytes after the APDU
  // are ignored.
  if (apdu_len > payload - 3) return std::nullopt;
  request_frame r;
  r.sequence = f[19];
  r.apdu.assign(f + frame_header_size, f + frame_header_size + apdu_len);
  return r;
}

bytes build_reply_frame(const bytes& reply, uint8_t sequence, const frame_fault* fault) {
  const size_t m = reply.size();
  bytes f(frame_header_size + m, 0);
  f[0] = 0x00;
  f[1] = 0xAA;
  put_le16(&f[2], static_cast<uint16_t>(m + 3));
  f[19] = sequence;
  f[20] = 0x12;
  put_be16(&f[21], static_cast<uint16_t>(m));
  std::copy(reply.begin(), reply.end(), f.begin() + frame_header_size);
  // Applied last and to header fields only: the reply bytes and the frame's real size stay, so a
  // faulted length can disagree with them.
  if (fault) {
    if (fault->byte0) f[0] = *fault->byte0;
    if (fault->byte1) f[1] = *fault->byte1;
    if (fault->frame_length) put_le16(&f[2], *fault->frame_length);
    if (fault->sequence) f[19] = *fault->sequence;
    if (fault->tag) f[20] = *fault->tag;
    if (fault->inner_length) put_be16(&f[21], *fault->inner_length);
  }
  return f;
}

std::vector<bytes> cut_into_reports(const bytes& frame) {
  std::vector<bytes> out;
  size_t pos = 0;
  // The loop body runs once even for an empty frame, giving one report flagged both first and
  // last. A 100-byte frame gives 63 bytes with flags 0xBF, then 37 with 0x65.
  do {
    const size_t k = std::min(chunk_data_size, frame.size() - pos);
    bytes r(small_report_size, 0);
    uint8_t flags = static_cast<uint8_t>(k);
    if (pos == 0) flags |= chunk_first;
    if (pos + k == frame.size()) flags |= chunk_last;
    r[1] = flags;
    std::copy(frame.begin() + static_cast<long>(pos), frame.begin() + static_cast<long>(pos + k),
              r.begin() + 2);
    out.push_back(std::move(r));
    pos += k;
  } while (pos < frame.size());
  return out;
}

bytes empty_report() { return bytes(small_report_size, 0); }

chunk_assembler::result chunk_assembler::add(const uint8_t* report, size_t n) {
  if (report == nullptr || n != small_report_size || report[0] != 0) {
    open_ = false;
    buf_.clear();
    return result::dropped;
  }
  const uint8_t flags = report[1];
  const size_t count = flags & chunk_count_mask;
  // A first chunk restarts assembly even while a frame is open; the unfinished one is discarded.
  if (flags & chunk_first) {
    open_ = true;
    buf_.clear();
  } else if (!open_) {
    return result::dropped;
  }
  if (buf_.size() + count > max_chunked_frame) {
    open_ = false;
    buf_.clear();
    return result::dropped;
  }
  // The count mask allows at most 63, so the copy ends within the 65 bytes checked above.
  buf_.insert(buf_.end(), report + 2, report + 2 + count);
  if (flags & chunk_last) {
    open_ = false;
    // Moved out so the next frame can start in buf_; a finished frame not yet taken is overwritten
    // by the next one.
    done_ = std::move(buf_);
    buf_.clear();
    return result::complete;
  }
  return result::more;
}

bytes chunk_assembler::take() { return std::move(done_); }

}  // namespace vtoken
