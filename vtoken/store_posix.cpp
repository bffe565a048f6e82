// The token store's files on POSIX systems: flock() on the lock file,
// fsync() of the new image and of the directory, rename() as the commit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vtoken/store.h"

namespace vtoken {

namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

token_store::token_store(std::filesystem::path dir, store_options opt)
    : dir_(std::move(dir)), opt_(opt) {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    throw store_error(errno_text("cannot create token directory", dir_));
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) throw store_error(errno_text("cannot stat", dir_));
  if (!S_ISDIR(st.st_mode)) throw store_error("not a directory: " + dir_.string());
  std::filesystem::path lock = dir_ / "lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw store_error(errno_text("cannot open", lock));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw store_error("token directory in use by another process: " + dir_.string());
  }
  lock_ = fd;
  // A temporary image left by an interrupted write is never the state.
  std::error_code ec;
  std::filesystem::remove(dir_ / "token.bin.tmp", ec);
}

token_store::~token_store() {
  if (lock_ >= 0) ::close(static_cast<int>(lock_));
}

bool token_store::exists() const {
  struct stat st {};
  return ::lstat(file().c_str(), &st) == 0;
}

bytes token_store::read() const {
  std::filesystem::path f = file();
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw store_error(errno_text("cannot open", f));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw store_error("not a regular file: " + f.string());
  }
  if (static_cast<uint64_t>(st.st_size) > max_image_size) {
    ::close(fd);
    throw store_error("file too large: " + f.string());
  }
  bytes out(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      throw store_error(errno_text("cannot read", f));
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

void token_store::write_image(const bytes& image) {
  std::filesystem::path tmp = dir_ / "token.bin.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw store_error(errno_text("cannot create", tmp));
  size_t done = 0;
  while (done < image.size()) {
    ssize_t w = ::write(fd, image.data() + done, image.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      std::string msg = errno_text("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw store_error(msg);
    }
    done += static_cast<size_t>(w);
  }
  if (opt_.sync && ::fsync(fd) != 0) {
    std::string msg = errno_text("cannot sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw store_error(msg);
  }
  if (::close(fd) != 0) {
    std::string msg = errno_text("cannot close", tmp);
    ::unlink(tmp.c_str());
    throw store_error(msg);
  }
  if (::rename(tmp.c_str(), file().c_str()) != 0) {
    std::string msg = errno_text("cannot rename into", file());
    ::unlink(tmp.c_str());
    throw store_error(msg);
  }
  // The rename is the commit point: from here on the new image is the
  // token's state, so a failing directory sync is not turned into a failed
  // write (the caller would otherwise roll back a state that is on disk).
  if (opt_.sync) {
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
}

}  // namespace vtoken
