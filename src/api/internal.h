// Command functions that several API families share.
#pragma once

#include <cstdint>

#include "core/device_ref.h"

namespace skf {

// "DestroySessionKey": frees one key slot (app 0xFFFF, container 0xFFFF,
// key 0: every session-key slot of the token).
int destroy_session_key(device_ref dev, uint32_t app_id, uint32_t container_id, uint32_t key_id);

}  // namespace skf
