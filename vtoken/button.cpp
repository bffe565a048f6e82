// The token's simulated button: one remembered press or denial, in memory
// only ("BTTN" section), taken by the command that waits for it.
#include "vtoken/button.h"

#include <mutex>

#include "vtoken/token.h"

namespace vtoken {

void token::press_button(bool confirm) {
  std::lock_guard lock(mu_);
  state<button_state>(button_tag).pressed = confirm;
}

std::optional<bool> token::take_button() {
  std::lock_guard lock(mu_);
  auto& b = state<button_state>(button_tag);
  std::optional<bool> p = b.pressed;
  b.pressed.reset();
  return p;
}

}  // namespace vtoken
