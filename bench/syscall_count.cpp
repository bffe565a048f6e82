/*
 * Keeps one process-wide table of call counters, one slot per wrapped C library function. A
 * wrapper claims its slot on its first call, adds one to it if the calling thread has counting
 * switched on, and then forwards to the real function. Totals are never reset, so a caller
 * measures a stretch of code by reading them before and after and subtracting.
 */
#include "syscall_count.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace skf_bench {
namespace {
thread_local bool counting = false;
// The 25 wrappers below take one slot each at most, which leaves seven spare.
constexpr size_t max_entries = 32;
struct entry_count {
  const char* name = nullptr;
  std::atomic<uint64_t> n{0};
};
entry_count entries[max_entries];
std::atomic<size_t> entries_used{0};

}  // namespace

// The counter of one entry point, registered at its first call.
size_t entry_index(const char* name) {
  // The atomic increment gives each caller its own index, so wrappers first called on different
  // threads at once can't share a slot.
  size_t i = entries_used.fetch_add(1);
  if (i >= max_entries) std::abort();
  entries[i].name = name;
  return i;
}

// Relaxed order is enough because the counter guards no other data.
void tick(size_t i) {
  if (counting) entries[i].n.fetch_add(1, std::memory_order_relaxed);
}

// Affects the calling thread alone; switching off keeps the totals.
void count_syscalls_here(bool on) { counting = on; }

uint64_t syscalls_counted() {
  uint64_t sum = 0;
  for (size_t i = 0; i < std::min(entries_used.load(), max_entries); ++i) sum += entries[i].n.load();
  return sum;
}

// A function called only while counting was off is still registered, so it appears here with a
// count of zero.
std::map<std::string, uint64_t> syscalls_by_entry() {
  std::map<std::string, uint64_t> out;
  for (size_t i = 0; i < std::min(entries_used.load(), max_entries); ++i)
    out[entries[i].name] = entries[i].n.load();
  return out;
}

}  // namespace skf_bench

// One wrapper per entry point: count, then call the real function.
#define SKF_BENCH_WRAP(ret, name, params, args)                          \
  extern "C" ret __real_##name params;                                   \
  extern "C" ret __wrap_##name params {                                  \
    static const size_t index = skf_bench::entry_index(#name);           \
    skf_bench::tick(index);                                              \
    return __real_##name args;                                           \
  }

// With --wrap, the linker sends calls to sendmsg to __wrap_sendmsg and resolves __real_sendmsg to
// the C library's function. The function-local static registers the name once, even when threads
// race. The real call comes last, so its result and errno reach the caller untouched.
SKF_BENCH_WRAP(ssize_t, sendmsg, (int fd, const msghdr* m, int f), (fd, m, f))
SKF_BENCH_WRAP(ssize_t, recvmsg, (int fd, msghdr* m, int f), (fd, m, f))
SKF_BENCH_WRAP(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
SKF_BENCH_WRAP(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
SKF_BENCH_WRAP(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
SKF_BENCH_WRAP(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
SKF_BENCH_WRAP(int, poll, (pollfd * p, nfds_t n, int t), (p, n, t))
SKF_BENCH_WRAP(int, socket, (int d, int t, int p), (d, t, p))
SKF_BENCH_WRAP(int, connect, (int fd, const sockaddr* a, socklen_t n), (fd, a, n))
SKF_BENCH_WRAP(int, getsockopt, (int fd, int l, int o, void* v, socklen_t* n), (fd, l, o, v, n))
SKF_BENCH_WRAP(int, close, (int fd), (fd))
SKF_BENCH_WRAP(int, sched_yield, (), ())
SKF_BENCH_WRAP(int, nanosleep, (const timespec* a, timespec* b), (a, b))
SKF_BENCH_WRAP(int, shm_open, (const char* n, int f, mode_t m), (n, f, m))
SKF_BENCH_WRAP(int, fstat, (int fd, struct stat* st), (fd, st))
SKF_BENCH_WRAP(int, lstat, (const char* p, struct stat* st), (p, st))
SKF_BENCH_WRAP(int, fchmod, (int fd, mode_t m), (fd, m))
SKF_BENCH_WRAP(int, ftruncate, (int fd, off_t n), (fd, n))
SKF_BENCH_WRAP(int, flock, (int fd, int op), (fd, op))
SKF_BENCH_WRAP(void*, mmap, (void* a, size_t n, int p, int f, int fd, off_t o), (a, n, p, f, fd, o))
SKF_BENCH_WRAP(int, munmap, (void* a, size_t n), (a, n))
SKF_BENCH_WRAP(uid_t, geteuid, (), ())
SKF_BENCH_WRAP(DIR*, opendir, (const char* p), (p))
SKF_BENCH_WRAP(dirent*, readdir, (DIR * d), (d))
SKF_BENCH_WRAP(int, closedir, (DIR * d), (d))
