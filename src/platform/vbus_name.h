// The file names of tokens on the virtual HID bus, the same on every system
// (docs/vbus.md): "hid#vid_xxxx&pid_yyyy#<serial><suffix>", lower-case hex,
// a non-empty serial of [A-Za-z0-9_-]. The suffix is ".sock" for the POSIX
// sockets and ".pipe" for the Windows marker files.
#pragma once

#include <string>

namespace skf::platform {

bool vbus_token_name_valid(const std::string& name, const std::string& suffix);

}  // namespace skf::platform
