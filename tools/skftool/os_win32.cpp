// skftool's operating-system calls on Windows (os.h). Text crosses this file
// in the ANSI code page, as the command line arrives and as the library
// reads its settings and paths.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "os.h"
#include "skf/skf.h"

namespace skftool::os {

namespace {

// "<the system's message> (error N)" for a GetLastError code.
std::string error_text(DWORD code) {
  char buf[256];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.'))
    --n;
  return (n > 0 ? std::string(buf, n) + " " : std::string()) + "(error " + std::to_string(code) + ")";
}

class handle_owner {
 public:
  explicit handle_owner(HANDLE h) : h_(h) {}
  ~handle_owner() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  handle_owner(const handle_owner&) = delete;
  handle_owner& operator=(const handle_owner&) = delete;

 private:
  HANDLE h_;
};

// A SID of this process's token: its user (TokenUser) or the owner it gives
// new objects (TokenOwner). Empty when it cannot be read.
std::vector<uint8_t> process_sid(TOKEN_INFORMATION_CLASS which) {
  std::vector<uint8_t> sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  handle_owner owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  if (size == 0 || size > 4096) return sid;
  std::vector<uint8_t> info(size);
  if (!::GetTokenInformation(token, which, info.data(), size, &size)) return sid;
  PSID found = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  if (found == nullptr || !::IsValidSid(found)) return sid;
  sid.assign(static_cast<uint8_t*>(found), static_cast<uint8_t*>(found) + ::GetLengthSid(found));
  return sid;
}

// Security attributes that give the user alone full access (a protected
// DACL: nothing inherited from the folder). Empty descriptor when the
// user's SID cannot be read.
class owner_only {
 public:
  owner_only() {
    std::vector<uint8_t> user = process_sid(TokenUser);
    char* text = nullptr;
    if (user.empty() || !::ConvertSidToStringSidA(user.data(), &text)) return;
    std::string sddl = std::string("D:P(A;OICI;FA;;;") + text + ")";
    ::LocalFree(text);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                 nullptr))
      sd_ = nullptr;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~owner_only() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  owner_only(const owner_only&) = delete;
  owner_only& operator=(const owner_only&) = delete;
  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() { return sd_ != nullptr ? &sa_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> env(const char* name) {
  DWORD n = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::string v(n, '\0');
  n = ::GetEnvironmentVariableA(name, v.data(), n);
  v.resize(n);
  return v;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void binary_std_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

void set_env(const char* name, const std::string& value) {
  // The process's environment block, which the library reads, and the C
  // run-time's copy, which getenv reads.
  ::SetEnvironmentVariableA(name, value.c_str());
  _putenv_s(name, value.c_str());
}

bool stderr_is_terminal() { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

// The path of the skf.dll this process loaded (the DLL carries no version
// in its name).
std::string library_text() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&SKF_EnumDev), &module))
    return "skf.dll unknown";
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) return "skf.dll unknown";
  return "skf.dll (" + std::string(path, n) + ")";
}

std::optional<std::filesystem::path> make_private_temp_dir(std::string* error) {
  char base[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof base, base);
  if (n == 0 || n >= sizeof base) {
    *error = "no temporary folder: " + error_text(::GetLastError());
    return std::nullopt;
  }
  owner_only security;
  // Names another run may hold already are skipped.
  const unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20);
  for (unsigned i = 0; i < 100; ++i) {
    char name[64];
    snprintf(name, sizeof name, "skftool.%llx", seed + i);
    std::string dir = std::string(base, n) + name;
    if (::CreateDirectoryA(dir.c_str(), security.get())) return std::filesystem::path(dir);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = error_text(::GetLastError());
      return std::nullopt;
    }
  }
  *error = "every name tried is taken";
  return std::nullopt;
}

// The library's rule: SKF_VBUS (trailing slashes dropped), else the local
// application-data folder's skf-vbus; a directory, not a reparse point,
// owned by the user (or by the owner the user's token gives new objects).
std::string bus_problem() {
  std::string dir;
  if (auto v = env("SKF_VBUS"); v && !v->empty()) {
    dir = *v;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  } else {
    char appdata[MAX_PATH];
    if (::SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata) != S_OK)
      return "the local application data folder is unknown";
    dir = std::string(appdata) + "\\skf-vbus";
  }
  const DWORD attributes = ::GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "the virtual bus " + dir + " does not exist";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return "the virtual bus " + dir + " is a link (reparse point) and was skipped";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return "the virtual bus " + dir + " is not a directory and was skipped";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "the owner of the virtual bus " + dir + " cannot be read";
  bool mine = false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    std::vector<uint8_t> sid = process_sid(which);
    if (owner != nullptr && !sid.empty() && ::EqualSid(owner, sid.data())) mine = true;
  }
  ::LocalFree(sd);
  return mine ? "" : "the virtual bus " + dir + " is not yours and was skipped";
}

// The library is in pipe mode in a protected-mode process (Internet
// Explorer's query), reaching the service on SKF_IOSVC or its well-known pipe.
std::string pipe_mode_endpoint() {
  HMODULE ieframe = ::LoadLibraryA("ieframe.dll");
  if (ieframe == nullptr) return "";
  using query_fn = HRESULT(WINAPI*)(BOOL*);
  auto query = reinterpret_cast<query_fn>(
      reinterpret_cast<void*>(::GetProcAddress(ieframe, "IEIsProtectedModeProcess")));
  BOOL protected_mode = FALSE;
  const bool on = query != nullptr && SUCCEEDED(query(&protected_mode)) && protected_mode;
  ::FreeLibrary(ieframe);
  if (!on) return "";
  auto v = env("SKF_IOSVC");
  return v && !v->empty() ? *v : "\\\\.\\pipe\\VexorIOSvr";
}

const char* iosvc_option_default() { return nullptr; }

std::FILE* create_private_file(const std::string& path) {
  owner_only security;
  if (security.get() == nullptr) return nullptr;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);
  return f;
}

// --- PIN lines ---------------------------------------------------------------

struct secret_reader::state {
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE out = INVALID_HANDLE_VALUE;  // the console's screen (own) or null
  bool own = false;                   // in and out are CONIN$ and CONOUT$
  bool console = false;               // echo is turned off while reading
  DWORD saved = 0;
};

secret_reader::secret_reader(bool stdin_allowed) : s_(std::make_unique<state>()) {
  s_->in = ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  s_->own = s_->in != INVALID_HANDLE_VALUE;
  if (s_->own) {
    s_->out = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  } else if (stdin_allowed) {
    s_->in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (s_->in == nullptr) s_->in = INVALID_HANDLE_VALUE;
  }
  s_->console = s_->in != INVALID_HANDLE_VALUE && ::GetConsoleMode(s_->in, &s_->saved) != 0;
}

secret_reader::~secret_reader() {
  if (s_->own) {
    ::CloseHandle(s_->in);
    if (s_->out != INVALID_HANDLE_VALUE) ::CloseHandle(s_->out);
  }
}

bool secret_reader::usable() const { return s_->in != INVALID_HANDLE_VALUE; }
bool secret_reader::on_terminal() const { return s_->console; }

bool secret_reader::read_line(const char* prompt, std::string& line) {
  auto show = [&](const char* text) {
    DWORD written = 0;
    if (s_->own && s_->out != INVALID_HANDLE_VALUE) {
      ::WriteFile(s_->out, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    } else {
      fputs(text, stderr);
      fflush(stderr);
    }
  };
  if (s_->console) ::SetConsoleMode(s_->in, (s_->saved | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
  show(prompt);
  bool got_any = false;
  if (s_->console) {
    // The console hands the line over in UTF-16, ended by CR LF; it goes
    // on in the ANSI code page, as a PIN on the command line does.
    std::wstring typed;
    wchar_t c;
    DWORD n = 0;
    while (::ReadConsoleW(s_->in, &c, 1, &n, nullptr) && n == 1) {
      got_any = true;
      if (c == L'\n') break;
      if (c == L'\r') continue;  // its LF follows
      typed.push_back(c);
      if (typed.size() > 256) break;  // no PIN is that long
    }
    if (!typed.empty()) {
      const int wide = static_cast<int>(typed.size());
      int size = ::WideCharToMultiByte(CP_ACP, 0, typed.data(), wide, nullptr, 0, nullptr, nullptr);
      std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
      if (size > 0)
        ::WideCharToMultiByte(CP_ACP, 0, typed.data(), wide, narrow.data(), size, nullptr, nullptr);
      line += narrow;
      SecureZeroMemory(narrow.data(), narrow.size());
      SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
    }
    ::SetConsoleMode(s_->in, s_->saved);
    show("\r\n");
  } else {
    char c;
    DWORD n = 0;
    while (::ReadFile(s_->in, &c, 1, &n, nullptr) && n == 1) {
      got_any = true;
      if (c == '\n' || c == '\r') break;
      line.push_back(c);
      if (line.size() > 256) break;  // no PIN is that long
    }
  }
  return got_any;
}

// --- Interrupts --------------------------------------------------------------

// The console runs its control handler on a thread of its own; the hook
// that exists gets the first Ctrl-C or Ctrl-Break (or the console's
// closing), later ones take the default way out.
namespace {

struct active_hook {
  std::function<void()> on_interrupt;
  std::atomic<bool> interrupted{false};
};

std::mutex hook_mutex;
active_hook* current_hook = nullptr;

BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> lock(hook_mutex);
  if (current_hook == nullptr || current_hook->interrupted) return FALSE;
  current_hook->interrupted = true;
  current_hook->on_interrupt();
  return TRUE;
}

}  // namespace

struct interrupt_hook::state : active_hook {};

interrupt_hook::interrupt_hook(std::function<void()> on_interrupt) : s_(std::make_unique<state>()) {
  s_->on_interrupt = std::move(on_interrupt);
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    current_hook = s_.get();
  }
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

interrupt_hook::~interrupt_hook() {
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  std::lock_guard<std::mutex> lock(hook_mutex);
  if (current_hook == s_.get()) current_hook = nullptr;
}

bool interrupt_hook::interrupted() const { return s_->interrupted; }

}  // namespace skftool::os
