// What the file and digest families share: finding a file of an
// application and the status words for files.
#pragma once

#include <cstdint>
#include <string>

#include "vtoken/app_model.h"

namespace vtoken::files {

inline constexpr uint16_t sw_application_not_found = 0x6A88;
inline constexpr uint16_t sw_file_exists = 0x6A92;
inline constexpr uint16_t sw_file_not_found = 0x6A93;

inline constexpr size_t max_name = 32;
inline constexpr uint32_t max_size = 0xFFFF;
inline constexpr size_t max_files_per_application = 256;

inline file_record* find(application_record& a, const std::string& name) {
  for (file_record& f : a.files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace vtoken::files
