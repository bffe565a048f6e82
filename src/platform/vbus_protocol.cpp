/*
 * Validates token file names, encodes paths so that lower-casing cannot damage them, builds and
 * parses SCSI messages, and runs the exchanges with HID and SCSI tokens. Each device call turns
 * its time-out into one deadline that its sends and receives share, so a slow send leaves less
 * time for the answer. The transport is reached through send_message, receive_message and drain
 * alone. Feature and SCSI requests drain the queue, send, then skip messages of other types until
 * the wanted one arrives.
 */
#include "platform/vbus_protocol.h"

#include <cstring>

namespace skf::platform {
namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The sense bytes follow this header, and the data of a read follow them.
constexpr size_t status_header = 6;  // status, moved (4), sense length
constexpr uint8_t dir_none = 0, dir_out = 1, dir_in = 2;

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Accepts 1 to 16 characters between `from` and the next delimiter and stores the delimiter's
// index in *end, from which the caller goes on parsing. On failure *end is left as it was.
bool scsi_name_field(const std::string& name, size_t from, char delimiter, size_t* end) {
  size_t e = name.find(delimiter, from);
  if (e == std::string::npos || e == from || e - from > 16) return false;
  for (size_t k = from; k < e; ++k)
    if (!name_char(name[k])) return false;
  *end = e;
  return true;
}

// Least significant byte first on any host: 0x1234 is written as 34 12 00 00.
void put_le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
}  // namespace

bool vbus_token_name_valid(const std::string& name, const std::string& suffix) {
  static const char head[] = "hid#vid_";
  const size_t fixed = 8 + 4 + 5 + 4 + 1;  // "hid#vid_" xxxx "&pid_" yyyy "#"
  // Guards the fixed indexes below and leaves room for one serial character. With ".sock" the
  // shortest name accepted has 22 + 1 + 5 = 28 characters.
  if (suffix.empty() || name.size() < fixed + 1 + suffix.size() || name.compare(0, 8, head) != 0) {
    return false;
  }
  if (name.compare(12, 5, "&pid_") != 0 || name[21] != '#') return false;
  for (size_t k : {8u, 9u, 10u, 11u, 17u, 18u, 19u, 20u}) {
    if (!is_lower_hex(name[k])) return false;
  }
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t k = fixed; k < name.size() - suffix.size(); ++k) {
    char c = name[k];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool vbus_scsi_token_name_valid(const std::string& name, const std::string& suffix) {
  static const char head[] = "usbstor#cdrom&ven_";
  const size_t h = sizeof head - 1;
  if (name.size() < h || name.compare(0, h, head) != 0) return false;
  size_t vendor_end = 0, product_end = 0;
  if (!scsi_name_field(name, h, '&', &vendor_end)) return false;
  // vendor_end is the index of a found '&', so the comparison starts inside the name; a remainder
  // that is too short simply compares unequal.
  if (name.compare(vendor_end, 6, "&prod_") != 0) return false;
  if (!scsi_name_field(name, vendor_end + 6, '#', &product_end)) return false;
  const size_t serial = product_end + 1;
  const size_t n = suffix.size();
  // Requiring serial + 1 + n characters keeps the suffix from overlapping the '#' or standing in
  // for an empty serial.
  if (n == 0 || name.size() < serial + 1 + n || name.compare(name.size() - n, n, suffix) != 0) return false;
  for (size_t k = serial; k < name.size() - n; ++k) {
    char c = name[k];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// "A1%" becomes "%a1%%". The result holds no ASCII capitals, so lowering it changes nothing.
std::string case_proof(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back('%');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Decodes into a local string, so *out changes only when the whole text is valid.
bool case_restore(const std::string& text, std::string* out) {
  std::string r;
  for (size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') return false;
    if (c != '%') {
      r.push_back(c);
      continue;
    }
    // Steps onto the character after '%'; a lone '%' at the end has no partner and is refused.
    if (++k == text.size()) return false;
    char n = text[k];
    if (n == '%') {
      r.push_back('%');
    } else if (n >= 'a' && n <= 'z') {
      r.push_back(static_cast<char>(n - 'a' + 'A'));
    } else {
      return false;
    }
  }
  *out = std::move(r);
  return true;
}

// An empty vector means the request was refused. It cannot be confused with a message, which has
// at least 7 bytes: direction, command length, one command byte and the 4-byte count. A 6-byte
// command reading 36 bytes gives 2, 6, the command, then 24 00 00 00 in hex, 12 bytes in all.
std::vector<uint8_t> vbus_scsi_message(const scsi_request& r) {
  if (r.cdb_length == 0 || r.cdb_length > scsi_request::max_cdb || r.data_length > 0xFFFFFFFFu)
    return {};
  // A transfer of zero bytes is sent as dir_none whatever its direction, and then a null data
  // pointer is accepted.
  const bool out = r.direction == scsi_direction::to_device && r.data_length > 0;
  const bool in = r.direction == scsi_direction::from_device && r.data_length > 0;
  if ((out || in) && r.data == nullptr) return {};
  std::vector<uint8_t> m;
  m.push_back(out ? dir_out : in ? dir_in : dir_none);
  m.push_back(static_cast<uint8_t>(r.cdb_length));
  m.insert(m.end(), r.cdb, r.cdb + r.cdb_length);
  put_le32(m, static_cast<uint32_t>(out || in ? r.data_length : 0));
  if (out) m.insert(m.end(), r.data, r.data + r.data_length);
  return m;
}

// The outcome is written only after all checks pass. For a read of 36 bytes without sense, a full
// answer is 6 + 0 + 36 = 42 bytes long.
bool vbus_scsi_parse_status(const uint8_t* p, size_t length, const scsi_request& request,
                            scsi_outcome* outcome) {
  if (length < status_header) return false;
  const size_t moved = get_le32(p + 1);
  const size_t sense = p[5];
  // Must precede the subtraction below, which would wrap around if the sense length ran past the
  // payload; it also bounds the copy into outcome->sense.
  if (sense > scsi_outcome::sense_room || status_header + sense > length) return false;
  const bool in = request.direction == scsi_direction::from_device;
  const size_t data = length - status_header - sense;
  // Data travel only towards the host on a read, and exactly the bytes the
  // count says; no request moves more than it asked for.
  if (moved > request.data_length || (in ? data != moved : data != 0)) return false;
  if (request.direction == scsi_direction::none && moved != 0) return false;
  outcome->status = p[0];
  outcome->moved = moved;
  outcome->sense_length = sense;
  if (sense > 0) std::memcpy(outcome->sense, p + status_header, sense);
  return true;
}

// With wait_forever the computed end time is meaningless, so the other methods test forever_
// before using it.
deadline::deadline(uint32_t timeout_ms)
    : forever_(timeout_ms == wait_forever), end_ms_(monotonic_ms() + timeout_ms) {}

uint32_t deadline::remaining_ms() const {
  if (forever_) return wait_forever;
  const uint64_t now = monotonic_ms();
  if (now >= end_ms_) return 0;
  const uint64_t left = end_ms_ - now;
  // A long finite wait is capped one below wait_forever so that it is not taken for an unlimited
  // one.
  return left >= wait_forever ? wait_forever - 1 : static_cast<uint32_t>(left);
}

int deadline::poll_timeout() const {
  if (forever_) return -1;
  const uint32_t left = remaining_ms();
  // A larger value would not fit in an int and could turn negative, which poll() reads as no
  // limit.
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

bool deadline::expired() const { return !forever_ && monotonic_ms() >= end_ms_; }

io_result vbus_hid_device::write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) {
  if (report == nullptr || length == 0) return io_result::failed;
  return send_message(vbus_output, report, length, deadline(timeout_ms));
}

io_result vbus_hid_device::read_report(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) {
  if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
  *got = 0;
  return receive_report(vbus_input, buffer, capacity, got, deadline(timeout_ms));
}

io_result vbus_hid_device::get_feature(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) {
  if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
  *got = 0;
  deadline until(timeout_ms);
  // A late answer to an earlier request must not pass for this one.
  if (!drain()) return io_result::failed;
  // The buffer serves both ways: its first byte names the report wanted, and the answer later
  // overwrites it.
  const uint8_t report_id = buffer[0];
  io_result sent = send_message(vbus_get_feature, &report_id, 1, until);
  if (sent != io_result::ok) return sent;
  return receive_report(vbus_feature, buffer, capacity, got, until);
}

int vbus_hid_device::query_caps(hid_caps* caps, uint32_t timeout_ms) {
  *caps = hid_caps{};
  deadline until(timeout_ms);
  if (send_message(vbus_get_caps, nullptr, 0, until) != io_result::ok) return -2;
  for (;;) {
    uint8_t type = 0;
    uint8_t payload[6];
    size_t length = 0;
    if (receive_message(&type, payload, sizeof payload, &length, until) != io_result::ok) return -2;
    // Messages of other types do not extend the wait.
    if (type != vbus_caps) {
      if (until.expired()) return -2;
      continue;
    }
    // length is the payload's full size, so a longer message is refused too, although only six
    // bytes were stored.
    if (length != sizeof payload) return -2;
    // Lengths are little-endian pairs: bytes 41 00 in hex give 65.
    caps->output_report_length = payload[0] | (payload[1] << 8);
    caps->input_report_length = payload[2] | (payload[3] << 8);
    caps->feature_report_length = payload[4] | (payload[5] << 8);
    return 0;
  }
}

// Waits for a message of the wanted type, discarding others. A report that
// is empty or larger than the buffer fails the call (it is consumed).
io_result vbus_hid_device::receive_report(uint8_t wanted, uint8_t* buffer, size_t capacity, size_t* got,
                                          const deadline& until) {
  for (;;) {
    uint8_t type = 0;
    size_t length = 0;
    io_result r = receive_message(&type, buffer, capacity, &length, until);
    if (r != io_result::ok) return r;
    // Messages of other types do not extend the wait: the deadline holds
    // however many of them arrive.
    if (type != wanted) {
      if (until.expired()) return io_result::timeout;
      continue;
    }
    // On this failure *got keeps the 0 set by the caller, though the buffer may already hold part
    // of the report.
    if (length == 0 || length > capacity) return io_result::failed;
    *got = length;
    return io_result::ok;
  }
}

io_result vbus_scsi_link::execute(const scsi_request& request, scsi_outcome* outcome) {
  if (outcome == nullptr) return io_result::failed;
  *outcome = scsi_outcome{};
  std::vector<uint8_t> m = vbus_scsi_message(request);
  // Refused before the queue is drained, so an invalid request leaves the connection untouched.
  if (m.empty()) return io_result::failed;
  deadline until(request.timeout_ms);
  // A late answer to an earlier request must not pass for this one.
  if (!drain()) return io_result::failed;
  io_result sent = send_message(vbus_scsi_command, m.data(), m.size(), until);
  if (sent != io_result::ok) return sent;
  const bool in = request.direction == scsi_direction::from_device;
  // Room for the largest valid answer: the header, full sense and, on a read, all the data
  // requested.
  std::vector<uint8_t> reply(status_header + scsi_outcome::sense_room + (in ? request.data_length : 0));
  for (;;) {
    uint8_t type = 0;
    size_t length = 0;
    io_result r = receive_message(&type, reply.data(), reply.size(), &length, until);
    if (r != io_result::ok) return r;
    if (type != vbus_scsi_status) continue;
    // The length may exceed what was stored, so it is compared with the buffer before the parser
    // relies on it.
    if (length > reply.size() || !vbus_scsi_parse_status(reply.data(), length, request, outcome))
      return io_result::failed;
    if (in && outcome->moved > 0) {
      // Read data start after the sense bytes actually sent, not after the full sense room. The
      // parser has already limited moved to data_length, so the copy fits the caller's buffer.
      const size_t at = status_header + outcome->sense_length;
      std::memcpy(request.data, reply.data() + at, outcome->moved);
    }
    return io_result::ok;
  }
}

}  // namespace skf::platform
