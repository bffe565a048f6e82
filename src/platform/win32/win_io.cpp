// Overlapped I/O with a time-out, for HID devices and the virtual bus pipes.
#include "platform/win32/win_io.h"

namespace skf::platform::win32 {
namespace {

// The outcome of an operation that has ended (waits for it if it has not).
io_outcome finished(HANDLE h, OVERLAPPED* ov) {
  io_outcome out;
  DWORD n = 0;
  if (::GetOverlappedResult(h, ov, &n, TRUE)) {
    out.result = io_result::ok;
    out.bytes = n;
    return out;
  }
  out.error = ::GetLastError();
  out.bytes = n;
  out.result = out.error == ERROR_MORE_DATA ? io_result::ok : io_result::failed;
  return out;
}

}  // namespace

io_outcome overlapped_io(HANDLE h, io_kind kind, DWORD code, void* buffer, DWORD length,
                         const deadline& until) {
  io_outcome out;
  unique_handle event(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    out.error = ::GetLastError();
    return out;
  }
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  BOOL started = FALSE;
  switch (kind) {
    case io_kind::read:
      started = ::ReadFile(h, buffer, length, nullptr, &ov);
      break;
    case io_kind::write:
      started = ::WriteFile(h, buffer, length, nullptr, &ov);
      break;
    case io_kind::ioctl_out:
      started = ::DeviceIoControl(h, code, nullptr, 0, buffer, length, nullptr, &ov);
      break;
    case io_kind::ioctl_inout:
      started = ::DeviceIoControl(h, code, buffer, length, buffer, length, nullptr, &ov);
      break;
  }
  if (!started) {
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) {
      out.error = e;
      return out;
    }
    if (e == ERROR_IO_PENDING && ::WaitForSingleObject(event.get(), until.remaining_ms()) != WAIT_OBJECT_0) {
      // Not done in time (or the wait failed): cancel, then collect what the
      // operation became. It may have completed just before the cancel.
      ::CancelIoEx(h, &ov);
      out = finished(h, &ov);
      if (out.result == io_result::failed && out.error == ERROR_OPERATION_ABORTED) out.result = io_result::timeout;
      return out;
    }
  }
  return finished(h, &ov);
}

}  // namespace skf::platform::win32
