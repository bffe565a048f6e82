// Named locks of a device object, visible to every process of the user.
#pragma once

#include <cstdint>
#include <string>

#include "core/vk_mutex.h"

namespace skf {

class device_locker {
 public:
  virtual ~device_locker() = default;
  virtual int open(const char* name) { (void)name; return 1; }
  // 0 when the caller owns the lock afterwards, 1 otherwise (time-out or a
  // failed wait).
  virtual int acquire(uint32_t timeout_ms) { (void)timeout_ms; return 1; }
  virtual int release() { return 1; }
  virtual int close() { return 1; }
};

// A lock on one named mutex "Global\<name>". The full name is fixed by the
// first open() for the life of the locker.
class device_mutex_locker : public device_locker {
 public:
  static constexpr size_t max_full_name = 63;
  ~device_mutex_locker() override { close(); }
  int open(const char* name) override;
  int acquire(uint32_t timeout_ms) override;
  int release() override;
  int close() override;
  const std::string& full_name() const { return mutex_.name(); }

 private:
  vk_mutex mutex_;
};

// One process-wide mutex object per full name, alive until the process ends;
// for waits that must not depend on a device object's lifetime.
platform::named_mutex* shared_named_mutex(const std::string& full_name);

// Waits for the shared mutex of a full name: true when the caller owns it
// afterwards (an abandoned mutex counts as owned), false on a time-out or
// when the mutex cannot be opened.
bool wait_shared_named_mutex(const std::string& full_name, uint32_t timeout_ms);
// Releases the shared mutex of a full name and yields the time slice.
void release_shared_named_mutex(const std::string& full_name);

}  // namespace skf
