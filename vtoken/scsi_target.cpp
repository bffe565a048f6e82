#include "vtoken/scsi_target.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"
#include "vtoken/trace.h"

namespace vtoken {

namespace {

constexpr uint8_t dir_none = 0, dir_out = 1, dir_in = 2;
constexpr char signature[] = "VIZAVIDER";
constexpr size_t inquiry_size = 128;
constexpr size_t max_payload = 0xFFFF;

// Additional sense codes (sense key 5, ILLEGAL REQUEST).
constexpr uint8_t asc_invalid_opcode = 0x20;
constexpr uint8_t asc_invalid_field = 0x24;
constexpr uint8_t asc_sequence_error = 0x2C;

struct message {
  uint8_t direction;
  const uint8_t* cdb;
  size_t cdb_length;
  uint32_t length;  // out: data bytes; in: the most to return
  const uint8_t* data;
};

std::optional<message> parse(const uint8_t* m, size_t n) {
  if (n < 2) return std::nullopt;
  message x{m[0], m + 2, m[1], 0, nullptr};
  if (x.direction > dir_in || x.cdb_length < 1 || x.cdb_length > 16 || n < 2 + x.cdb_length + 4)
    return std::nullopt;
  const uint8_t* p = m + 2 + x.cdb_length;
  x.length = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  x.data = p + 4;
  size_t data = n - (2 + x.cdb_length + 4);
  if (x.direction == dir_out ? data != x.length : data != 0) return std::nullopt;
  if (x.direction == dir_none && x.length != 0) return std::nullopt;
  return x;
}

// The SCSI_STATUS payload: status, bytes moved (little-endian), sense
// length, sense, then the data read.
bytes answer(uint8_t st, size_t moved, const bytes& sense, const bytes& data) {
  bytes r;
  r.reserve(6 + sense.size() + data.size());
  r.push_back(st);
  for (int k = 0; k < 4; ++k) r.push_back(static_cast<uint8_t>(moved >> (8 * k)));
  r.push_back(static_cast<uint8_t>(sense.size()));
  r.insert(r.end(), sense.begin(), sense.end());
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

bytes status(uint8_t st, const bytes& data = {}, size_t moved_out = 0) {
  return answer(st, data.empty() ? moved_out : data.size(), {}, data);
}

bytes check_condition(uint8_t asc) {
  // Fixed-format sense data: ILLEGAL REQUEST with the additional code.
  bytes sense(18, 0);
  sense[0] = 0x70;
  sense[2] = 0x05;
  sense[7] = 10;
  sense[12] = asc;
  return answer(scsi_status::check_condition, 0, sense, {});
}

bool vendor_cdb(const message& x, uint8_t sub) {
  return x.cdb_length >= 11 && x.cdb[0] == 0xFE && x.cdb[1] == sub &&
         std::memcmp(x.cdb + 2, signature, 9) == 0;
}

void put_field(bytes& b, size_t at, size_t width, const std::string& text) {
  for (size_t k = 0; k < width; ++k) b[at + k] = k < text.size() ? static_cast<uint8_t>(text[k]) : ' ';
}

}  // namespace

std::optional<bytes> bulk_cipher(token& t, uint32_t alg, bool encrypt, const uint8_t* p, size_t n) {
  return t.with_lock([&]() -> std::optional<bytes> {
    if (sym::sm4_mode_of(alg) != sym::mode::ecb || n % sym::block != 0) return std::nullopt;
    auto& slots = sym::state(t).slots;
    auto it = std::find_if(slots.rbegin(), slots.rend(), [&](const sym::key_slot& s) { return s.alg == alg; });
    if (it == slots.rend()) return std::nullopt;
    sym::cipher c(sym::mode::ecb, encrypt, it->key, {});
    return n == 0 ? bytes{} : c.update(p, n);
  });
}

scsi_target::scsi_target(token& t, const scsi_identity& id, apdu_trace* trace)
    : tok_(t), id_(id), trace_(trace), cursor_(std::make_unique<trace_cursor>()) {}

scsi_target::~scsi_target() {
  if (bulk_out_) OPENSSL_cleanse(bulk_out_->data(), bulk_out_->size());
  if (reply_) OPENSSL_cleanse(reply_->data(), reply_->size());
}

std::optional<bytes> scsi_target::handle(const uint8_t* m, size_t n, uint32_t transfer_size) {
  std::optional<message> parsed = parse(m, n);
  if (!parsed) return std::nullopt;
  const message& x = *parsed;
  const uint8_t op = x.cdb[0];

  if (vendor_cdb(x, 0x01)) {  // command write
    if (x.direction != dir_out || x.length < 3 || x.data[0] != 0x12) return check_condition(asc_invalid_field);
    size_t len = get_be16(x.data + 1);
    if (len > x.length - 3) return check_condition(asc_invalid_field);
    reply_.reset();
    exchange_result r = tok_.exchange(sess_, x.data + 3, len);
    if (r.answered) {
      if (!r.scripted && r.reply.size() > max_payload)
        r.reply = {static_cast<uint8_t>(sw::wrong_length >> 8), static_cast<uint8_t>(sw::wrong_length & 0xFF)};
      if (trace_) trace_->record(tok_.name(), *cursor_, x.data + 3, len, r.reply);
      reply_ = std::move(r.reply);
    }
    return status(scsi_status::good, {}, x.length);
  }
  if (vendor_cdb(x, 0x02)) {  // reply read
    if (x.direction != dir_in) return check_condition(asc_invalid_field);
    if (!reply_) return check_condition(asc_sequence_error);
    bytes payload(3);
    payload[0] = 0x12;
    put_be16(&payload[1], static_cast<uint16_t>(std::min(reply_->size(), max_payload)));
    payload.insert(payload.end(), reply_->begin(), reply_->end());
    OPENSSL_cleanse(reply_->data(), reply_->size());
    reply_.reset();
    // A read shorter than the payload moves what it asked for, as a device does.
    if (payload.size() > x.length) payload.resize(x.length);
    return status(scsi_status::good, payload);
  }
  switch (op) {
    case 0xF9: {  // transfer size
      if (x.direction != dir_in) return check_condition(asc_invalid_field);
      bytes v(4);
      put_le32(v.data(), transfer_size);
      v.resize(std::min<size_t>(4, x.length));
      return status(scsi_status::good, v);
    }
    case 0xFB:  // one-byte setting
      if (x.cdb_length < 2 || x.direction != dir_none) return check_condition(asc_invalid_field);
      setting_ = x.cdb[1];
      return status(scsi_status::good);
    case 0xFF: {
      if (x.cdb_length < 9) return check_condition(asc_invalid_field);
      if (x.cdb[1] == 0x01) {  // bulk write
        const uint8_t mode = x.cdb[2];
        const uint32_t alg = uint32_t{x.cdb[3]} | (uint32_t{x.cdb[4]} << 8) |
                             (uint32_t{x.cdb[5]} << 16) | (uint32_t{x.cdb[6]} << 24);
        const size_t len = get_le16(x.cdb + 7);
        bulk_out_.reset();
        if (x.direction != dir_out || x.length % bulk_unit != 0 || x.length > transfer_size ||
            x.length > max_bulk_bytes || len > x.length || mode > 1)
          return check_condition(asc_invalid_field);
        std::optional<bytes> out = bulk_cipher(tok_, alg, mode == 1, x.data, len);
        if (!out) return check_condition(asc_invalid_field);
        out->resize(x.length, 0);
        bulk_out_ = std::move(out);
        return status(scsi_status::good, {}, x.length);
      }
      if (x.cdb[1] == 0x02) {  // bulk read
        if (x.direction != dir_in) return check_condition(asc_invalid_field);
        if (!bulk_out_) return check_condition(asc_sequence_error);
        bytes out = std::move(*bulk_out_);
        bulk_out_.reset();
        if (out.size() > x.length) out.resize(x.length);
        bytes a = status(scsi_status::good, out);
        OPENSSL_cleanse(out.data(), out.size());
        return a;
      }
      return check_condition(asc_invalid_field);
    }
    case 0x12: {  // INQUIRY
      if (x.direction != dir_in || x.cdb_length < 6) return check_condition(asc_invalid_field);
      bytes d(inquiry_size, 0);
      d[0] = 0x05;  // CD-ROM
      d[1] = 0x80;  // removable
      d[2] = 0x05;
      d[3] = 0x02;
      d[4] = 31;
      put_field(d, 8, 8, id_.vendor);
      put_field(d, 16, 16, id_.product);
      put_field(d, 32, 4, id_.revision);
      d.resize(std::min<size_t>({d.size(), x.length, x.cdb[4]}));
      return status(scsi_status::good, d);
    }
    default:
      return check_condition(asc_invalid_opcode);
  }
}

}  // namespace vtoken
