// Helpers shared by the exported functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "apdu/command.h"
#include "core/handles.h"
#include "core/state.h"
#include "core/status.h"
#include "skf/skf.h"

namespace skf {

// The status code of a command function's result.
inline ULONG status_of(cmd_result result) { return sar_from_result(result); }

// A text from a reply field: up to the first NUL, at most `room` bytes.
inline std::string field_text(const uint8_t* field, size_t room) {
  size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

inline size_t bounded_strlen(const char* s, size_t limit) { return strnlen(s, limit + 1); }

}  // namespace skf
