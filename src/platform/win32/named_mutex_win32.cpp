// Named mutexes on Windows: kernel mutex objects under the library's own
// names ("Global\z7gm_mutex", "Global\<device name>"), which every process of
// the session or machine meets. Kernel mutexes are recursive for their owning
// thread, and a mutex whose owner ended without releasing it is handed to the
// next waiter with WAIT_ABANDONED.
//
// The object is opened first; only when it does not exist yet is it created,
// with a low mandatory integrity label (no-write-up) so that low-integrity
// processes, such as a browser in protected mode, can open it too.
#include <windows.h>
#include <sddl.h>

#include "platform/platform.h"

namespace skf::platform {
namespace {

constexpr DWORD mutex_rights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

HANDLE create_with_low_label(const char* name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorA("S:(ML;;NW;;;LW)", SDDL_REVISION_1,
                                                             &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  HANDLE h = ::CreateMutexA(&sa, FALSE, name);
  if (sd != nullptr) ::LocalFree(sd);
  return h;
}

class win32_named_mutex final : public named_mutex {
 public:
  explicit win32_named_mutex(HANDLE h) : handle_(h) {}
  ~win32_named_mutex() override { ::CloseHandle(handle_); }
  win32_named_mutex(const win32_named_mutex&) = delete;
  win32_named_mutex& operator=(const win32_named_mutex&) = delete;

  wait_result wait(uint32_t timeout_ms) override {
    DWORD rc = ::WaitForSingleObject(handle_, timeout_ms == wait_forever ? INFINITE : timeout_ms);
    switch (rc) {
      case WAIT_OBJECT_0:
        return wait_result::acquired;
      case WAIT_ABANDONED:
        return wait_result::abandoned;
      case WAIT_TIMEOUT:
        return wait_result::timeout;
      default:
        return wait_result::failed;
    }
  }

  bool release() override { return ::ReleaseMutex(handle_) != FALSE; }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<named_mutex> open_named_mutex(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos || name.size() >= MAX_PATH) {
    return nullptr;
  }
  HANDLE h = ::OpenMutexA(mutex_rights, FALSE, name.c_str());
  if (h == nullptr) h = create_with_low_label(name.c_str());
  // Another process may have created it between the two calls, with rights
  // that do not let this one create it again: open once more.
  if (h == nullptr) h = ::OpenMutexA(mutex_rights, FALSE, name.c_str());
  if (h == nullptr) return nullptr;
  return std::make_unique<win32_named_mutex>(h);
}

}  // namespace skf::platform
