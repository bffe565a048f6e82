/*
 * Carries one command from its header fields to encoded bytes, and then to the parsed reply.
 * encode() works in two calls: with a null buffer it settles the form and gives the size, and with
 * a real one it checks the lengths against the case and writes the bytes. Both calls take the size
 * from encoded_length(), so its figures must match what the write switch emits. decode() splits
 * the answer into data and status word on the same object.
 */
#include "apdu/apdu_command.h"

#include <cstring>

namespace skf {

apdu_command::apdu_command(int32_t command_case, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                           const char* name)
    : case_(command_case), cla_(cla), ins_(ins), p1_(p1), p2_(p2) {
  // At most 64 bytes go into the zeroed 65-byte name_, so a longer name is cut and still ends in a
  // zero.
  if (name != nullptr) memcpy(name_, name, strnlen(name, 64));
}

apdu_command::~apdu_command() {
  // Command data may carry key material or cryptograms.
  if (!data_.empty()) memset(data_.data(), 0, data_.size());
}

void apdu_command::set_data(const uint8_t* bytes, size_t n) {
  // Wiped before assign(), which may free the old storage or leave old bytes past a shorter new
  // length.
  if (!data_.empty()) memset(data_.data(), 0, data_.size());
  data_.assign(bytes, bytes + n);
  lc_ = static_cast<int32_t>(n);
}

void apdu_command::set_le(int32_t n) {
  le_ = n;
  reply_length_ = n < 0 ? 0 : static_cast<size_t>(n);
}

apdu_command* apdu_command::clone() const {
  return new apdu_command(case_, cla_, ins_, p1_, p2_, name_);
}

void apdu_command::choose_form() {
  if (case_ == case2_auto || case_ == case3_auto || case_ == case4_auto) {
    // Le 256 turns 0x22 into 0x02, Le 257 turns it into 0x12. The result replaces case_, so later
    // calls keep that form.
    case_ = (le_ > 256 ? 0x10 : 0) | (case_ & 0x0F);
  }
}

size_t apdu_command::encoded_length() const {
  size_t lc = lc_ < 0 ? 0 : static_cast<size_t>(lc_);
  switch (case_) {
    case case1:
      return 4;
    case case2_short:
      return 5;
    case case3_short:
    case case4_short:
      return 5 + lc;
    case case2_ext:
      return 7;
    case case3_ext:
      return 7 + lc;
    case case4_ext:
      return 9 + lc;
    default:
      return 0;
  }
}

int apdu_command::encode(uint8_t* buffer, size_t* length) {
  if (length == nullptr) return apdu_invalid;
  choose_form();
  if (buffer == nullptr) {
    *length = encoded_length();
    return apdu_ok;
  }
  const size_t data_len = data_.size();
  if (case_ > 15) {
    if ((case_ & 0x10) == 0 || le_ > 65536 || lc_ > 65535) return apdu_invalid;
  } else if (case_ != case1) {
    if (le_ > 256 || lc_ > 255) return apdu_invalid;
  }
  // Negative lengths must be refused before the switch below casts lc_ to size_t.
  if (le_ < 0 || lc_ < 0) return apdu_invalid;
  switch (case_ & 0x0F) {
    case 1:
      if (data_len != 0 || lc_ != 0 || le_ != 0) return apdu_invalid;
      break;
    case 2:
      if (data_len != 0 || lc_ != 0) return apdu_invalid;
      break;
    case 3:
      if (data_len == 0 || lc_ == 0 || le_ != 0 || data_len != static_cast<size_t>(lc_))
        return apdu_invalid;
      break;
    case 4:
      if (data_len == 0 || lc_ == 0 || data_len != static_cast<size_t>(lc_)) return apdu_invalid;
      break;
    default:
      return apdu_invalid;
  }
  const size_t need = encoded_length();
  // Case 0x11, for example, passes the checks above but has no encoding, so it ends here.
  if (need == 0) return apdu_no_length;
  if (*length < need) return apdu_buffer_small;

  uint8_t* p = buffer;
  *p++ = cla_;
  *p++ = ins_;
  *p++ = p1_;
  *p++ = p2_;
  switch (case_) {
    case case1:
      break;
    case case2_short:
      *p++ = static_cast<uint8_t>(le_ & 0xFF);  // 256 is written as 0x00
      break;
    case case3_short:
    case case4_short:
      *p++ = static_cast<uint8_t>(lc_);
      memcpy(p, data_.data(), data_len);
      p += data_len;
      break;
    case case2_ext:
      *p++ = 0;
      *p++ = static_cast<uint8_t>((le_ >> 8) & 0xFF);  // 65536 is written as 00 00
      *p++ = static_cast<uint8_t>(le_ & 0xFF);
      break;
    // Lc 300 is written as 00 01 2C. The leading zero marks the extended form, so the Le after the
    // data takes only two bytes.
    case case3_ext:
    case case4_ext:
      *p++ = 0;
      *p++ = static_cast<uint8_t>(lc_ >> 8);
      *p++ = static_cast<uint8_t>(lc_ & 0xFF);
      memcpy(p, data_.data(), data_len);
      p += data_len;
      if (case_ == case4_ext) {
        *p++ = static_cast<uint8_t>((le_ >> 8) & 0xFF);
        *p++ = static_cast<uint8_t>(le_ & 0xFF);
      }
      break;
  }
  *length = need;
  return apdu_ok;
}

int apdu_command::decode(const uint8_t* reply, size_t n) {
  // A bare 90 00 is a complete reply without data. Anything shorter fails and leaves the earlier
  // reply fields as they were.
  if (reply == nullptr || n < 2) return apdu_no_length;
  sw1_ = reply[n - 2];
  sw2_ = reply[n - 1];
  reply_length_ = n - 2;
  reply_.assign(reply, reply + (n - 2));
  return apdu_ok;
}

}  // namespace skf
