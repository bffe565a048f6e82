// Shared part of the harnesses that drive exported functions: a reader of
// the fuzzer's bytes, guarded output buffers and the check that a status is
// one the interface defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "skf/skf.h"

namespace api_fuzz {

// Takes bytes from the front of the input; past its end every read is zero.
class reader {
 public:
  reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  uint32_t u32() { return (uint32_t{u16()} << 16) | u16(); }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> b(n, 0);
    size_t avail = pos_ < size_ ? (size_ - pos_ < n ? size_ - pos_ : n) : 0;
    if (avail > 0) std::memcpy(b.data(), data_ + pos_, avail);
    pos_ += avail;
    return b;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

[[noreturn]] inline void fault() { __builtin_trap(); }

// A status the interface defines: a SAR_* code, one of this family's, or a
// token status word without a code of its own passed through as itself.
inline bool defined_status(ULONG st) {
  if (st <= 0xFFFF) return true;
  if (st >= SAR_FAIL && st <= SAR_REACH_MAX_CONTAINER_COUNT) return true;
  if (st >= SKF_SAR_LOGIN_REQUIRED && st <= SKF_SAR_SW_6A9A) return true;
  switch (st) {
    case SKF_SAR_PENDING:
    case SKF_SAR_CANCELLED:
    case SKF_SAR_SW_6F09:
    case SKF_SAR_SW_6F0A:
    case SKF_SAR_SW_6F0B:
    case SKF_SAR_ESEAL_INVALID_APPLICATION:
    case SKF_SAR_ESEAL_BUFFER_TOO_SMALL:
      return true;
    default:
      return false;
  }
}

inline ULONG checked(ULONG st) {
  if (!defined_status(st)) fault();
  return st;
}

constexpr uint8_t fill = 0xA5;
constexpr size_t guard = 32;

// A caller's output buffer of `room` bytes with a guard after it: on success
// nothing past the reported length may change, on failure nothing past the
// room, and never the guard.
class out_buffer {
 public:
  explicit out_buffer(size_t room) : room_(room), mem_(room + guard, fill) {}
  BYTE* data() { return mem_.data(); }
  char* chars() { return reinterpret_cast<char*>(mem_.data()); }
  ULONG room() const { return static_cast<ULONG>(room_); }

  // `len` is what the call reported in its length argument.
  void check(ULONG st, ULONG len) const {
    checked(st);
    size_t from = room_;
    if (st == SAR_OK) {
      if (len > room_) fault();
      from = len;
    }
    for (size_t i = from; i < mem_.size(); ++i)
      if (mem_[i] != fill) fault();
  }
  // For fixed-size outputs (structures): only the guard.
  void check_guard(ULONG st) const {
    checked(st);
    for (size_t i = room_; i < mem_.size(); ++i)
      if (mem_[i] != fill) fault();
  }

 private:
  size_t room_;
  std::vector<uint8_t> mem_;
};

// A room choice: exact small sizes, the usual ones and zero.
inline size_t room_of(uint8_t choice) {
  static const size_t rooms[] = {0, 1, 2, 8, 16, 20, 32, 64, 128, 256, 300, 1024, 2048, 4096};
  constexpr size_t n = sizeof rooms / sizeof rooms[0];
  return choice < n ? rooms[choice] : choice;
}

}  // namespace api_fuzz
