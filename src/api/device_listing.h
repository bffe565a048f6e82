// The device listing: opens each known token, checks its family against the
// device string and names it as the token reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "apdu/command.h"
#include "core/device_ref.h"

namespace skf {

// The listing's first command to a token is a probe: a token that does not
// answer it within this bound (well below the 5 s time-out of a command) is
// left out of the list without a second command, so a dead token costs a
// listing this much instead of two full time-outs.
inline constexpr uint32_t listing_probe_ms = 2000;

// Appends "name\0" for every listed device of the state filter (3: all) to
// out (room bytes, never overrun); returns the bytes written.
size_t list_devices(int state_filter, char* out, size_t room);

// Whether a family field (as read from the token) passes the device string.
bool family_accepted(const std::string& family, const char* device_string);

// Reads the token's family field; the command function's result.
cmd_result read_family(device_ref dev, std::string* family);

}  // namespace skf
