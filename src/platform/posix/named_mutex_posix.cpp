// Named mutexes on POSIX: a process-shared, robust, recursive pthread mutex
// in a POSIX shared-memory object of the user's private name space.
//
// Creation. Any process may be the first to open a name, and two may do so at
// once. The object is created with O_EXCL and mode 0600; whoever opens it
// (creator or not) then takes an exclusive flock on it, and under that lock
// sizes the object when it is still empty and initialises the mutex when the
// layout marker is not yet written. The marker is written last. A process
// that dies in the middle of this loses its flock with its descriptors, so
// the next opener finds the marker missing and initialises the (never used)
// mutex again; nobody can have waited on a mutex whose marker was not there.
// The flock is only taken while opening, and that wait is bounded.
//
// Ownership. The mutex is robust: when its owner thread ends without
// releasing it, the next waiter gets EOWNERDEAD, marks it consistent and
// owns it; the wait reports `abandoned`.
//
// Lifetime. A process maps each object once and keeps the mapping until it
// ends; handles opened later to the same name share it. Such a later open
// only checks that the name still leads to that object, ours and private
// (an open and an fstat); an object that was removed or replaced in the
// meantime is opened and mapped afresh. Ownership, recursion and
// abandonment are properties of the mutex itself and do not depend on how
// often it is mapped. The objects stay in /dev/shm after the last user closes them
// (nothing can tell that no other process will open the name again), the
// way a long-running process would keep a global object alive. They are
// tiny and private to the user (mode 0600, owner checked at every open).
#include "platform/posix/named_mutex_posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/fd_util.h"

namespace skf::platform::posix {
namespace {

bool kept_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// 64-bit FNV-1a; two runs with different bases and directions give the
// 128-bit tag of a shortened name. Only names of the same user can meet in
// one name space, so the tag needs to avoid accidents, not attacks.
uint64_t fnv1a(const std::string& s, uint64_t basis, bool reverse) {
  uint64_t h = basis;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(reverse ? s[s.size() - 1 - i] : s[i]);
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Appends the escaped form of body; stops before the unit that would make
// the escaped text longer than limit.
void escape_into(const std::string& body, size_t limit, std::string* out) {
  static const char hex[] = "0123456789ABCDEF";
  size_t used = 0;
  bool leading = true;
  for (unsigned char c : body) {
    bool keep = kept_byte(c) || (c == '.' && !leading);
    if (c != '.') leading = false;
    size_t unit = keep ? 1 : 3;
    if (used + unit > limit) return;
    if (keep) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    }
    used += unit;
  }
}

}  // namespace

std::string shm_name_for(const std::string& name, uint32_t uid) {
  std::string body = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    std::string p(prefix);
    if (body.compare(0, p.size(), p) == 0) {
      body.erase(0, p.size());
      break;
    }
  }
  std::string out = "/skf." + std::to_string(uid) + ".";
  const size_t head = out.size() - 1;  // the name proper excludes the leading '/'
  escape_into(body, SIZE_MAX, &out);
  if (out.size() - 1 <= NAME_MAX) return out;

  // Too long: a readable prefix, '~' (never produced by the escaping, so a
  // shortened name cannot equal a plain one) and the hash of the whole body.
  out.resize(head + 1);
  const size_t tag_len = 1 + 32;
  escape_into(body, NAME_MAX - head - tag_len, &out);
  char tag[40];
  std::snprintf(tag, sizeof tag, "~%016llx%016llx",
                static_cast<unsigned long long>(fnv1a(body, 0xcbf29ce484222325ull, false)),
                static_cast<unsigned long long>(fnv1a(body, 0x84222325cbf29ce4ull, true)));
  out += tag;
  return out;
}

std::string shm_name_for(const std::string& name) {
  return shm_name_for(name, static_cast<uint32_t>(::geteuid()));
}

namespace {

// The layout of the shared object. `marker` is written last, after the mutex
// is initialised; it also names the layout, so a foreign object is refused.
struct shared_block {
  uint64_t marker;
  pthread_mutex_t mutex;
};

constexpr uint64_t block_marker = 0x534B464E4D000000ull | (1u << 16) | sizeof(pthread_mutex_t);
constexpr uint32_t init_lock_timeout_ms = 5000;

}  // namespace

size_t shm_object_size() { return sizeof(shared_block); }

namespace {

// One mapping of a shared object, shared by all named_mutex objects of this
// process that opened the same name. It is never unmapped: a mutex owned by
// a thread is on that thread's robust list and must stay addressable until
// the thread releases it or ends (then the next waiter finds it abandoned),
// and keeping it for the process's life also spares reopening it.
class mapping {
 public:
  mapping(shared_block* block, const struct stat& st)
      : block_(block), dev_(st.st_dev), ino_(st.st_ino) {}
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  pthread_mutex_t* mutex() { return &block_->mutex; }
  // Whether st describes the mapped object. (Its inode cannot be reused for
  // another object while the mapping holds it.)
  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

 private:
  shared_block* block_;
  dev_t dev_;
  ino_t ino_;
};

class posix_named_mutex final : public named_mutex {
 public:
  explicit posix_named_mutex(mapping* map) : map_(map) {}

  wait_result wait(uint32_t timeout_ms) override {
    pthread_mutex_t* m = map_->mutex();
    int rc;
    if (timeout_ms == 0) {
      rc = ::pthread_mutex_trylock(m);
    } else if (timeout_ms == wait_forever) {
      rc = ::pthread_mutex_lock(m);
    } else {
      timespec until{};
      ::clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += static_cast<time_t>(timeout_ms / 1000);
      until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
      }
      do {
        rc = ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
      } while (rc == EINTR);
    }
    switch (rc) {
      case 0:
        return wait_result::acquired;
      case EOWNERDEAD:
        // The caller owns it now; mark it usable again for everyone.
        ::pthread_mutex_consistent(m);
        return wait_result::abandoned;
      case EBUSY:
      case ETIMEDOUT:
        return wait_result::timeout;
      default:  // ENOTRECOVERABLE, EAGAIN (recursion limit), EINVAL
        return wait_result::failed;
    }
  }

  bool release() override {
    return ::pthread_mutex_unlock(map_->mutex()) == 0;  // EPERM: not the owner
  }

 private:
  mapping* map_;  // owned by the registry, alive until the process ends
};

// Takes the init lock, giving up after a bounded wait: only a process that
// is stopped while it initialises could hold it that long.
bool lock_for_init(int fd) {
  deadline until(init_lock_timeout_ms);
  uint32_t pause = 1;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (until.expired()) return false;
    sleep_ms(pause);
    if (pause < 16) pause *= 2;
  }
}

bool owned_and_private(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return false;
  return S_ISREG(st->st_mode) && st->st_uid == ::geteuid() && (st->st_mode & 077) == 0;
}

bool init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            ::pthread_mutex_init(m, &attr) == 0;
  ::pthread_mutexattr_destroy(&attr);
  return ok;
}

std::unique_ptr<mapping> open_block(const std::string& shm_name) {
  unique_fd fd;
  bool created = false;
  // Create, or open what exists; an object removed in between is retried.
  for (int attempt = 0; attempt < 4 && !fd.valid(); ++attempt) {
    fd.reset(::shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) {
      created = true;
      break;
    }
    if (errno != EEXIST) return nullptr;
    fd.reset(::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd.valid() && errno != ENOENT) return nullptr;
  }
  if (!fd.valid()) return nullptr;
  // The umask may have taken bits from 0600; set it exactly on a new object.
  if (created && ::fchmod(fd.get(), 0600) != 0) return nullptr;

  struct stat st {};
  // An object of another user (planted under our name) or one that others
  // may write is not used.
  if (!owned_and_private(fd.get(), &st)) return nullptr;
  if (!lock_for_init(fd.get())) return nullptr;
  struct init_unlock {
    int fd;
    ~init_unlock() { ::flock(fd, LOCK_UN); }
  } unlock_at_return{fd.get()};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (st.st_size == 0) {
    if (::ftruncate(fd.get(), sizeof(shared_block)) != 0) return nullptr;
  } else if (st.st_size != static_cast<off_t>(sizeof(shared_block))) {
    return nullptr;
  }
  void* addr = ::mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return nullptr;
  auto* block = static_cast<shared_block*>(addr);
  uint64_t marker = __atomic_load_n(&block->marker, __ATOMIC_ACQUIRE);
  if (marker == 0) {
    if (!init_mutex(&block->mutex)) {
      ::munmap(addr, sizeof(shared_block));
      return nullptr;
    }
    __atomic_store_n(&block->marker, block_marker, __ATOMIC_RELEASE);
  } else if (marker != block_marker) {
    ::munmap(addr, sizeof(shared_block));
    return nullptr;
  }
  // The mapping keeps the open file description, and with it the flock,
  // alive after the descriptor is closed; init_unlock releases it
  // explicitly. (A process that dies loses the lock with its mappings.)
  return std::make_unique<mapping>(block, st);
}

// Mappings of this process by object name, so a name is mapped once however
// many handles the library opens to it, for the life of the process. Never
// destroyed: named_mutex objects of static lifetime may outlive any other
// static. A name whose open failed has no entry and is tried again next time.
struct mapping_registry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<mapping>> by_name;
  // Mappings of objects that were removed or replaced under their name
  // since: handles opened before may still use them.
  std::vector<std::unique_ptr<mapping>> retired;
};

// Whether the name still leads to the mapped object, ours and private: one
// open and one fstat instead of the whole set-up. The answer `other` means
// the object was removed or replaced and is to be opened afresh.
enum class recheck { same, other, refused };

recheck check_mapped(const std::string& shm_name, const mapping& map) {
  unique_fd fd(::shm_open(shm_name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd.valid()) return errno == ENOENT ? recheck::other : recheck::refused;
  struct stat st {};
  if (!owned_and_private(fd.get(), &st)) return recheck::refused;
  return map.is(st) ? recheck::same : recheck::other;
}

mapping_registry& registry() {
  static auto* r = new mapping_registry;
  return *r;
}

}  // namespace
}  // namespace skf::platform::posix

namespace skf::platform {

std::unique_ptr<named_mutex> open_named_mutex(const std::string& name) {
  using namespace posix;
  std::string shm_name = shm_name_for(name);
  mapping_registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::unique_ptr<mapping>& slot = r.by_name[shm_name];
  if (slot) {
    switch (check_mapped(shm_name, *slot)) {
      case recheck::same:
        return std::make_unique<posix_named_mutex>(slot.get());
      case recheck::refused:
        return nullptr;
      case recheck::other:
        break;
    }
  }
  std::unique_ptr<mapping> map = open_block(shm_name);
  if (!map) return nullptr;
  if (slot) r.retired.push_back(std::move(slot));
  slot = std::move(map);
  return std::make_unique<posix_named_mutex>(slot.get());
}

}  // namespace skf::platform
