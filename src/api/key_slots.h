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

// Removes every key and MAC handle of the device that names the slot: after
// the slot was destroyed on the token none of them may stay usable (a later
// key could take the same key ID).
void forget_slot(gm_sc_dev& dev, const key_slot& slot);

}  // namespace skf
