// Command functions that several API families share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device_ref.h"

namespace skf {

// "DestroySessionKey": frees one key slot (app 0xFFFF, container 0xFFFF,
// key 0: every session-key slot of the token).
int destroy_session_key(device_ref dev, uint32_t app_id, uint32_t container_id, uint32_t key_id);

// "GetDevInfo": the device information record, exactly dev_info_size bytes
// into reply (a shorter reply gives 3).
inline constexpr size_t dev_info_size = 288;
int get_dev_info(device_ref dev, uint8_t* reply);

}  // namespace skf
