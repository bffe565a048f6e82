/*
 * Creates the process-wide state on first use and hands out references to it and to the API lock.
 * The two device texts start from built-in values and can later be replaced independently, through
 * a bounded copy that cuts long input short.
 */
#include "core/state.h"

#include <cstring>

#include "build_config.h"

namespace skf {

namespace {
void copy_bounded(char* dst, size_t room, const char* src) {
  // At most room - 1 characters are taken, which keeps a place for the terminator; room must be at
  // least 1, since 0 would wrap around.
  size_t n = strnlen(src, room - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

process_state make_initial_state() {
  process_state s;
  copy_bounded(s.enumeration_string, sizeof s.enumeration_string, build_enumeration_string());
  copy_bounded(s.device_string, sizeof s.device_string, "qv5281");
  return s;
}
}  // namespace

const char* build_enumeration_string() {
  return SKF_BUILD_SCSI_FAMILY ",vid_" SKF_BUILD_USB_VID "&pid_" SKF_BUILD_USB_PID ",vid_" SKF_BUILD_USB_VID
         "&pid_" SKF_BUILD_USB_PID;
}

process_state& state() {
  static process_state s = make_initial_state();
  return s;
}

vk_mutex& api_lock() {
  static vk_mutex m;
  return m;
}

void set_enum_device_strings(const char* enumeration, const char* device) {
  process_state& s = state();
  if (enumeration != nullptr && enumeration[0] != '\0') {
    copy_bounded(s.enumeration_string, sizeof s.enumeration_string, enumeration);
  }
  if (device != nullptr && device[0] != '\0') {
    copy_bounded(s.device_string, sizeof s.device_string, device);
  }
}

}  // namespace skf
