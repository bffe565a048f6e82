/*
 * Chooses the transport class for a device, either from a path and its transport kind or from a
 * name with an already open handle. HID paths are first asked for their report lengths, which
 * decide between three classes.
 */
#include "device/device_factory.h"

#include "device/device_winhid.h"
#include "device/device_winrpc.h"
#include "device/device_winscsi.h"
#include "platform/platform.h"

namespace skf {

namespace {
std::unique_ptr<device_base> create_hid(const std::string& path) {
  platform::hid_caps caps;
  if (platform::hid_query_caps(path, &caps) == 0) {
    // The output report length is tested first and wins if both match. A failed query or other
    // lengths end in device_winhid_hs.
    if (caps.output_report_length == static_cast<int>(hid_frame::large_report))
      return std::make_unique<device_winhid>(path);
    if (caps.feature_report_length == static_cast<int>(hid_frame::chunk_report))
      return std::make_unique<device_winhid_ctrl_io>(path);
  }
  return std::make_unique<device_winhid_hs>(path);
}
}  // namespace

std::unique_ptr<device_base> create_device_for_path(const std::string& path, transport_kind kind) {
  switch (kind) {
    case transport_kind::hid:
      return create_hid(path);
    case transport_kind::scsi:
      return std::make_unique<device_winscsi>(path);
    case transport_kind::pipe:
      return std::make_unique<device_winrpc>(path);
  }
  return nullptr;
}

std::unique_ptr<device_base> create_device_for_handle(const std::string& name, intptr_t handle) {
  // The search is case-sensitive; a name without this exact lower-case text is treated as HID.
  if (name.find("usbstor") != std::string::npos) {
    auto dev = std::make_unique<device_winscsi>(name, handle);
    // The unique_ptr destroys the rejected object on return.
    if (!dev->usable()) return nullptr;
    return dev;
  }
  return std::make_unique<device_winhid_hs>(name, handle);
}

const char* transport_name(transport_kind kind) {
  switch (kind) {
    case transport_kind::hid: return "hid";
    case transport_kind::scsi: return "scsi";
    case transport_kind::pipe: return "pipe";
  }
  return "?";
}

}  // namespace skf
