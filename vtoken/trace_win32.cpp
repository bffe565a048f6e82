// The trace file on Windows: opened with FILE_APPEND_DATA only, so every
// write goes to the end of the file.
#include "vtoken/trace.h"
#include "vtoken/win32_util.h"

namespace vtoken {

apdu_trace::apdu_trace(const std::filesystem::path& file) {
  // Existing content is kept, and other processes may read or append meanwhile, but not delete the
  // file. A link is opened itself, not followed, so the attribute check below can see it.
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw trace_error(win32::error_text("cannot open the trace file " + file.string()));
  BY_HANDLE_FILE_INFORMATION info{};
  // Asks the open handle, not the path, so the object checked is the one written to. The handle is
  // closed by hand because a throwing constructor never reaches the destructor.
  if (!::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    ::CloseHandle(h);
    throw trace_error("the trace file is not a plain file: " + file.string());
  }
  file_ = reinterpret_cast<intptr_t>(h);
}

apdu_trace::~apdu_trace() {
  if (file_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(file_));
}

void apdu_trace::append(const std::string& lines) {
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    DWORD n = 0;
    // Zero progress also ends the loop, which would otherwise spin forever.
    if (!::WriteFile(reinterpret_cast<HANDLE>(file_), p, static_cast<DWORD>(left), &n, nullptr) || n == 0)
      return;
    p += n;
    left -= n;
  }
}

}  // namespace vtoken
