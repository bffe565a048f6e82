// How handle objects name a device object of the device manager: its address
// and the identity it was created with. A device object that was deleted and
// another one created later at the same address never match.
#pragma once

#include <cstdint>

namespace skf {

class device_base;

struct device_ref {
  device_base* ptr = nullptr;
  uint64_t uid = 0;
  explicit operator bool() const { return ptr != nullptr; }
};

}  // namespace skf
