// Command functions of the file family that other families use too (the
// digest of a file asks its size; the e-seal functions keep their data in
// files).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/device_ref.h"

namespace skf {

// Longest file name a token file can have.
inline constexpr size_t max_file_name = 32;
// Offsets and lengths inside file commands are 16-bit: no file byte lies at
// or beyond this position.
inline constexpr uint64_t file_space_end = 0x10000;

struct file_info {
  uint32_t size = 0;
  // As they lie in the reply (least significant byte first on the wire).
  uint32_t read_rights = 0;
  uint32_t write_rights = 0;
};

// "GetFileInfo": the size and rights of a file of the application. The
// name has name_length bytes (no terminator is sent).
cmd_result get_file_info(device_ref dev, uint32_t app_id, const char* name, size_t name_length,
                         file_info* info);

}  // namespace skf
