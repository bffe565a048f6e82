// The trace file on POSIX systems: O_APPEND writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vtoken/trace.h"

namespace vtoken {

apdu_trace::apdu_trace(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. Mode 0600 counts
  // only on creation; an existing file keeps its permissions.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw trace_error("cannot open the trace file " + file.string() + ": " + std::strerror(errno));
  file_ = fd;
}

apdu_trace::~apdu_trace() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

void apdu_trace::append(const std::string& lines) {
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t w = ::write(static_cast<int>(file_), p, left);
    // Interrupted before any byte went out, so the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    // After a short write, say 100 of 160 bytes, the next round sends the other 60.
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace vtoken
