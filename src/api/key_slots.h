// Key slots on the token and the handles that name them. A slot is named by
// application ID, container ID and key ID; several handles can name one slot
// (a container opened twice, MAC handles made from a key handle).
#pragma once

#include <cstdint>

#include "core/handles.h"

namespace skf {

struct key_slot {
  int32_t app_id;
  int32_t container_id;
  int32_t key_id;
};

// Whether a key handle of the device still names the slot.
bool key_handle_names(const gm_sc_dev& dev, const key_slot& slot);

// Whether any live key or MAC handle names the slot on the device's token,
// through this device handle or another connection to the same token: such
// a slot is never destroyed to make room.
bool slot_in_use(const gm_sc_dev& dev, const key_slot& slot);

}  // namespace skf
