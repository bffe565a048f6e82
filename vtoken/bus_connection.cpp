#include "vtoken/bus_connection.h"

#include <algorithm>

#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

// Bounds on what one connection may have waiting, so a client that writes
// and never reads cannot make the server grow without limit.
constexpr size_t max_queued_messages = 1024;
constexpr size_t max_pending_replies = 64;
// A HID client's messages are at most a large-class report and its type.
constexpr size_t max_hid_message = 4096;

bytes message(uint8_t type, const bytes& payload) {
  bytes m;
  m.reserve(payload.size() + 1);
  m.push_back(type);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

}  // namespace

size_t bus_device::max_message() const { return kind == transport::scsi ? max_scsi_message : max_hid_message; }

bus_connection::bus_connection(bus_device& dev) : dev_(&dev) {
  if (dev.kind == transport::scsi) scsi_ = std::make_unique<scsi_target>(dev.tok, dev.id, dev.trace);
}
bus_connection::~bus_connection() = default;
bus_connection::bus_connection(bus_connection&&) noexcept = default;
bus_connection& bus_connection::operator=(bus_connection&&) noexcept = default;

void bus_connection::receive(const uint8_t* m, size_t n) {
  if (dead_ || n == 0) return;
  try {
    on_message(m, n);
  } catch (const std::exception&) {
    dead_ = true;  // out of memory for this connection: drop it, keep serving
  }
}

void bus_connection::on_message(const uint8_t* m, size_t n) {
  if (dev_->kind == transport::scsi) {
    // Mass-storage tokens answer SCSI commands only (no HID reports).
    if (m[0] != msg_scsi_command) return;
    std::optional<bytes> answer = scsi_->handle(m + 1, n - 1, dev_->transfer_size);
    if (answer) queue(message(msg_scsi_status, *answer));
    return;
  }
  const report_class rc = dev_->report;
  const report_lengths len = lengths_of(rc);
  const uint8_t type = m[0];
  const uint8_t* payload = m + 1;
  const size_t plen = n - 1;
  switch (type) {
    case msg_get_caps: {
      if (plen != 0) return;
      bytes caps(6);
      put_le16(&caps[0], len.output);
      put_le16(&caps[2], len.input);
      put_le16(&caps[4], len.feature);
      queue(message(msg_caps, caps));
      return;
    }
    case msg_output: {
      if (plen != len.output || payload[0] != 0) return;
      if (rc == report_class::large) {
        on_frame(payload + 1, plen - 1);
      } else if (assembler_.add(payload, plen) == chunk_assembler::result::complete) {
        bytes f = assembler_.take();
        on_frame(f.data(), f.size());
      }
      return;
    }
    case msg_get_feature: {
      if (len.feature == 0 || plen != 1 || payload[0] != 0) return;
      queue(message(msg_feature, next_feature_report()));
      return;
    }
    default:
      return;  // unknown type: dropped
  }
}

bytes bus_connection::next_feature_report() {
  if (replies_.empty()) return empty_report();
  pending_reply& r = replies_.front();
  if (r.not_ready > 0) {
    --r.not_ready;
    return empty_report();
  }
  bytes rep = std::move(r.reports.front());
  r.reports.pop_front();
  if (r.reports.empty()) replies_.pop_front();
  return rep;
}

void bus_connection::on_frame(const uint8_t* f, size_t n) {
  std::optional<request_frame> req = parse_request_frame(f, n);
  if (!req) return;  // not a frame: dropped
  token& tok = dev_->tok;
  exchange_result x = tok.exchange(sess_, req->apdu.data(), req->apdu.size());
  if (!x.answered) return;
  // A reply of the token's own that its frame cannot carry becomes a
  // length error; scripted replies go out as they are (cut to the report
  // in the large class) so tests can send oversized frames.
  if (!x.scripted && x.reply.size() > max_reply_bytes(dev_->report))
    x.reply = {static_cast<uint8_t>(sw::wrong_length >> 8),
               static_cast<uint8_t>(sw::wrong_length & 0xFF)};
  if (dev_->trace) dev_->trace->record(tok.name(), trace_, req->apdu.data(), req->apdu.size(), x.reply);
  std::vector<bytes> frames;
  if (x.fault && x.fault->stale_reply) {
    frame_fault stale;
    const uint8_t other = x.fault->sequence.value_or(static_cast<uint8_t>(req->sequence + 1));
    for (unsigned i = 0; i < x.fault->stale_frames; ++i)
      frames.push_back(build_reply_frame(*x.fault->stale_reply, other, &stale));
    frames.push_back(build_reply_frame(x.reply, req->sequence));
  } else {
    frames.push_back(build_reply_frame(x.reply, req->sequence, x.fault ? &*x.fault : nullptr));
  }
  for (const bytes& frame : frames) send_frame(frame);
}

void bus_connection::send_frame(const bytes& frame) {
  const report_class rc = dev_->report;
  if (rc == report_class::large) {
    bytes report(large_report_size, 0);
    std::copy_n(frame.begin(), std::min(frame.size(), large_frame_size), report.begin() + 1);
    queue(message(msg_input, report));
    return;
  }
  std::vector<bytes> reports = cut_into_reports(frame);
  if (rc == report_class::chunked) {
    for (auto& r : reports) queue(message(msg_input, r));
    return;
  }
  if (replies_.size() >= max_pending_replies) {
    dead_ = true;
    return;
  }
  replies_.push_back({dev_->tok.not_ready_chunks(), {reports.begin(), reports.end()}});
}

void bus_connection::queue(bytes m) {
  if (out_.size() >= max_queued_messages) {
    dead_ = true;
    return;
  }
  out_.push_back(std::move(m));
}

}  // namespace vtoken
