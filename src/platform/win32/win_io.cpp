// Overlapped I/O with a time-out, for HID devices and the virtual bus pipes.
#include "platform/win32/win_io.h"

#include <setupapi.h>

#include <cstring>
#include <vector>

namespace skf::platform::win32 {
namespace {

// The outcome of an operation that has ended (waits for it if it has not).
io_outcome finished(HANDLE h, OVERLAPPED* ov) {
  io_outcome out;
  DWORD n = 0;
  // TRUE makes this call block until the operation is over. The OVERLAPPED is a local of the
  // caller, so returning sooner would let the kernel write to a dead stack frame.
  if (::GetOverlappedResult(h, ov, &n, TRUE)) {
    out.result = io_result::ok;
    out.bytes = n;
    return out;
  }
  out.error = ::GetLastError();
  out.bytes = n;
  // A message longer than the buffer still delivered n bytes, so it counts as ok; error stays set
  // to tell the caller that more is waiting.
  out.result = out.error == ERROR_MORE_DATA ? io_result::ok : io_result::failed;
  return out;
}

}  // namespace

io_outcome overlapped_io(HANDLE h, io_kind kind, DWORD code, void* buffer, DWORD length,
                         const deadline& until) {
  io_outcome out;
  // Manual-reset, so the signal that ends the wait below is still set when GetOverlappedResult
  // looks at it.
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
    // ERROR_MORE_DATA means the read has already ended with a partial message, so the wait is
    // skipped and finished() collects the bytes.
    if (e != ERROR_IO_PENDING && e != ERROR_MORE_DATA) {
      out.error = e;
      return out;
    }
    if (e == ERROR_IO_PENDING && ::WaitForSingleObject(event.get(), until.remaining_ms()) != WAIT_OBJECT_0) {
      // Not done in time (or the wait failed): cancel, then collect what the
      // operation became. It may have completed just before the cancel.
      ::CancelIoEx(h, &ov);
      // CancelIoEx only asks for the end. finished() waits for it, since ov, the event and the
      // buffer must outlive the operation.
      out = finished(h, &ov);
      // Only an aborted operation becomes a timeout; one that completed first stays ok, and
      // another failure keeps its own error.
      if (out.result == io_result::failed && out.error == ERROR_OPERATION_ABORTED) out.result = io_result::timeout;
      return out;
    }
  }
  return finished(h, &ov);
}

void for_each_interface(const GUID& interface_class, const std::function<bool(const std::string&, DWORD)>& each) {
  HDEVINFO set = ::SetupDiGetClassDevsA(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, index, &iface)) break;
    DWORD size = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
    // The sizing call above is expected to fail and only fills size, which stays 0 if nothing was
    // learned.
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || size > 4096) continue;
    // DevicePath starts after the DWORD cbSize, so the extra zeroed DWORD keeps a scan of up to
    // size bytes from there inside the storage.
    std::vector<uint8_t> storage(size + sizeof(DWORD), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // SetupAPI wants the size of the fixed structure here, not the length of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!::SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, &info)) continue;
    // Leaves the loop rather than the function, so that the device list is still destroyed.
    if (!each(lower_ascii(std::string(detail->DevicePath, strnlen(detail->DevicePath, size))), info.DevInst)) break;
  }
  ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace skf::platform::win32
