// Helpers of the Windows backend: an owned kernel handle and overlapped
// I/O bounded by a deadline (platform/vbus_protocol.h). Included only by src/platform/win32.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/vbus_protocol.h"

namespace skf::platform::win32 {

// Closes its handle when it goes (INVALID_HANDLE_VALUE and null own nothing).
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(HANDLE h) : h_(h) {}
  ~unique_handle() { reset(); }
  unique_handle(unique_handle&& o) noexcept : h_(o.release()) {}
  unique_handle& operator=(unique_handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The outcome of one overlapped operation.
struct io_outcome {
  io_result result = io_result::failed;
  DWORD bytes = 0;
  DWORD error = 0;  // GetLastError() of a failed operation (ERROR_MORE_DATA included)
};

// Which overlapped call to make on the handle: ioctl_out passes the buffer
// as the control's output only, ioctl_inout as its input and output.
enum class io_kind { read, write, ioctl_out, ioctl_inout };

// Starts one overlapped operation on a handle opened with
// FILE_FLAG_OVERLAPPED and waits for it until the deadline. On a time-out
// the operation is cancelled; when it completed in the meantime its result
// counts. ERROR_MORE_DATA (a message-mode read that did not take the whole
// message) is reported as ok with error set, since the bytes were read.
io_outcome overlapped_io(HANDLE h, io_kind kind, DWORD code, void* buffer, DWORD length,
                         const deadline& until);

// ASCII capitals turned into small letters (device paths are compared so).
inline std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The present device interfaces of a class (SetupAPI): calls `each` with the
// interface path in lower case and its device node, until it returns false.
void for_each_interface(const GUID& interface_class, const std::function<bool(const std::string&, DWORD)>& each);

}  // namespace skf::platform::win32
