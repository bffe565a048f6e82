// Session-key helpers other families use.
#pragma once

#include <string>

namespace skf {

// The name of the token's reserved application and of its reserved
// container, which hold device-level and file keys: the eight bytes
// D8 E4 E3 B5 A8 A9 B2 D8.
const std::string& reserved_object_name();

}  // namespace skf
