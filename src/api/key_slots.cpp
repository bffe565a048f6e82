/*
 * Walks the handle tree from applications through containers to their keys or MACs, matching on
 * token-side IDs rather than handle values, so separate handles onto one slot all count.
 */
#include "api/key_slots.h"

namespace skf {

namespace {

bool same_container(const gm_sc_cont& c, const key_slot& slot) {
  return c.app_id == slot.app_id && c.container_id == slot.container_id;
}

}  // namespace

bool slot_in_use(const gm_sc_dev& dev, const key_slot& slot) {
  for (const auto& other : registry().devices()) {
    // Equal IDs on a different token name a different slot, so both ptr and uid must agree.
    if (other->device.ptr != dev.device.ptr || other->device.uid != dev.device.uid) continue;
    for (const auto& app : other->applications) {
      for (const auto& cont : app->containers) {
        if (!same_container(*cont, slot)) continue;
        if (cont->keys.find_if([&](const gm_sc_key& k) { return k.key_id == slot.key_id; }) ||
            cont->macs.find_if([&](const gm_sc_mac& m) { return m.key_id == slot.key_id; }))
          return true;
      }
    }
  }
  return false;
}

// MACs don't count here: SKF_CloseHandle asks while the closing MAC is still in its container, so
// counting them would always find that one.
bool key_handle_names(const gm_sc_dev& dev, const key_slot& slot) {
  for (const auto& app : dev.applications) {
    for (const auto& cont : app->containers) {
      if (!same_container(*cont, slot)) continue;
      if (cont->keys.find_if([&](const gm_sc_key& k) { return k.key_id == slot.key_id; })) return true;
    }
  }
  return false;
}

}  // namespace skf
