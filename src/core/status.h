// Status codes and the mapping from token status words.
#pragma once

#include <cstdint>

namespace skf {

// Status codes the library itself produces (the public header names them too).
inline constexpr uint32_t sar_ok = 0x00000000;
inline constexpr uint32_t sar_fail = 0x0A000001;
inline constexpr uint32_t sar_unknown = 0x0A000002;
inline constexpr uint32_t sar_invalid_handle = 0x0A000005;
inline constexpr uint32_t sar_invalid_param = 0x0A000006;
inline constexpr uint32_t sar_name_len = 0x0A000009;
inline constexpr uint32_t sar_modulus_len = 0x0A00000B;
inline constexpr uint32_t sar_indata_len = 0x0A000010;
inline constexpr uint32_t sar_indata = 0x0A000011;
inline constexpr uint32_t sar_hash_not_equal = 0x0A00001A;
inline constexpr uint32_t sar_key_not_found = 0x0A00001B;
inline constexpr uint32_t sar_cert_not_found = 0x0A00001C;
inline constexpr uint32_t sar_buffer_too_small = 0x0A000020;
inline constexpr uint32_t sar_not_event = 0x0A000022;
inline constexpr uint32_t sar_device_removed = 0x0A000023;
inline constexpr uint32_t sar_pin_incorrect = 0x0A000024;
inline constexpr uint32_t sar_pin_locked = 0x0A000025;
inline constexpr uint32_t sar_application_exists = 0x0A00002C;
inline constexpr uint32_t sar_user_not_logged_in = 0x0A00002D;
inline constexpr uint32_t sar_application_not_exists = 0x0A00002E;
inline constexpr uint32_t sar_file_already_exist = 0x0A00002F;
inline constexpr uint32_t sar_no_room = 0x0A000030;
inline constexpr uint32_t sar_file_not_exist = 0x0A000031;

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

// Turns a command function result (0 ok, 1 exchange failed, 2 token refused,
// 3 reply did not fit) into the caller's status code.
uint32_t sar_from_result(int result);

}  // namespace skf
