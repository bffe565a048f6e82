// What another thread of this process is doing, as the kernel reports it in
// /proc: lets a test wait until a thread is really blocked (e.g. on a mutex)
// instead of sleeping and hoping it got there. Linux only: elsewhere
// SKF_TEST_THREAD_PROBE is 0 and the tests that need it are not built.
#pragma once

#if !defined(__linux__)
#define SKF_TEST_THREAD_PROBE 0
#else
#define SKF_TEST_THREAD_PROBE 1

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace skf::test {

// The calling thread's kernel id.
inline pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True once the thread `tid` of this process sits in a futex wait, which is
// where a thread waiting for a mutex held elsewhere blocks; false if it does
// not get there within `limit`.
inline bool wait_until_blocked_in_futex(pid_t tid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream in(path);
    long number = -1;
    // "running" while on a CPU, else the number of the system call it is in.
    if (in >> number && number == SYS_futex) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Waits (within `limit`) until a thread has published its id in `tid`.
inline pid_t wait_for_thread_id(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (tid.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return tid.load();
}

}  // namespace skf::test

#endif  // __linux__
