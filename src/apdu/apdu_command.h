// One command APDU of the token's command set: header, data, expected reply
// length, and after the exchange the reply and status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skf {

// Encoding forms. The low four bits are the ISO 7816-4 case, 0x10 selects
// extended lengths, 0x20 lets encode() choose short or extended by Le.
enum apdu_case : int32_t {
  case1 = 1,
  case2_short = 2,
  case3_short = 3,
  case4_short = 4,
  case2_ext = 0x12,
  case3_ext = 0x13,
  case4_ext = 0x14,
  case2_auto = 0x22,
  case3_auto = 0x23,
  case4_auto = 0x24,
};

inline constexpr int apdu_ok = 0;
inline constexpr int apdu_invalid = -1300;
inline constexpr int apdu_buffer_small = -1303;
inline constexpr int apdu_no_length = -1400;

inline constexpr uint8_t cla_chaining = 0x10;

class apdu_command {
 public:
  apdu_command(int32_t command_case, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
               const char* name);
  ~apdu_command();
  apdu_command(const apdu_command&) = delete;
  apdu_command& operator=(const apdu_command&) = delete;

  void set_data(const uint8_t* bytes, size_t n);
  void set_le(int32_t n);
  void set_timeout(int32_t ms) { timeout_ = ms; }
  void set_chaining() { cla_ |= cla_chaining; }
  void clear_chaining() { cla_ &= static_cast<uint8_t>(~cla_chaining); }
  void set_p1(uint8_t v) { p1_ = v; }
  void set_p2(uint8_t v) { p2_ = v; }

  // A new command with the same case, header and name, and nothing else.
  apdu_command* clone() const;

  // With a null buffer: stores the encoded length (choosing the form first)
  // and returns 0. Otherwise validates and writes the bytes.
  int encode(uint8_t* buffer, size_t* length);
  int decode(const uint8_t* reply, size_t n);

  uint32_t status_word() const { return static_cast<uint32_t>(sw1_ * 256 + sw2_); }
  const uint8_t* reply(size_t* length) const {
    if (length) *length = reply_length_;
    return reply_.empty() ? nullptr : reply_.data();
  }
  size_t reply_length() const { return reply_length_; }
  int32_t timeout() const { return timeout_; }
  const char* name() const { return name_; }
  int32_t command_case() const { return case_; }
  uint8_t cla() const { return cla_; }
  uint8_t ins() const { return ins_; }
  uint8_t p1() const { return p1_; }
  uint8_t p2() const { return p2_; }
  int32_t lc() const { return lc_; }
  int32_t le() const { return le_; }

  // Encoded length of the current case, 0 for a case that cannot be encoded.
  size_t encoded_length() const;

 private:
  void choose_form();

  int32_t case_;
  uint8_t cla_, ins_, p1_, p2_;
  int32_t lc_ = 0;
  int32_t le_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> reply_;
  size_t reply_length_ = 0;
  int32_t sw1_ = 0;
  int32_t sw2_ = 0;
  char name_[65] = {};
  int32_t timeout_ = 0;
};

}  // namespace skf
