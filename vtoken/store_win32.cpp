// The token store's files on Windows: LockFileEx on the lock file,
// FlushFileBuffers of the new image, MoveFileExW with write-through as the
// commit (it also makes the rename durable, so there is no directory sync).
#include <algorithm>
#include <cstring>

#include "vtoken/store.h"
#include "vtoken/win32_util.h"

namespace vtoken {

namespace {

using win32::error_text;
using win32::unique_handle;

std::string path_text(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string();
}

// Attributes of the path itself (a reparse point is not followed); false
// when it does not exist or cannot be read.
bool attributes_of(const std::filesystem::path& p, DWORD* out) {
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  *out = a;
  return true;
}

// Opens a file with FILE_FLAG_OPEN_REPARSE_POINT (links are not followed)
// and refuses anything but a plain file, as O_NOFOLLOW does.
unique_handle open_plain(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition,
                         const char* what) {
  unique_handle h(::CreateFileW(p.c_str(), access, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw store_error(error_text(path_text(what, p)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    throw store_error("not a regular file: " + p.string());
  return h;
}

}  // namespace

token_store::token_store(std::filesystem::path dir, store_options opt)
    : dir_(std::move(dir)), opt_(opt) {
  if (!::CreateDirectoryW(dir_.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw store_error(error_text(path_text("cannot create token directory", dir_)));
  DWORD a = 0;
  if (!attributes_of(dir_, &a)) throw store_error(error_text(path_text("cannot stat", dir_)));
  if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0 || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw store_error("not a directory: " + dir_.string());
  std::filesystem::path lock = dir_ / "lock";
  unique_handle h = open_plain(lock, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_ALWAYS, "cannot open");
  OVERLAPPED at{};
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    throw store_error("token directory in use by another process: " + dir_.string());
  lock_ = reinterpret_cast<intptr_t>(h.release());
  // A temporary image left by an interrupted write is never the state.
  ::DeleteFileW((dir_ / "token.bin.tmp").c_str());
}

token_store::~token_store() {
  // Closing the handle releases the lock.
  if (lock_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(lock_));
}

bool token_store::exists() const {
  DWORD a = 0;
  return attributes_of(file(), &a);
}

bytes token_store::read() const {
  const std::filesystem::path f = file();
  unique_handle h = open_plain(f, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, "cannot open");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) throw store_error(error_text(path_text("cannot stat", f)));
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > max_image_size)
    throw store_error("file too large: " + f.string());
  bytes out(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), out.data() + got, static_cast<DWORD>(out.size() - got), &n, nullptr) || n == 0)
      throw store_error(error_text(path_text("cannot read", f)));
    got += n;
  }
  return out;
}

void token_store::write_image(const bytes& image) {
  const std::filesystem::path tmp = dir_ / "token.bin.tmp";
  auto fail = [&](const std::string& what) {
    std::string msg = error_text(path_text(what, tmp));
    ::DeleteFileW(tmp.c_str());
    throw store_error(msg);
  };
  {
    unique_handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) throw store_error(error_text(path_text("cannot create", tmp)));
    size_t done = 0;
    while (done < image.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(image.size() - done, 1u << 30));
      if (!::WriteFile(h.get(), image.data() + done, want, &n, nullptr) || n == 0) {
        h.reset();
        fail("cannot write");
      }
      done += n;
    }
    if (opt_.sync && !::FlushFileBuffers(h.get())) {
      h.reset();
      fail("cannot sync");
    }
    if (!::CloseHandle(h.release())) fail("cannot close");
  }
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (opt_.sync) flags |= MOVEFILE_WRITE_THROUGH;
  if (!::MoveFileExW(tmp.c_str(), file().c_str(), flags)) {
    std::string msg = error_text(path_text("cannot rename into", file()));
    ::DeleteFileW(tmp.c_str());
    throw store_error(msg);
  }
}

}  // namespace vtoken
