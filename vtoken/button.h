// State of the token's simulated button (see token::press_button).
#pragma once

#include <optional>

#include "vtoken/model.h"

namespace vtoken {

inline constexpr const char* button_tag = "BTTN";

struct button_state : family_state {
  std::optional<bool> pressed;
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader&, uint16_t) override {}
};

}  // namespace vtoken
