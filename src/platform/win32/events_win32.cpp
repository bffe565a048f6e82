// Device-change notifications on Windows, without a thread of the library's
// own:
//
//  - the virtual bus directory: ReadDirectoryChangesW (overlapped) on the
//    bus directory, whose marker files come and go with their tokens;
//  - real devices: a hidden top-level window registered for the device
//    interface notifications of the USB device and CD-ROM interface classes
//    (volumes are announced to every top-level window). Windows delivers a
//    window's messages only to the thread that created it, so the window is
//    made by the first thread that waits, and that thread fetches its
//    messages while it waits; other threads waiting at the same time see
//    the bus directory's changes only.
//
// The wake signal is a manual-reset event, so a wait can block on it beside
// the directory and the message queue.
#include <windows.h>
#include <dbt.h>

#include <deque>
#include <mutex>

#include "platform/platform.h"
#include "platform/win32/vbus_win32.h"
#include "platform/win32/win_io.h"

namespace skf::platform {
namespace {

using win32::lower_ascii;
using win32::unique_handle;

class event_wake final : public wake_signal {
 public:
  explicit event_wake(HANDLE h) : event_(h) {}
  void set() override { ::SetEvent(event_.get()); }
  bool is_set() const override { return ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }
  bool wait(uint32_t timeout_ms) override {
    return ::WaitForSingleObject(event_.get(), timeout_ms == wait_forever ? INFINITE : timeout_ms) ==
           WAIT_OBJECT_0;
  }
  HANDLE handle() const { return event_.get(); }

 private:
  unique_handle event_;
};

// The USB device and CD-ROM device interface classes.
const GUID usb_device_class = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID cdrom_class = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

device_change lost_change() {
  device_change c;
  c.change = device_change::kind::removal;
  c.from = device_change::source::lost;
  return c;
}

class win32_watch final : public device_watch {
 public:
  win32_watch() = default;
  ~win32_watch() override {
    std::lock_guard<std::mutex> hold(mu_);
    close_directory();
    close_window();
  }
  win32_watch(const win32_watch&) = delete;
  win32_watch& operator=(const win32_watch&) = delete;

  watch_status wait(wake_signal& wake, uint32_t timeout_ms, std::vector<device_change>* out) override {
    if (wake.is_set()) return watch_status::woken;
    const auto* event = dynamic_cast<const event_wake*>(&wake);
    const deadline until(timeout_ms);
    bool owns_window = false;
    HANDLE directory_event = nullptr;
    {
      std::lock_guard<std::mutex> hold(mu_);
      arm_directory();
      if (window_ == nullptr) open_window();
      owns_window = window_ != nullptr && window_thread_ == ::GetCurrentThreadId();
      directory_event = pending_ ? directory_event_.get() : nullptr;
      if (take(out)) return watch_status::changes;
    }
    for (;;) {
      HANDLE handles[2];
      DWORD count = 0;
      if (event != nullptr) handles[count++] = event->handle();
      if (directory_event != nullptr) handles[count++] = directory_event;
      // Without an event to wait on, the wake signal is looked at every 50 ms.
      DWORD slice = until.remaining_ms();
      if (event == nullptr && (slice == INFINITE || slice > 50)) slice = 50;
      const DWORD rc = owns_window ? ::MsgWaitForMultipleObjects(count, handles, FALSE, slice, QS_ALLINPUT)
                                   : (count > 0 ? ::WaitForMultipleObjects(count, handles, FALSE, slice)
                                                : (::Sleep(slice), WAIT_TIMEOUT));
      if (wake.is_set()) return watch_status::woken;
      if (rc == WAIT_FAILED) return watch_status::failed;
      if (owns_window) pump_messages();
      {
        std::lock_guard<std::mutex> hold(mu_);
        collect_directory();
        if (take(out)) return watch_status::changes;
        directory_event = pending_ ? directory_event_.get() : nullptr;
      }
      if (until.expired()) return watch_status::timeout;
    }
  }

 private:
  // Moves what is queued into *out; true when there was something.
  bool take(std::vector<device_change>* out) {
    if (queued_.empty()) return false;
    for (device_change& c : queued_) out->push_back(std::move(c));
    queued_.clear();
    return true;
  }

  // Watches the library's bus directory as it is now; a directory that
  // changed since the last wait may mean other tokens, so it reads as lost
  // notifications.
  void arm_directory() {
    const std::string dir = win32::vbus_directory();
    if (dir != dir_) {
      if (!dir_.empty() || directory_.valid()) queued_.push_back(lost_change());
      close_directory();
      dir_ = dir;
    }
    if (pending_ || dir_.empty() || !win32::vbus_directory_usable(dir_)) return;
    if (!directory_.valid()) {
      directory_ = unique_handle(::CreateFileA(dir_.c_str(), FILE_LIST_DIRECTORY,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                               nullptr));
      if (!directory_.valid()) return;
      directory_event_ = unique_handle(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
      if (!directory_event_.valid()) {
        directory_.reset();
        return;
      }
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = directory_event_.get();
    if (::ReadDirectoryChangesW(directory_.get(), buffer_, sizeof buffer_, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                nullptr, &overlapped_, nullptr)) {
      pending_ = true;
    } else {
      close_directory();
    }
  }

  // Turns a completed directory read into changes and reads again.
  void collect_directory() {
    if (!pending_) return;
    DWORD bytes = 0;
    if (!::GetOverlappedResult(directory_.get(), &overlapped_, &bytes, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
      pending_ = false;
      queued_.push_back(lost_change());
      close_directory();
      return;
    }
    pending_ = false;
    // Nothing returned: more changed than the buffer held.
    if (bytes == 0) queued_.push_back(lost_change());
    size_t offset = 0;
    while (bytes > 0 && offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + offset);
      const size_t chars = info->FileNameLength / sizeof(WCHAR);
      if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) + chars * sizeof(WCHAR) > bytes) break;
      std::string name;
      bool ascii = true;
      for (size_t k = 0; k < chars; ++k) {
        const WCHAR w = info->FileName[k];
        if (w == 0 || w > 0x7F) ascii = false;
        name.push_back(static_cast<char>(w));
      }
      if (ascii && win32::vbus_marker_name_valid(name)) {
        device_change c;
        c.from = device_change::source::interface_path;
        c.path = "vbus:" + dir_ + "\\" + name;
        const DWORD action = info->Action;
        c.change = action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME
                       ? device_change::kind::arrival
                       : device_change::kind::removal;
        if (action != FILE_ACTION_MODIFIED) queued_.push_back(std::move(c));
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
    arm_directory();
  }

  void close_directory() {
    if (pending_) {
      ::CancelIoEx(directory_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(directory_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    directory_.reset();
    directory_event_.reset();
  }

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DEVICECHANGE && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) &&
        lparam != 0) {
      auto* self = reinterpret_cast<win32_watch*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
      if (self != nullptr) self->on_device_change(wparam == DBT_DEVICEARRIVAL, header);
    }
    return ::DefWindowProcA(hwnd, message, wparam, lparam);
  }

  // Runs on the window's thread while it waits (inside pump_messages).
  void on_device_change(bool arrival, const DEV_BROADCAST_HDR* header) {
    device_change c;
    c.change = arrival ? device_change::kind::arrival : device_change::kind::removal;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header);
      const size_t room = header->dbch_size > offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)
                              ? header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)
                              : 0;
      c.from = device_change::source::interface_path;
      c.path = lower_ascii(std::string(di->dbcc_name, strnlen(di->dbcc_name, room)));
    } else if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
      c.from = device_change::source::volume;
    } else {
      return;
    }
    std::lock_guard<std::mutex> hold(mu_);
    queued_.push_back(std::move(c));
  }

  void pump_messages() {
    MSG msg;
    while (::PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }

  // The hidden window of the calling thread, with its two registrations. A
  // failure leaves the watch with the bus directory only.
  void open_window() {
    const DWORD thread = ::GetCurrentThreadId();
    const std::string name = "skf_device_watch_" + std::to_string(thread);
    WNDCLASSA wc{};
    wc.lpfnWndProc = window_procedure;
    wc.lpszClassName = name.c_str();
    if (!::RegisterClassA(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    HWND hwnd = ::CreateWindowExA(0, name.c_str(), name.c_str(), 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (hwnd == nullptr) return;
    ::ShowWindow(hwnd, SW_HIDE);
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_ = hwnd;
    window_thread_ = thread;
    const GUID* classes[] = {&usb_device_class, &cdrom_class};
    for (size_t k = 0; k < 2; ++k) {
      DEV_BROADCAST_DEVICEINTERFACE_A filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = *classes[k];
      // A failed registration is ignored: the other sources still work.
      registrations_[k] = ::RegisterDeviceNotificationA(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
  }

  void close_window() {
    for (HDEVNOTIFY& r : registrations_) {
      if (r != nullptr) ::UnregisterDeviceNotification(r);
      r = nullptr;
    }
    if (window_ == nullptr) return;
    // The window procedure must not reach this object any more; only the
    // window's own thread may destroy it, any other asks it to close.
    ::SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    if (window_thread_ == ::GetCurrentThreadId()) {
      ::DestroyWindow(window_);
    } else {
      ::PostMessageA(window_, WM_CLOSE, 0, 0);
    }
    window_ = nullptr;
  }

  std::mutex mu_;
  std::deque<device_change> queued_;
  std::string dir_;
  unique_handle directory_;
  unique_handle directory_event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  alignas(DWORD) uint8_t buffer_[16384];
  HWND window_ = nullptr;
  DWORD window_thread_ = 0;
  HDEVNOTIFY registrations_[2] = {nullptr, nullptr};
};

}  // namespace

std::unique_ptr<wake_signal> make_wake_signal() {
  HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  return std::make_unique<event_wake>(h);
}

std::unique_ptr<device_watch> open_device_watch() { return std::make_unique<win32_watch>(); }

}  // namespace skf::platform
