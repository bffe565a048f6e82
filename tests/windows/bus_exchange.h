// Helpers of the Windows tests that use the library's bus client against a
// virtual token: the bus's paths in a listing, and one command through the
// library's transport for a path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "device/device_factory.h"

namespace skf::test {

// GetDevInfo: the device information, then 0x90 0x00.
inline const std::vector<uint8_t> get_dev_info = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};

// The virtual bus's paths of a listing (the machine's own devices follow them).
inline std::vector<std::string> bus_paths(const std::vector<std::string>& listed) {
  std::vector<std::string> bus;
  std::copy_if(listed.begin(), listed.end(), std::back_inserter(bus),
               [](const std::string& p) { return p.rfind("vbus:", 0) == 0; });
  return bus;
}

// One command through the library's transport for the path: the reply
// (data, SW1, SW2), or nothing when the exchange failed.
inline std::vector<uint8_t> exchange(const std::string& path, transport_kind kind,
                                     const std::vector<uint8_t>& command) {
  auto dev = create_device_for_path(path, kind);
  if (!dev || dev->open() != open_result::ok) return {};
  uint8_t reply[4096];
  size_t length = sizeof reply;
  const auto r = dev->transmit(command.data(), command.size(), reply, &length);
  dev->close();
  if (r != transmit_ok) return {};
  return std::vector<uint8_t>(reply, reply + length);
}

}  // namespace skf::test
