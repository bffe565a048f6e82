/*
 * Sends token commands as SCSI requests and collects the replies with separate read requests. The
 * scsi_frame functions build the command blocks and wrap or unwrap payloads, while request() is
 * the one place that reaches the platform device, sets the time limit and judges the outcome. A
 * send() is followed by a receive() for its reply; vendor_control() performs both halves itself
 * through the work_ buffer. It also depends on transfer_size_, which query_transfer_size()
 * updates. Without dev_, requests fail.
 */
#include "device/device_winscsi.h"

#include <algorithm>
#include <cstring>

#include "crypto/wipe.h"
#include "device/device_winhid.h"

namespace skf {

namespace scsi_frame {

namespace {
cdb vendor(uint8_t sub) {
  cdb c{};
  c[0] = op_vendor;
  c[1] = sub;
  // The nine signature bytes fill positions 2 to 10, directly behind the opcode and the sub-code
  // that tells writing from reading.
  std::memcpy(&c[2], signature, 9);
  return c;
}
}  // namespace

cdb command_write() { return vendor(vendor_write); }
cdb reply_read() { return vendor(vendor_read); }

cdb transfer_size_query() {
  cdb c{};
  c[0] = op_transfer_size;
  return c;
}

cdb setting(uint8_t value) {
  cdb c{};
  c[0] = op_setting;
  c[1] = value;
  return c;
}

cdb bulk_write_cdb(uint8_t mode, uint32_t value, uint16_t length) {
  cdb c{};
  c[0] = op_bulk;
  c[1] = bulk_write;
  c[2] = mode;
  // Both numbers go low byte first: a value of 0x0401 becomes 01 04 00 00 and a length of 100
  // becomes 64 00. The payload header in build_payload uses the opposite order.
  for (int k = 0; k < 4; ++k) c[3 + k] = static_cast<uint8_t>(value >> (8 * k));
  c[7] = static_cast<uint8_t>(length & 0xFF);
  c[8] = static_cast<uint8_t>(length >> 8);
  return c;
}

cdb bulk_read_cdb() {
  cdb c{};
  c[0] = op_bulk;
  c[1] = bulk_read;
  return c;
}

cdb inquiry() {
  cdb c{};
  c[0] = op_inquiry;
  // The length occupies a single byte here, so inquiry_length has to stay below 256.
  c[4] = static_cast<uint8_t>(inquiry_length);
  return c;
}

std::vector<uint8_t> build_payload(const uint8_t* command, size_t n) {
  // An empty vector means refusal. It cannot be confused with an empty command, which still
  // produces a header.
  if (n > max_payload) return {};
  std::vector<uint8_t> p(payload_header + n);
  p[0] = payload_tag;
  // High byte first: 300 command bytes are written as 01 2C.
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n & 0xFF);
  if (n > 0) std::memcpy(p.data() + payload_header, command, n);
  return p;
}

reply_code parse_reply(const uint8_t* data, size_t moved, uint8_t* out, size_t room, size_t* got) {
  if (moved == 0 || data[0] != payload_tag) return reply_code::bad_tag;
  // This guarantees that both length bytes arrived before they are read. Replies of up to four
  // bytes are refused, whatever length they state.
  if (moved <= 4) return reply_code::too_short;
  size_t m = (static_cast<size_t>(data[1]) << 8) | data[2];
  // The stated length must fit what really arrived as well as the caller's room; otherwise bytes
  // the token never sent would be passed on as reply data. On any failure *got is left alone.
  if (m > moved - payload_header || m > room) return reply_code::too_long;
  if (m > 0) std::memcpy(out, data + payload_header, m);
  *got = m;
  return reply_code::ok;
}

receive_result receive_result_of(reply_code code) {
  switch (code) {
    case reply_code::ok: return receive_result::ok;
    case reply_code::bad_tag: return receive_result::bad_tag;
    case reply_code::too_long: return receive_result::too_long;
    case reply_code::request_failed:
    // Neither code has a receive result of its own here, so both end as read_failed.
    case reply_code::too_short: break;
  }
  return receive_result::read_failed;
}

// Rounds up to a whole number of units: 0 stays 0, an exact multiple is unchanged, and one byte
// more costs a full unit.
size_t bulk_rounded(size_t length) { return (length + bulk_unit - 1) / bulk_unit * bulk_unit; }

}  // namespace scsi_frame

using platform::scsi_direction;

device_winscsi::device_winscsi(const std::string& path) {
  path_ = path.substr(0, max_path_length);
  name_ = device_name_for_path(path_);
}

device_winscsi::device_winscsi(const std::string& path, intptr_t os_handle) : device_winscsi(path) {
  // With ownership off, close() leaves dev_ in place, so the object works without open() and keeps
  // working after close().
  owns_handle_ = false;
  os_handle_ = os_handle;
  dev_ = platform::scsi_adopt(os_handle);
}

device_winscsi::~device_winscsi() {
  close();
  // vendor_control() wipes only the part it used; this covers the whole buffer before the memory
  // is released.
  if (!work_.empty()) secure_wipe(work_.data(), work_.size());
}

open_result device_winscsi::open() {
  if (!owns_handle_) {
    // The application's own handle: nothing to open, never closed here.
    if (!dev_) dev_ = platform::scsi_adopt(os_handle_);
    return dev_ ? open_result::ok : open_result::failed;
  }
  close();
  dev_ = platform::scsi_open(path_);
  return dev_ ? open_result::ok : open_result::failed;
}

int device_winscsi::close() {
  if (owns_handle_) dev_.reset();
  return 0;
}

uint32_t device_winscsi::wait_limit() const {
  // A pending request is waited for at least as long as the request's own
  // time-out: a shorter wait would abandon a command (a key generation) the
  // token is still working on. Only the listing's probe asks for less.
  const uint32_t wait = std::max(static_cast<uint32_t>(std::max<int32_t>(timeout_ms_, 0)),
                                 scsi_frame::request_timeout_ms);
  // The exchange limit is applied last, so it can go below the minimum above; 0 means there is no
  // such limit.
  return exchange_limit_ms_ > 0 ? std::min(wait, exchange_limit_ms_) : wait;
}

device_winscsi::request_result device_winscsi::request(const scsi_frame::cdb& cdb,
                                                       scsi_direction direction, uint8_t* data,
                                                       size_t length, size_t* moved) {
  // Cleared first, so a caller sees 0 bytes after any kind of failure.
  if (moved) *moved = 0;
  if (!dev_) return request_result::failed;
  platform::scsi_request rq;
  std::memcpy(rq.cdb, cdb.data(), scsi_frame::cdb_length);
  rq.cdb_length = scsi_frame::cdb_length;
  rq.direction = direction;
  rq.data = data;
  rq.data_length = length;
  rq.timeout_ms = wait_limit();
  platform::scsi_outcome out;
  auto r = dev_->execute(rq, &out);
  if (r == platform::io_result::timeout) return request_result::timed_out;
  if (r != platform::io_result::ok) return request_result::failed;
  // The platform may deliver the request while the device answers with an error status; that
  // counts as a failure too, and no byte count is reported.
  if (out.status != 0) return request_result::bad_status;
  // The count is clipped to the buffer, so callers can use it as a bound for reading data.
  if (moved) *moved = std::min(out.moved, length);
  return request_result::ok;
}

send_result device_winscsi::send_raw(const scsi_frame::cdb& cdb, const uint8_t* data, size_t length) {
  // With no bytes to send the request has no data phase, and data may be null, as in
  // set_transfer_option().
  auto dir = length > 0 ? scsi_direction::to_device : scsi_direction::none;
  // The platform does not write to the bytes of an outgoing request.
  auto r = request(cdb, dir, const_cast<uint8_t*>(data), length, nullptr);
  return r == request_result::ok ? send_result::ok : send_result::failed;
}

receive_result device_winscsi::receive_raw(const scsi_frame::cdb& cdb, uint8_t* buffer, size_t* length) {
  if (length == nullptr) return receive_result::read_failed;
  size_t moved = 0;
  // *length is the capacity going in and is replaced by the bytes moved only on success.
  auto r = request(cdb, scsi_direction::from_device, buffer, *length, &moved);
  if (r != request_result::ok) return receive_result::read_failed;
  *length = moved;
  return receive_result::ok;
}

send_result device_winscsi::send(const uint8_t* bytes, size_t length) {
  if (!dev_) return send_result::failed;
  std::vector<uint8_t> payload = scsi_frame::build_payload(bytes, length);
  if (payload.empty()) return send_result::failed;  // longer than the 16-bit length field
  auto r = send_raw(scsi_frame::command_write(), payload.data(), payload.size());
  // The payload holds a copy of the command, so it is wiped whether or not the request succeeded.
  secure_wipe(payload.data(), payload.size());
  return r;
}

receive_result device_winscsi::receive(uint8_t* buffer, size_t* length) {
  if (length == nullptr) return receive_result::read_failed;
  const size_t capacity = std::min(*length, scsi_frame::max_payload);
  // Room for the header is added on top, so a reply that exactly fills the caller's capacity still
  // fits.
  std::vector<uint8_t> data(capacity + scsi_frame::payload_header, 0);
  size_t moved = data.size();
  if (receive_raw(scsi_frame::reply_read(), data.data(), &moved) != receive_result::ok)
    return receive_result::read_failed;
  size_t got = 0;
  auto code = scsi_frame::parse_reply(data.data(), moved, buffer, capacity, &got);
  secure_wipe(data.data(), data.size());
  // *length changes only for an accepted reply; otherwise the caller keeps its capacity value.
  if (code == scsi_frame::reply_code::ok) *length = got;
  return scsi_frame::receive_result_of(code);
}

int device_winscsi::is_gone() {
  uint8_t reply[scsi_frame::inquiry_length] = {};
  size_t length = sizeof reply;
  if (receive_raw(scsi_frame::inquiry(), reply, &length) != receive_result::ok) return 1;
  // The array starts as zeros, so a request that succeeds without moving any bytes also gives 2.
  return reply[0] == 0 ? 2 : 0;
}

int device_winscsi::query_transfer_size(int32_t* value) {
  uint8_t bytes[4] = {};
  size_t length = sizeof bytes;
  // Staying at 0 is how a failed or short answer reaches the default below. The bytes are
  // little-endian: 00 00 01 00 is 65536.
  uint32_t v = 0;
  if (receive_raw(scsi_frame::transfer_size_query(), bytes, &length) == receive_result::ok &&
      length == 4) {
    v = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
        (uint32_t{bytes[3]} << 24);
  }
  // A failed query, an answer of 0 or one that does not fit the field
  // leaves the default.
  transfer_size_ = (v == 0 || v > 0x7FFFFFFF) ? scsi_frame::default_transfer_size
                                               : static_cast<int32_t>(v);
  // The caller receives the value in effect, default included, and the return is 0 even when the
  // token did not answer.
  if (value) *value = transfer_size_;
  return 0;
}

int device_winscsi::set_transfer_option(int32_t value) {
  // Only the low byte is sent, so 0x1FF has the same effect as 0xFF.
  auto r = send_raw(scsi_frame::setting(static_cast<uint8_t>(value & 0xFF)), nullptr, 0);
  return r == send_result::ok ? 0 : 1;
}

transmit_result device_winscsi::vendor_control(const vendor_control_args& a) {
  constexpr transmit_result too_long_or_write_failed = transmit_send_failed;
  constexpr transmit_result read_failed = transmit_receive_failed;
  const size_t n = a.input_length;
  // The transfer is measured in whole units, so the buffer and transfer-size limits apply to
  // rounded, while the output needs room only for n.
  const size_t rounded = scsi_frame::bulk_rounded(n);
  // Refused before anything is sent: a length the CDB's 16-bit field cannot
  // state, more than the work buffer or the token's transfer size, input
  // missing, or an output that cannot take the n bytes.
  if (n > scsi_frame::max_bulk_input || rounded > scsi_frame::bulk_work_buffer ||
      transfer_size_ < 0 || static_cast<size_t>(transfer_size_) < rounded ||
      (n > 0 && (a.input == nullptr || a.output == nullptr)) || a.output_capacity < n ||
      a.output_length == nullptr) {
    return too_long_or_write_failed;
  }
  // Allocated on first use and kept for later calls, which touch only its first rounded bytes.
  if (work_.empty()) work_.resize(scsi_frame::bulk_work_buffer);
  // Zeroes the padding between n and rounded. The command block states n, yet the full rounded
  // length goes out.
  std::fill(work_.begin(), work_.begin() + static_cast<long>(rounded), uint8_t{0});
  if (n > 0) std::memcpy(work_.data(), a.input, n);
  transmit_result result = transmit_ok;
  size_t moved = rounded;
  if (send_raw(scsi_frame::bulk_write_cdb(a.direction, a.alg_id, static_cast<uint16_t>(n)),
               work_.data(), rounded) != send_result::ok) {
    result = too_long_or_write_failed;
  } else {
    // Removes the input before the read, so it cannot be mistaken for data returned by the token.
    std::fill(work_.begin(), work_.begin() + static_cast<long>(rounded), uint8_t{0});
    // Fewer bytes back than went out would leave part of the output unset.
    if (receive_raw(scsi_frame::bulk_read_cdb(), work_.data(), &moved) != receive_result::ok ||
        moved < n) {
      result = read_failed;
    } else {
      // The output is written only after a complete read, and the input was copied beforehand, so
      // both may be the same buffer.
      if (n > 0) std::memcpy(a.output, work_.data(), n);
      *a.output_length = n;
    }
  }
  // Reached after success and after either failure, so neither input nor output stays in the kept
  // buffer.
  secure_wipe(work_.data(), rounded);
  return result;
}

}  // namespace skf
