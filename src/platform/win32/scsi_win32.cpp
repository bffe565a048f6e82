// SCSI pass-through on Windows: not available yet. The Windows backend
// lists no mass-storage tokens and opens none, so the library sees only HID
// tokens there (IOCTL_SCSI_PASS_THROUGH_DIRECT on CD-ROM interfaces, and the
// bus's mass-storage tokens over pipes, are still to come).
#include "platform/platform.h"

namespace skf::platform {

std::vector<std::string> scsi_enumerate(size_t) { return {}; }

std::unique_ptr<scsi_device> scsi_open(const std::string&) { return nullptr; }

std::unique_ptr<scsi_device> scsi_adopt(intptr_t) { return nullptr; }

}  // namespace skf::platform
