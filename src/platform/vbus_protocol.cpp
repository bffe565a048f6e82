#include "platform/vbus_protocol.h"

namespace skf::platform {
namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool vbus_token_name_valid(const std::string& name, const std::string& suffix) {
  static const char head[] = "hid#vid_";
  const size_t fixed = 8 + 4 + 5 + 4 + 1;  // "hid#vid_" xxxx "&pid_" yyyy "#"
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

deadline::deadline(uint32_t timeout_ms)
    : forever_(timeout_ms == wait_forever), end_ms_(monotonic_ms() + timeout_ms) {}

uint32_t deadline::remaining_ms() const {
  if (forever_) return wait_forever;
  const uint64_t now = monotonic_ms();
  if (now >= end_ms_) return 0;
  const uint64_t left = end_ms_ - now;
  return left >= wait_forever ? wait_forever - 1 : static_cast<uint32_t>(left);
}

int deadline::poll_timeout() const {
  if (forever_) return -1;
  const uint32_t left = remaining_ms();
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
    if (type != vbus_caps) continue;
    if (length != sizeof payload) return -2;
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
    if (type != wanted) continue;
    if (length == 0 || length > capacity) return io_result::failed;
    *got = length;
    return io_result::ok;
  }
}

}  // namespace skf::platform
