// Values fixed when the library is configured that other layers use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf {

// The 8-byte IV of the fixed-IV DER key-pair import (the CMake setting
// SKF_DER_IMPORT_IV).
inline constexpr size_t der_import_iv_size = 8;
const uint8_t* der_import_iv();

}  // namespace skf
