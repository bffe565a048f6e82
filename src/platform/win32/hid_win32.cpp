// The HID functions of the platform interface on Windows: tokens of the
// virtual bus first, then the devices of the HID class driver, found through
// SetupAPI and driven with overlapped ReadFile/WriteFile and the HID
// control codes, every call bounded by its time-out.
#include <windows.h>
#include <setupapi.h>
// The MinGW HID headers do not declare their functions extern "C".
extern "C" {
#include <hidsdi.h>
}
#include <hidclass.h>

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/vbus_win32.h"
#include "platform/win32/win_io.h"

namespace skf::platform {
namespace {

using win32::io_kind;
using win32::overlapped_io;
using win32::unique_handle;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

unique_handle open_hid_path(const std::string& path, DWORD access) {
  if (path.empty() || path.find('\0') != std::string::npos) return unique_handle();
  return unique_handle(::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
}

// Report lengths of an open device (including the report ID byte).
bool read_caps(HANDLE h, hid_caps* caps) {
  PHIDP_PREPARSED_DATA data = nullptr;
  if (!::HidD_GetPreparsedData(h, &data)) return false;
  HIDP_CAPS c{};
  const bool ok = ::HidP_GetCaps(data, &c) == HIDP_STATUS_SUCCESS;
  ::HidD_FreePreparsedData(data);
  if (!ok) return false;
  caps->output_report_length = c.OutputReportByteLength;
  caps->input_report_length = c.InputReportByteLength;
  caps->feature_report_length = c.FeatureReportByteLength;
  return true;
}

class win32_hid_device final : public hid_device {
 public:
  win32_hid_device(HANDLE h, bool owns, const hid_caps& caps) : h_(h), owns_(owns), caps_(caps) {}
  ~win32_hid_device() override {
    if (owns_) ::CloseHandle(h_);
  }
  win32_hid_device(const win32_hid_device&) = delete;
  win32_hid_device& operator=(const win32_hid_device&) = delete;

  bool flush_input() override { return ::HidD_FlushQueue(h_) != FALSE; }

  io_result write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) override {
    if (report == nullptr || length == 0) return io_result::failed;
    // The class driver takes exactly the output report length; a shorter
    // report is padded with zeros, a longer one refused.
    const size_t wanted = caps_.output_report_length > 0 ? caps_.output_report_length : length;
    if (length > wanted || wanted > 0xFFFF) return io_result::failed;
    std::vector<uint8_t> buffer(report, report + length);
    buffer.resize(wanted, 0);
    auto o = overlapped_io(h_, io_kind::write, 0, buffer.data(), static_cast<DWORD>(wanted),
                           deadline(timeout_ms));
    if (o.result != io_result::ok) return o.result;
    return o.bytes == wanted ? io_result::ok : io_result::failed;
  }

  io_result read_report(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override {
    if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
    *got = 0;
    return transfer(io_kind::read, 0, buffer, capacity, got, timeout_ms);
  }

  io_result get_feature(uint8_t* buffer, size_t capacity, size_t* got, uint32_t timeout_ms) override {
    if (buffer == nullptr || got == nullptr || capacity == 0) return io_result::failed;
    *got = 0;
    return transfer(io_kind::ioctl_out, IOCTL_HID_GET_FEATURE, buffer, capacity, got, timeout_ms);
  }

 private:
  // Reads one report through a buffer of the driver's report length (which it
  // insists on); a report longer than the caller's capacity fails the call.
  io_result transfer(io_kind kind, DWORD code, uint8_t* buffer, size_t capacity, size_t* got,
                     uint32_t timeout_ms) {
    const int length = kind == io_kind::read ? caps_.input_report_length : caps_.feature_report_length;
    if (length <= 0) return io_result::failed;
    std::vector<uint8_t> report(static_cast<size_t>(length), 0);
    report[0] = buffer[0];  // the report ID a feature request asks for
    auto o = overlapped_io(h_, kind, code, report.data(), static_cast<DWORD>(report.size()),
                           deadline(timeout_ms));
    if (o.result != io_result::ok) return o.result;
    if (o.bytes == 0 || o.bytes > capacity || o.bytes > report.size()) return io_result::failed;
    std::copy(report.begin(), report.begin() + o.bytes, buffer);
    *got = o.bytes;
    return io_result::ok;
  }

  HANDLE h_;
  bool owns_;
  hid_caps caps_;
};

// Device interface paths of the present HID devices, lower-cased (the class
// driver's paths carry "hid#vid_xxxx&pid_yyyy", in either case).
std::vector<std::string> class_driver_paths(size_t max_paths) {
  std::vector<std::string> paths;
  if (max_paths == 0) return paths;
  GUID guid;
  ::HidD_GetHidGuid(&guid);
  win32::for_each_interface(guid, [&](const std::string& path, DWORD) {
    paths.push_back(path);
    return paths.size() < max_paths;
  });
  // The interface order of SetupAPI follows installation; sort for a stable one.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

std::vector<std::string> hid_enumerate(size_t max_paths) {
  std::vector<std::string> paths = win32::vbus_enumerate(max_paths);
  if (paths.size() < max_paths) {
    for (std::string& p : class_driver_paths(max_paths - paths.size())) paths.push_back(std::move(p));
  }
  return paths;
}

int hid_query_caps(const std::string& path, hid_caps* caps) {
  hid_caps ignored;
  if (caps == nullptr) caps = &ignored;
  *caps = hid_caps{};
  if (starts_with(path, "vbus:")) return win32::vbus_query_caps(path, caps);
  // Zero access: the caps can be read even while another program has the
  // device open exclusively.
  unique_handle h = open_hid_path(path, 0);
  if (!h.valid()) return -1;
  if (!read_caps(h.get(), caps)) {
    *caps = hid_caps{};
    return -2;
  }
  return 0;
}

std::unique_ptr<hid_device> hid_open(const std::string& path) {
  if (starts_with(path, "vbus:")) return win32::vbus_open(path);
  unique_handle h = open_hid_path(path, GENERIC_READ | GENERIC_WRITE);
  hid_caps caps;
  if (!h.valid() || !read_caps(h.get(), &caps)) return nullptr;
  auto dev = std::make_unique<win32_hid_device>(h.get(), true, caps);
  h.release();
  return dev;
}

std::unique_ptr<hid_device> hid_adopt(intptr_t os_handle) {
  // The handle must have been opened with FILE_FLAG_OVERLAPPED: the time-outs
  // rely on it.
  HANDLE h = reinterpret_cast<HANDLE>(os_handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_PIPE) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return nullptr;
    return win32::make_vbus_device(h, false);
  }
  hid_caps caps;
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return nullptr;
  if (!read_caps(h, &caps)) return nullptr;
  return std::make_unique<win32_hid_device>(h, false, caps);
}

}  // namespace skf::platform
