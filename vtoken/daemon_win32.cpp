#include <shlobj.h>

#include <cstdlib>

#include "vtoken/daemon.h"
#include "vtoken/win32_util.h"

namespace vtoken {

namespace {

// Set by the console handler; `done` by the daemon once it has stopped.
HANDLE stop_event = nullptr;
HANDLE done_event = nullptr;
// How long a closing console waits for the daemon to remove its markers
// (Windows ends the process when the handler returns).
constexpr DWORD close_grace_ms = 4000;

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(stop_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_event);
      ::WaitForSingleObject(done_event, close_grace_ms);
      return TRUE;
    default:
      return FALSE;
  }
}

std::filesystem::path local_app_data() {
  wchar_t dir[MAX_PATH];
  if (::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, dir) != S_OK) return {};
  return std::filesystem::path(dir);
}

}  // namespace

std::filesystem::path default_bus_dir() {
  const char* bus = std::getenv("SKF_VBUS");
  if (bus != nullptr && *bus != '\0') {
    std::string dir = bus;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  }
  std::filesystem::path base = local_app_data();
  return base.empty() ? base : base / "skf-vbus";
}

std::filesystem::path default_store_dir() {
  std::filesystem::path base = local_app_data();
  return base.empty() ? base : base / "skf-vtoken";
}

stop_request::stop_request() {
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  done_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

stop_request::~stop_request() {
  if (done_event != nullptr) ::SetEvent(done_event);
}

void stop_request::request() { ::SetEvent(stop_event); }

void stop_request::wait() { ::WaitForSingleObject(stop_event, INFINITE); }

}  // namespace vtoken
