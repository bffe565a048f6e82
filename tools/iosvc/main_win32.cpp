// skf-iosvc on Windows: the I/O service. Reaches tokens (HID class devices,
// mass-storage tokens, the virtual bus) for processes that cannot open
// devices themselves, above all protected-mode (low-integrity) processes,
// and serves them the pipe transport's messages on the message-mode pipe
// \\.\pipe\VexorIOSvr: one request and one reply per connection, as the
// library's CallNamedPipe expects.
//
// Run as a Windows service (the default), or with --foreground in a console
// (log on standard error, Ctrl-C or Ctrl-Break stops it).
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "iosvc_core.h"
#include "platform/platform.h"

namespace {

constexpr char default_pipe[] = "\\\\.\\pipe\\VexorIOSvr";
constexpr wchar_t service_name[] = L"skf-iosvc";
// Connections served at once: every instance of the pipe has a thread.
constexpr DWORD max_instances = 16;
// How long a client may take to send its request, to take its reply and to
// close its end.
constexpr DWORD request_time_ms = 5000;
constexpr DWORD reclaim_interval_ms = 1000;

struct settings {
  std::string pipe = default_pipe;
  std::string hid_match = SKF_IOSVC_USB_IDS;
  bool foreground = false;
};

// Set when the service is to stop (manual reset); `stopped` once it has.
HANDLE stop_event = nullptr;
HANDLE stopped_event = nullptr;
// The event log source when running as a service; standard error otherwise.
HANDLE event_source = nullptr;

void log_line(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
void log_line(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (event_source != nullptr) {
    const char* strings[] = {text};
    ::ReportEventA(event_source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  } else {
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
  }
}

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<size_t>(n) - 1);
  return w;
}

struct handle_closer {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using unique_handle = std::unique_ptr<void, handle_closer>;

// --- Who the client is ------------------------------------------------------

// The creation time of a running process (100 ns units); 0 when it cannot be
// opened or has ended.
uint64_t process_start_time(DWORD pid) {
  unique_handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return 0;
  FILETIME created, exited, kernel, user;
  DWORD code = 0;
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user) ||
      !::GetExitCodeProcess(h.get(), &code) || code != STILL_ACTIVE)
    return 0;
  return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// An opener is alive while a process of its ID runs that was created when
// it was: a process ID given to a new process names somebody else. (One
// that the service could open when it connected and can no longer open is
// such a new process too.)
bool alive(const iosvc::peer& p) {
  return p.start_time != 0 && process_start_time(static_cast<DWORD>(p.pid)) == p.start_time;
}

// The string form of the user SID of a token; empty when it cannot be read.
std::string token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::string();
  std::vector<uint8_t> info(size);
  if (!::GetTokenInformation(token, TokenUser, info.data(), size, &size)) return std::string();
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text))
    return std::string();
  std::string sid(text);
  ::LocalFree(text);
  return sid;
}

// The user the client's connection speaks for, from its own token (the
// service impersonates it just long enough to open that token). Empty when
// the client allows no identification (an anonymous connection would name
// the anonymous user, not the client) or anything fails. Only after the
// first read from the pipe can the server impersonate its client.
std::string client_user(HANDLE pipe) {
  if (!::ImpersonateNamedPipeClient(pipe)) return std::string();
  HANDLE token = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  if (!::RevertToSelf()) {
    // Never go on in the client's name.
    log_line("cannot return from a client's identity; stopping");
    ::ExitProcess(3);
  }
  if (!opened) return std::string();
  unique_handle owned(token);
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size) ||
      level < SecurityIdentification)
    return std::string();
  return token_user(token);
}

// --- The pipe -----------------------------------------------------------------

// The string SID of the service's own user.
std::string own_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  unique_handle owned(token);
  return token_user(token);
}

// Who may connect: the local interactive users, SYSTEM, the administrators
// and the service's own user (which alone, with those two, may make
// instances of the pipe); nobody who logged on over the network. The
// mandatory label lets low-integrity processes (protected mode) write to it,
// which the default label (medium, no write up) would not. Clients connect
// with GENERIC_READ | GENERIC_WRITE (CallNamedPipe's access), which for a
// pipe includes the right to make an instance: the service keeps all its
// instances in existence from start to stop, so none is left to be made by
// anybody else.
std::wstring pipe_security(const std::string& own_sid) {
  return wide("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + own_sid +
              ")(A;;GRGW;;;IU)S:(ML;;NW;;;LW)");
}

// Waits for an overlapped operation on `pipe`: true when it completed within
// `timeout` (*n the bytes moved), false when it failed, ran out of time or
// the service stops (the operation is then cancelled).
bool finish(HANDLE pipe, OVERLAPPED& ov, DWORD timeout, DWORD* n) {
  HANDLE both[2] = {ov.hEvent, stop_event};
  const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, timeout);
  if (w == WAIT_OBJECT_0) return ::GetOverlappedResult(pipe, &ov, n, FALSE) != FALSE;
  ::CancelIoEx(pipe, &ov);
  ::GetOverlappedResult(pipe, &ov, n, TRUE);  // the cancelled operation has ended
  return false;
}

// Starts an overlapped operation and waits for it as finish() does.
bool overlapped(HANDLE pipe, OVERLAPPED& ov, DWORD timeout, DWORD* n,
                const std::function<BOOL(OVERLAPPED*)>& start) {
  ::ResetEvent(ov.hEvent);
  *n = 0;
  if (start(&ov)) return ::GetOverlappedResult(pipe, &ov, n, FALSE) != FALSE;
  if (::GetLastError() != ERROR_IO_PENDING) return false;
  return finish(pipe, ov, timeout, n);
}

bool stopping() { return ::WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0; }

// One connection: one request, one reply. A request that does not come
// whole within the time, a message larger than any request and a client
// whose user or process cannot be established get nothing.
void serve_connection(iosvc::service& svc, HANDLE pipe, OVERLAPPED& ov, std::vector<uint8_t>& msg) {
  DWORD got = 0;
  const bool read = overlapped(pipe, ov, request_time_ms, &got, [&](OVERLAPPED* o) {
    return ::ReadFile(pipe, msg.data(), static_cast<DWORD>(msg.size()), nullptr, o);
  });
  if (!read) return;  // no request in time, or one longer than the buffer (ERROR_MORE_DATA)
  ULONG pid = 0;
  iosvc::peer from;
  if (::GetNamedPipeClientProcessId(pipe, &pid)) {
    from.pid = static_cast<int32_t>(pid);
    from.start_time = process_start_time(pid);
  }
  from.user = client_user(pipe);
  if (from.user.empty() || from.start_time == 0) {
    log_line("refused a client (process %lu): its %s could not be established",
             static_cast<unsigned long>(pid), from.user.empty() ? "user" : "process");
    return;
  }
  const size_t reply = svc.handle(from, msg.data(), got);
  if (reply == 0) return;
  DWORD put = 0;
  if (!overlapped(pipe, ov, request_time_ms, &put, [&](OVERLAPPED* o) {
        return ::WriteFile(pipe, msg.data(), static_cast<DWORD>(reply), nullptr, o);
      }))
    return;
  // Disconnecting discards a reply the client has not read yet: wait until
  // it has closed its end (the read then fails), within the time.
  uint8_t rest = 0;
  DWORD ignored = 0;
  overlapped(pipe, ov, request_time_ms, &ignored,
             [&](OVERLAPPED* o) { return ::ReadFile(pipe, &rest, 1, nullptr, o); });
}

// One instance of the pipe and the thread that serves its connections.
void serve_instance(iosvc::service& svc, HANDLE pipe) {
  unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  std::vector<uint8_t> msg(skf::rpc::large_message + 1);
  while (!stopping()) {
    DWORD ignored = 0;
    bool connected = overlapped(pipe, ov, INFINITE, &ignored,
                                [&](OVERLAPPED* o) { return ::ConnectNamedPipe(pipe, o); });
    // A client may have connected between two waits.
    if (!connected && ::GetLastError() == ERROR_PIPE_CONNECTED) connected = true;
    if (connected) serve_connection(svc, pipe, ov, msg);
    ::DisconnectNamedPipe(pipe);
  }
}

// Makes every instance of the pipe; empty when the first cannot be made
// (another service has the name) or any other fails.
std::vector<unique_handle> make_instances(const std::wstring& name, SECURITY_ATTRIBUTES* sa,
                                          const std::string& shown_name) {
  std::vector<unique_handle> pipes;
  constexpr DWORD room = skf::rpc::large_message + 1;
  for (DWORD i = 0; i < max_instances; ++i) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (i == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE h = ::CreateNamedPipeW(name.c_str(), open_mode,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                      PIPE_REJECT_REMOTE_CLIENTS,
                                  max_instances, room, room, 0, sa);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if (i == 0 && (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)) {
        log_line("%s is in use: another skf-iosvc (or another program) serves it", shown_name.c_str());
      } else {
        log_line("cannot make the pipe %s (error %lu)", shown_name.c_str(), static_cast<unsigned long>(e));
      }
      return {};
    }
    pipes.emplace_back(h);
  }
  return pipes;
}

// Serves until the stop event is set; `listening` runs once the pipe exists.
int run(const settings& s, const std::function<void()>& listening) {
  // The service reaches tokens itself, never through another service.
  skf::platform::set_pipe_mode_setting(skf::platform::pipe_mode_setting::off);
  const std::string own = own_user();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (own.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                         pipe_security(own).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    log_line("cannot make the pipe's security descriptor (error %lu)",
             static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring name = wide(s.pipe);
  std::vector<unique_handle> pipes;
  if (!name.empty()) pipes = make_instances(name, &sa, s.pipe);
  ::LocalFree(sd);
  if (pipes.empty()) return 1;

  iosvc::service svc(iosvc::options{s.hid_match});
  log_line("listening on %s", s.pipe.c_str());
  listening();
  std::vector<std::thread> threads;
  for (const unique_handle& p : pipes) threads.emplace_back([&svc, h = p.get()] { serve_instance(svc, h); });
  while (::WaitForSingleObject(stop_event, reclaim_interval_ms) == WAIT_TIMEOUT) {
    if (size_t gone = svc.reclaim(alive)) log_line("reclaimed %zu device ID(s) of ended processes", gone);
  }
  // Connections in progress end within their time or at the stop event.
  for (std::thread& t : threads) t.join();
  pipes.clear();
  log_line("stopped");
  return 0;
}

// --- Console and service control ------------------------------------------------

BOOL WINAPI on_console_event(DWORD event) {
  ::SetEvent(stop_event);
  // After a close, log-off or shut-down event the process ends when the
  // handler returns: give the service its time to stop first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(stopped_event, 2 * request_time_ms);
  return TRUE;
}

settings service_settings;
SERVICE_STATUS_HANDLE status_handle = nullptr;

void report_status(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  st.dwServiceSpecificExitCode = exit_code;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 2 * request_time_ms;
  ::SetServiceStatus(status_handle, &st);
}

DWORD WINAPI on_service_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report_status(SERVICE_STOP_PENDING);
      ::SetEvent(stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  status_handle = ::RegisterServiceCtrlHandlerExW(service_name, on_service_control, nullptr);
  if (status_handle == nullptr) return;
  report_status(SERVICE_START_PENDING);
  const int rc = run(service_settings, [] { report_status(SERVICE_RUNNING); });
  report_status(SERVICE_STOPPED, static_cast<DWORD>(rc));
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  CLI::App app{"skf-iosvc: the I/O service that reaches tokens for sandboxed processes"};
  app.add_flag("--foreground", s.foreground,
               "run in this console, log to standard error, Ctrl-C stops it "
               "(without it: run as the Windows service \"skf-iosvc\")");
  app.add_option("--pipe", s.pipe, "pipe to serve")->capture_default_str();
  app.add_option("--hid-match", s.hid_match, "HID match list (vid_xxxx&pid_yyyy|...)")
      ->capture_default_str();
  app.set_version_flag("--version", std::string("skf-iosvc ") + SKF_IOSVC_VERSION);
  CLI11_PARSE(app, argc, argv);

  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopped_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event == nullptr || stopped_event == nullptr) return 1;

  if (s.foreground) {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    const int rc = run(s, [] {});
    ::SetEvent(stopped_event);
    return rc;
  }
  service_settings = s;
  event_source = ::RegisterEventSourceW(nullptr, service_name);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(service_name), service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr,
                   "skf-iosvc: not started as a Windows service; run it with --foreground, or "
                   "install it as the service \"skf-iosvc\"\n");
      return 2;
    }
    return 1;
  }
  return 0;
}
