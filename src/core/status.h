// Status codes and the mapping from token status words. The codes are the
// SAR_* names of the public header.
#pragma once

#include <cstdint>

#include "skf/skf.h"

namespace skf {

// Pseudo status words the command channel writes in place of a token's.
inline constexpr uint32_t sw_encode_failed = 0x8001;
inline constexpr uint32_t sw_device_missing_inner = 0x8002;
inline constexpr uint32_t sw_send_failed = 0x8003;
inline constexpr uint32_t sw_receive_failed = 0x8004;
inline constexpr uint32_t sw_short_reply = 0x8005;

inline constexpr uint32_t sw_ok = 0x9000;

// The status code for a token status word: the table of known words, every
// other value passed through unchanged.
uint32_t status_for_word(uint32_t status_word);

// The status code for the last status word the channel stored.
uint32_t sar_from_status_word();

// A PIN check refused with 0x63Cx: x tries are left. True for such a word,
// with x in *tries_left; the status is SAR_PIN_INCORRECT while tries are
// left and SAR_PIN_LOCKED at none (see pin_retry_status).
bool pin_retry_word(uint32_t status_word, uint32_t* tries_left);
uint32_t pin_retry_status(uint32_t tries_left);

}  // namespace skf
