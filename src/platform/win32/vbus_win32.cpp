// Client side of the virtual HID bus on Windows: each token is a
// message-mode named pipe, one message per bus message (type byte, then the
// report), and a marker file in the bus directory whose name gives the
// pipe's. See docs/vbus.md.
//
// All pipe I/O is overlapped with a time-out, so a token that stops
// answering costs the caller its time-out and no more.
#include "platform/win32/vbus_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>

#include "platform/vbus_protocol.h"
#include "platform/win32/win_io.h"

namespace skf::platform::win32 {
namespace {

constexpr char vbus_scheme[] = "vbus:";
constexpr char marker_suffix[] = ".pipe";
constexpr uint32_t caps_timeout_ms = 2000;
constexpr uint32_t connect_timeout_ms = 2000;
// The largest message a token sends: the type byte and a 1093-byte report,
// with room to spare. Larger messages are read in pieces and discarded.
constexpr size_t scratch_size = 4096;

// True when the pipe exists: an instance is free or all are busy.
bool pipe_exists(const std::string& pipe) {
  if (::WaitNamedPipeA(pipe.c_str(), 1)) return true;
  const DWORD e = ::GetLastError();
  return e == ERROR_SEM_TIMEOUT || e == ERROR_PIPE_BUSY;
}

// Connects to a token's pipe in message read mode. Busy pipes (every instance
// taken) are retried until the deadline.
unique_handle connect_pipe(const std::string& pipe, uint32_t timeout_ms) {
  deadline until(timeout_ms);
  for (;;) {
    // Identification only: the token may learn who connects, never act as them.
    unique_handle h(::CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
    if (h.valid()) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!::SetNamedPipeHandleState(h.get(), &mode, nullptr, nullptr)) return unique_handle();
      return h;
    }
    if (::GetLastError() != ERROR_PIPE_BUSY || until.expired()) return unique_handle();
    ::WaitNamedPipeA(pipe.c_str(), std::max<DWORD>(1, std::min<DWORD>(until.remaining_ms(), 50)));
  }
}

// The pipe of a bus path "<dir>\<marker>" (after "vbus:") whose marker
// passes `valid` and whose directory is usable.
bool pipe_of_marker(const std::string& p, bool (*valid)(const std::string&), std::string* pipe) {
  const size_t sep = p.find_last_of("\\/");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string dir = p.substr(0, sep), marker = p.substr(sep + 1);
  if (!valid(marker) || !vbus_directory_usable(dir)) return false;
  *pipe = vbus_pipe_name(dir, marker);
  return !pipe->empty();
}

// The pipe of a HID token's "vbus:" device path.
bool pipe_of(const std::string& path, std::string* pipe) {
  const size_t scheme = sizeof vbus_scheme - 1;
  if (path.compare(0, scheme, vbus_scheme) != 0) return false;
  return pipe_of_marker(path.substr(scheme), &vbus_marker_name_valid, pipe);
}

// The pipe of a mass-storage token's "vbus:" device path (written case-proof).
bool scsi_pipe_of(const std::string& path, std::string* pipe) {
  const size_t scheme = sizeof vbus_scheme - 1;
  std::string p;
  if (path.compare(0, scheme, vbus_scheme) != 0 || !case_restore(path.substr(scheme), &p)) return false;
  return pipe_of_marker(p, &vbus_scsi_marker_name_valid, pipe);
}

// The markers of the bus directory that pass `valid` and whose pipe exists,
// as "<dir>\<marker>", sorted by name; at most max_paths.
std::vector<std::string> present_markers(bool (*valid)(const std::string&), size_t max_paths) {
  std::vector<std::string> paths;
  const std::string dir = vbus_directory();
  if (max_paths == 0 || !vbus_directory_usable(dir)) return paths;
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  const std::string pattern = dir + "\\*" + marker_suffix;
  HANDLE find = ::FindFirstFileA(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return paths;
  do {
    const bool plain = (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (plain && valid(found.cFileName)) names.emplace_back(found.cFileName);
  } while (names.size() < 4096 && ::FindNextFileA(find, &found));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (paths.size() == max_paths) break;
    // Present when its pipe exists; a marker whose token has gone is skipped.
    if (pipe_exists(vbus_pipe_name(dir, name))) paths.push_back(dir + "\\" + name);
  }
  return paths;
}

io_result send_message(HANDLE h, uint8_t type, const uint8_t* data, size_t length, const deadline& until) {
  if (length > scratch_size) return io_result::failed;
  uint8_t message[scratch_size + 1];
  message[0] = type;
  if (length > 0) std::memcpy(message + 1, data, length);
  io_outcome o = overlapped_io(h, io_kind::write, 0, message, static_cast<DWORD>(length + 1), until);
  if (o.result != io_result::ok) return o.result;
  return o.bytes == length + 1 ? io_result::ok : io_result::failed;
}

// Receives one message: its type, its payload into buffer (at most capacity
// bytes) and the payload's full length, which exceeds capacity when the
// payload did not fit (the rest of the message is read and discarded).
io_result receive_message(HANDLE h, uint8_t* type, uint8_t* buffer, size_t capacity, size_t* length,
                          const deadline& until) {
  uint8_t scratch[scratch_size];
  io_outcome o = overlapped_io(h, io_kind::read, 0, scratch, sizeof scratch, until);
  if (o.result != io_result::ok) return o.result;
  // Every message has a type byte: an empty one ends the connection.
  if (o.bytes == 0) return io_result::failed;
  size_t total = o.bytes - 1;
  *type = scratch[0];
  std::memcpy(buffer, scratch + 1, std::min(total, capacity));
  while (o.error == ERROR_MORE_DATA) {
    o = overlapped_io(h, io_kind::read, 0, scratch, sizeof scratch, until);
    if (o.result != io_result::ok) return io_result::failed;
    total += o.bytes;
  }
  *length = total;
  return io_result::ok;
}

// Discards every queued message. False when the connection is closed or broken.
bool drain(HANDLE h) {
  for (int k = 0; k < 4096; ++k) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    uint8_t type = 0;
    uint8_t payload[1];
    size_t length = 0;
    if (receive_message(h, &type, payload, 0, &length, deadline(0)) == io_result::failed) return false;
  }
  return true;
}

// A bus device of either kind (Device: vbus_hid_device or vbus_scsi_link)
// over a connected pipe; closes it on destruction when `owns`.
template <class Device>
class pipe_device final : public Device {
 public:
  pipe_device(HANDLE h, bool owns) : h_(h), owns_(owns) {}
  ~pipe_device() override {
    if (owns_) ::CloseHandle(h_);
  }
  pipe_device(const pipe_device&) = delete;
  pipe_device& operator=(const pipe_device&) = delete;

 private:
  io_result send_message(uint8_t type, const uint8_t* data, size_t length, const deadline& until) override {
    return win32::send_message(h_, type, data, length, until);
  }
  io_result receive_message(uint8_t* type, uint8_t* buffer, size_t capacity, size_t* length,
                            const deadline& until) override {
    return win32::receive_message(h_, type, buffer, capacity, length, until);
  }
  bool drain() override { return win32::drain(h_); }

  HANDLE h_;
  bool owns_;
};

using vbus_device = pipe_device<vbus_hid_device>;
using vbus_scsi_device = pipe_device<vbus_scsi_link>;

// A SID of the calling process's token: its user (TokenUser) or the owner
// it gives new objects (TokenOwner: the Administrators group for an
// elevated administrator). Empty when it cannot be read.
std::vector<uint8_t> process_sid(TOKEN_INFORMATION_CLASS which) {
  std::vector<uint8_t> sid;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  unique_handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  if (size == 0 || size > 4096) return sid;
  std::vector<uint8_t> info(size);
  if (!::GetTokenInformation(token, which, info.data(), size, &size)) return sid;
  PSID found = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  if (found == nullptr || !::IsValidSid(found)) return sid;
  const DWORD length = ::GetLengthSid(found);
  sid.assign(static_cast<uint8_t*>(found), static_cast<uint8_t*>(found) + length);
  return sid;
}

}  // namespace

std::string vbus_directory() {
  char value[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableA("SKF_VBUS", value, sizeof value);
  // A value too long for a path names no usable directory; the default bus
  // is not taken in its place.
  if (n >= sizeof value) return std::string();
  if (n > 0) {
    std::string dir(value, n);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  }
  char appdata[MAX_PATH];
  if (::SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata) != S_OK) {
    return std::string();
  }
  return std::string(appdata) + "\\skf-vbus";
}

bool vbus_directory_usable(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos || dir.size() >= MAX_PATH) return false;
  const DWORD attributes = ::GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    std::vector<uint8_t> sid = process_sid(which);
    if (owner != nullptr && !sid.empty() && ::EqualSid(owner, sid.data())) mine = true;
  }
  ::LocalFree(sd);
  return mine;
}

bool vbus_marker_name_valid(const std::string& name) { return vbus_token_name_valid(name, marker_suffix); }

bool vbus_scsi_marker_name_valid(const std::string& name) {
  return vbus_scsi_token_name_valid(name, marker_suffix);
}

std::string vbus_pipe_name(const std::string& dir, const std::string& marker) {
  if (dir.empty() || dir.size() >= MAX_PATH || (!vbus_marker_name_valid(marker) && !vbus_scsi_marker_name_valid(marker))) {
    return std::string();
  }
  char full[MAX_PATH];
  DWORD n = ::GetFullPathNameA(dir.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return std::string();
  std::string canonical(full, n);
  for (char& c : canonical) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (canonical.size() > 1 && canonical.back() == '\\') canonical.pop_back();
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : canonical) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static const char hex[] = "0123456789abcdef";
  std::string digits(16, '0');
  for (int k = 15; k >= 0; --k, hash >>= 4) digits[k] = hex[hash & 0xF];
  return "\\\\.\\pipe\\skf-vbus-" + digits + "-" + marker.substr(0, marker.size() - (sizeof marker_suffix - 1));
}

std::vector<std::string> vbus_enumerate(size_t max_paths) {
  std::vector<std::string> paths;
  for (std::string& p : present_markers(&vbus_marker_name_valid, max_paths)) paths.push_back(vbus_scheme + p);
  return paths;
}

int vbus_query_caps(const std::string& path, hid_caps* caps) {
  *caps = hid_caps{};
  std::string pipe;
  if (!pipe_of(path, &pipe)) return -1;
  unique_handle h = connect_pipe(pipe, connect_timeout_ms);
  if (!h.valid()) return -1;
  return vbus_device(h.get(), false).query_caps(caps, caps_timeout_ms);
}

std::unique_ptr<hid_device> vbus_open(const std::string& path) {
  std::string pipe;
  if (!pipe_of(path, &pipe)) return nullptr;
  unique_handle h = connect_pipe(pipe, connect_timeout_ms);
  if (!h.valid()) return nullptr;
  auto dev = make_vbus_device(h.get(), true);
  h.release();
  return dev;
}

std::unique_ptr<hid_device> make_vbus_device(void* pipe, bool owns) {
  return std::make_unique<vbus_device>(static_cast<HANDLE>(pipe), owns);
}

std::vector<std::string> vbus_scsi_enumerate(size_t max_paths) {
  std::vector<std::string> paths;
  for (const std::string& p : present_markers(&vbus_scsi_marker_name_valid, max_paths)) {
    paths.push_back(vbus_scheme + case_proof(p));
  }
  return paths;
}

std::unique_ptr<scsi_device> vbus_scsi_open(const std::string& path) {
  std::string pipe;
  if (!scsi_pipe_of(path, &pipe)) return nullptr;
  unique_handle h = connect_pipe(pipe, connect_timeout_ms);
  if (!h.valid()) return nullptr;
  auto dev = make_vbus_scsi_device(h.get(), true);
  h.release();
  return dev;
}

std::unique_ptr<scsi_device> make_vbus_scsi_device(void* pipe, bool owns) {
  return std::make_unique<vbus_scsi_device>(static_cast<HANDLE>(pipe), owns);
}

}  // namespace skf::platform::win32
