// Device-change notifications on Windows: the wake signal is a manual-reset
// event. The notification source itself (the hidden device-event window with
// its RegisterDeviceNotification registrations, and the bus directory's
// change notification) is not available yet: open_device_watch says so, and
// waits for device events fail as they do where no source can be set up.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win_io.h"

namespace skf::platform {
namespace {

class event_wake final : public wake_signal {
 public:
  explicit event_wake(HANDLE h) : event_(h) {}
  void set() override { ::SetEvent(event_.get()); }
  bool is_set() const override { return ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }
  bool wait(uint32_t timeout_ms) override {
    return ::WaitForSingleObject(event_.get(), timeout_ms == wait_forever ? INFINITE : timeout_ms) ==
           WAIT_OBJECT_0;
  }

 private:
  win32::unique_handle event_;
};

}  // namespace

std::unique_ptr<wake_signal> make_wake_signal() {
  HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return nullptr;
  return std::make_unique<event_wake>(h);
}

std::unique_ptr<device_watch> open_device_watch() { return nullptr; }

}  // namespace skf::platform
