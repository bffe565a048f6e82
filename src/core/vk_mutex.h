// The library's named, cross-process, recursive mutex and its scoped use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace skf {

// One named mutex, holding at most one open handle to it. The name is fixed by
// the first lock() that supplies one.
class vk_mutex {
 public:
  vk_mutex() = default;
  virtual ~vk_mutex();
  vk_mutex(const vk_mutex&) = delete;
  vk_mutex& operator=(const vk_mutex&) = delete;

  // Records the name (first time only); with a time-out of 0 it does nothing
  // else. Otherwise opens the mutex when no handle is held and waits for it.
  // A mutex that cannot be opened is not waited for: the caller proceeds as if
  // it held it (result failed). The wait's outcome is returned for callers
  // that need it.
  virtual platform::wait_result lock(const char* name, uint32_t timeout_ms);
  // One attempt without waiting (a zero time-out of lock() only records the
  // name).
  virtual platform::wait_result try_lock();
  // Releases once (when this thread owns it), then yields the time slice.
  virtual void unlock();
  // Drops the handle; the recorded name stays.
  virtual void close();

  const std::string& name() const { return name_; }
  bool has_handle() const { return handle_ != nullptr; }

 private:
  static constexpr size_t max_name = 255;
  std::unique_ptr<platform::named_mutex> handle_;
  std::string name_;
};

// Scoped acquisition with no time-out. held() tells whether the mutex was
// taken: one that cannot be opened (or whose wait failed) is not, and the
// caller must not go on as if it were.
class vk_auto_mutex {
 public:
  vk_auto_mutex(vk_mutex& mutex, const char* name) : mutex_(mutex) {
    platform::wait_result r = mutex_.lock(name, platform::wait_forever);
    held_ = r == platform::wait_result::acquired || r == platform::wait_result::abandoned;
  }
  virtual ~vk_auto_mutex() {
    if (held_) mutex_.unlock();
  }
  vk_auto_mutex(const vk_auto_mutex&) = delete;
  vk_auto_mutex& operator=(const vk_auto_mutex&) = delete;
  bool held() const { return held_; }

 private:
  vk_mutex& mutex_;
  bool held_ = false;
};

}  // namespace skf
