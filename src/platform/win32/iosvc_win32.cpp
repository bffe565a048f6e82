// The client side of the I/O service on Windows: a process is in pipe mode
// when Internet Explorer's protected-mode query says it runs in protected
// mode ("IEIsProtectedModeProcess" of "ieframe.dll", looked up at run time,
// since ieframe.dll is not everywhere), and one exchange with the service is
// one CallNamedPipe on its message-mode pipe.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace skf::platform {
namespace {

std::atomic<pipe_mode_setting> mode_setting{pipe_mode_setting::automatic};

constexpr char default_iosvc_pipe[] = "\\\\.\\pipe\\VexorIOSvr";

using protected_mode_query = HRESULT(WINAPI*)(BOOL*);

}  // namespace

int query_pipe_mode(int* pipe_mode) {
  if (pipe_mode == nullptr) return -1;
  switch (mode_setting.load()) {
    case pipe_mode_setting::on:
      *pipe_mode = 1;
      return 0;
    case pipe_mode_setting::off:
      *pipe_mode = 0;
      return 0;
    case pipe_mode_setting::automatic:
      break;
  }
  HMODULE ieframe = ::LoadLibraryA("ieframe.dll");
  if (ieframe == nullptr) {
    // No Internet Explorer: no protected mode either.
    *pipe_mode = 0;
    return 0;
  }
  auto query = reinterpret_cast<protected_mode_query>(
      reinterpret_cast<void*>(::GetProcAddress(ieframe, "IEIsProtectedModeProcess")));
  int status = 0;
  if (query == nullptr) {
    *pipe_mode = 0;
  } else {
    BOOL in_protected_mode = FALSE;
    const HRESULT hr = query(&in_protected_mode);
    if (SUCCEEDED(hr)) {
      *pipe_mode = in_protected_mode ? 1 : 0;
    } else {
      status = -2;
    }
  }
  ::FreeLibrary(ieframe);
  return status;
}

void set_pipe_mode_setting(pipe_mode_setting setting) { mode_setting = setting; }

std::string iosvc_socket_path() {
  char value[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableA("SKF_IOSVC", value, sizeof value);
  // Too long for a pipe name: no service can be reached under it.
  if (n >= sizeof value) return std::string();
  return n > 0 ? std::string(value, n) : std::string(default_iosvc_pipe);
}

bool call_iosvc(uint8_t* message, size_t length, uint32_t timeout_ms) {
  if (message == nullptr || length == 0 || length > 0x7FFFFFFF) return false;
  const std::string name = iosvc_socket_path();
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, nullptr, 0);
  if (wide_length <= 0) return false;
  std::vector<wchar_t> wide(static_cast<size_t>(wide_length));
  ::MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, wide.data(), wide_length);
  std::vector<uint8_t> reply(length);
  DWORD got = 0;
  // CallNamedPipe connects (waiting up to the time-out for a free
  // instance), writes the message, reads one reply and closes.
  const DWORD wait = timeout_ms == wait_forever ? NMPWAIT_WAIT_FOREVER : (timeout_ms == 0 ? 1 : timeout_ms);
  if (!::CallNamedPipeW(wide.data(), message, static_cast<DWORD>(length), reply.data(),
                        static_cast<DWORD>(length), &got, wait)) {
    return false;
  }
  if (got != length) return false;
  std::copy(reply.begin(), reply.end(), message);
  return true;
}

}  // namespace skf::platform
