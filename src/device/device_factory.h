// Creating the transport object for a device path. What a path is comes
// from the enumerator that found it, never from the path's text: a virtual
// bus under a directory whose name happens to contain "hid" must not turn a
// mass-storage token into a HID one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/device_base.h"

namespace skf {

// The transport a path needs: HID reports (real hidraw devices and HID
// tokens of the virtual bus), SCSI pass-through to a mass-storage token's
// CD-ROM device (real or virtual), or the pipe to the I/O service.
enum class transport_kind { hid, scsi, pipe };

// A path as an enumerator reports it.
struct found_device {
  std::string path;
  transport_kind kind = transport_kind::hid;
};

// HID paths: the capability query picks the report class (1093-byte output
// reports: device_winhid; 65-byte feature reports: device_winhid_ctrl_io;
// otherwise, also when the query fails, device_winhid_hs). SCSI paths:
// device_winscsi. Pipe paths: device_winrpc, through the I/O service. Null
// when no object can be made.
std::unique_ptr<device_base> create_device_for_path(const std::string& path, transport_kind kind);

// Around a device the application opened itself: a name containing
// "usbstor" (a mass-storage token's interface name) gives device_winscsi,
// any other device_winhid_hs. The application's handle is never closed here.
std::unique_ptr<device_base> create_device_for_handle(const std::string& name, intptr_t handle);

const char* transport_name(transport_kind kind);

}  // namespace skf
