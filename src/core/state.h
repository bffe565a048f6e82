// The process-global state that every exported call shares. All of it is
// only touched under the API mutex.
#pragma once

#include <cstdint>

#include "core/vk_mutex.h"

namespace skf {

inline constexpr const char* api_mutex_name = "Global\\z7gm_mutex";
// The piece length for long data until a token has reported its buffer
// size (each device keeps its own).
inline constexpr int32_t default_max_command_data_length = 1024;

struct process_state {
  uint32_t last_status_word = 0x9000;
  uint32_t next_handle_value = 0x3000;
  char enumeration_string[1024] = {};
  char device_string[64] = {};
};

process_state& state();
vk_mutex& api_lock();

// Sets either text when the argument is non-null and non-empty (the
// enumeration string with at most 1023 characters, the device string with at
// most 63).
void set_enum_device_strings(const char* enumeration, const char* device);

// The enumeration string the build gives: family field, a vid/pid field and
// the HID match list.
const char* build_enumeration_string();

}  // namespace skf

// The frame every exported call starts with: the API mutex for the whole call.
#define SKF_API_FRAME() ::skf::vk_auto_mutex skf_api_frame_lock_(::skf::api_lock(), ::skf::api_mutex_name)
