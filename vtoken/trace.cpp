#include "vtoken/trace.h"

#include "vtoken/apdu.h"
#include "vtoken/dispatcher.h"

namespace vtoken {

namespace {

// What the trace never shows. Offsets count bytes of the whole command data
// (all pieces of a chained command); "app ID" is the 2-byte application ID
// that leads the data of the application-level commands.
const std::vector<mask_rule> rules = {
    // The application record carries both PINs in plain text: administrator
    // PIN at 32-47, user PIN at 52-67 (behind the app ID for the update).
    {"CreateApplication", 0x80, 0x20, -1, -1, false, 32, 48},
    {"CreateApplication", 0x80, 0x20, -1, -1, false, 52, 68},
    {"UpdateApplication", 0xC0, 0x62, -1, -1, false, 2 + 32, 2 + 48},
    {"UpdateApplication", 0xC0, 0x62, -1, -1, false, 2 + 52, 2 + 68},
    // PIN commands that carry the caller's PIN bytes unchanged: everything
    // after the app ID (old and new PIN, administrator and new user PIN).
    {"VerifyPin_MS", 0x80, 0x18, 0x01, -1, false, 2, whole_field},
    {"ChangePin_ms", 0x84, 0x16, 0x01, -1, false, 2, whole_field},
    {"UnblockPin_MS", 0x84, 0x1A, 0x00, 0x01, false, 2, whole_field},
    // A plain session key (SKF_SetSessionKey, SKF_SetSymmKey): the 32-byte
    // key field behind app ID, container ID and algorithm identifier.
    {"SetSessionKey", 0xC0, 0x12, 0x00, -1, false, 8, 40},
    // Plain private keys: the whole data field of every piece.
    {"ImportExtRSAKeyPair", 0xC0, 0x20, -1, -1, false, 0, whole_field},
    {"ImportExtECCKeyPair", 0xC0, 0x2C, -1, -1, false, 0, whole_field},
    {"ImportExtRsaKeyPairToRam", 0xC0, 0x84, 0x01, -1, false, 0, whole_field},
    {"ImportExtECCKeyPairToRam", 0xC0, 0x84, 0x02, -1, false, 0, whole_field},
    // The new device authentication key.
    {"ChangeDevAuthKeyEx", 0xC0, 0x36, -1, -1, false, 0, whole_field},
    // Key pairs generated into working memory come back with their private
    // part in the reply.
    {"GenExtRSAKeyPair", 0xC0, 0x80, 0x01, -1, true, 0, whole_field},
    {"GenExtSM2KeyPair", 0xC0, 0x80, 0x02, -1, true, 0, whole_field},
};

bool matches(const mask_rule& r, bool reply, const uint8_t* apdu) {
  return r.reply == reply && r.cla == (apdu[0] & ~chaining_bit) && r.ins == apdu[1] &&
         (r.p1 < 0 || r.p1 == apdu[2]) && (r.p2 < 0 || r.p2 == apdu[3]);
}

std::string hex_masked(const uint8_t* p, size_t n, const std::vector<bool>& mask) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (mask[i]) {
      s += "xx";
    } else {
      s.push_back(digits[p[i] >> 4]);
      s.push_back(digits[p[i] & 15]);
    }
  }
  return s;
}

// Marks bytes [start, start + count) of p's mask that lie in [from, to) of a
// field whose first byte here is at field offset `base`.
void mark(std::vector<bool>& mask, size_t start, size_t count, size_t base, size_t from,
          size_t to) {
  for (size_t i = 0; i < count; ++i) {
    size_t at = base + i;
    if (at >= from && at < to) mask[start + i] = true;
  }
}

}  // namespace

const std::vector<mask_rule>& mask_rules() { return rules; }

std::string trace_command_text(const uint8_t* apdu, size_t n, trace_cursor& cursor) {
  std::vector<bool> mask(n, false);
  if (n < 4) {
    cursor.open = false;
    return hex_masked(apdu, n, mask);
  }
  bool any = false;
  for (const auto& r : rules) any = any || matches(r, false, apdu);
  command c;
  if (parse_apdu(apdu, n, c) != parse_result::ok) {
    // The data field cannot be found: hide everything behind the header of
    // a command that may carry a secret. A malformed piece ends a chain.
    if (any) mark(mask, 4, n - 4, 0, 0, whole_field);
    cursor.open = false;
    return hex_masked(apdu, n, mask);
  }
  const uint8_t cla = apdu[0] & ~chaining_bit;
  const bool continues = cursor.open && cursor.cla == cla && cursor.ins == apdu[1] &&
                         cursor.p1 == apdu[2] && cursor.p2 == apdu[3];
  const size_t base = continues ? cursor.offset : 0;
  const size_t data_at = c.extended ? 7 : 5;
  const size_t data_len = c.data.size();
  if (any && data_len > 0) {
    for (const auto& r : rules)
      if (matches(r, false, apdu)) mark(mask, data_at, data_len, base, r.from, r.to);
  }
  if (apdu[0] & chaining_bit) {
    cursor = {true, cla, apdu[1], apdu[2], apdu[3], base + data_len};
  } else {
    cursor.open = false;
  }
  return hex_masked(apdu, n, mask);
}

std::string trace_reply_text(const uint8_t* apdu, size_t n, const bytes& reply) {
  std::vector<bool> mask(reply.size(), false);
  if (n >= 4 && reply.size() > 2) {
    for (const auto& r : rules)
      if (matches(r, true, apdu)) mark(mask, 0, reply.size() - 2, 0, r.from, r.to);
  }
  return hex_masked(reply.data(), reply.size(), mask);
}

void apdu_trace::record(const std::string& token_name, trace_cursor& cursor, const uint8_t* apdu,
                        size_t n, const bytes& reply) {
  std::string lines = "> " + token_name + " " + trace_command_text(apdu, n, cursor) + "\n< " +
                      token_name + " " + trace_reply_text(apdu, n, reply) + "\n";
  std::lock_guard lock(mu_);
  append(lines);
}

}  // namespace vtoken
