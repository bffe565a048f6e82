/*
 * Locks on named mutexes in two forms. A locker builds its full name in open(), and acquire()
 * passes no name of its own, so open() has to come first. The shared functions take the full name
 * on each call and look it up in one guarded table, so a wait and its release meet at the same
 * object.
 */
#include "device/device_lock.h"

#include <map>
#include <mutex>

namespace skf {

int device_mutex_locker::open(const char* name) {
  if (!mutex_.has_handle()) {
    // The prefix takes 7 of the 63 characters, which leaves 56 for the name.
    std::string full = "Global\\";
    full += name ? name : "";
    // Device names are short; a longer full name is cut to the buffer the
    // name has always had, so every process derives the same one.
    if (full.size() > max_full_name) full.resize(max_full_name);
    mutex_.lock(full.c_str(), 0);  // records the name only
  }
  return 0;
}

int device_mutex_locker::acquire(uint32_t timeout_ms) {
  platform::wait_result r = timeout_ms == 0 ? mutex_.try_lock() : mutex_.lock(nullptr, timeout_ms);
  // Abandoned means the former owner ended without releasing; the wait still granted ownership, so
  // reporting failure would leave the mutex held.
  return (r == platform::wait_result::acquired || r == platform::wait_result::abandoned) ? 0 : 1;
}

int device_mutex_locker::release() {
  mutex_.unlock();
  return 0;
}

int device_mutex_locker::close() {
  mutex_.close();
  return 0;
}

}  // namespace skf

namespace skf {

platform::named_mutex* shared_named_mutex(const std::string& full_name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<platform::named_mutex>>* mutexes =
      new std::map<std::string, std::unique_ptr<platform::named_mutex>>();  // never destroyed
  std::lock_guard<std::mutex> lock(guard);
  auto it = mutexes->find(full_name);
  if (it != mutexes->end()) return it->second.get();
  std::unique_ptr<platform::named_mutex> m = platform::open_named_mutex(full_name);
  // A failed open is not stored, so the next call tries again.
  if (!m) return nullptr;
  platform::named_mutex* raw = m.get();
  mutexes->emplace(full_name, std::move(m));
  return raw;
}

}  // namespace skf

namespace skf {

bool wait_shared_named_mutex(const std::string& full_name, uint32_t timeout_ms) {
  platform::named_mutex* m = shared_named_mutex(full_name);
  if (m == nullptr) return false;
  // The table's guard is already released here, so a long wait does not block lookups of other
  // names.
  platform::wait_result w = m->wait(timeout_ms);
  return w == platform::wait_result::acquired || w == platform::wait_result::abandoned;
}

void release_shared_named_mutex(const std::string& full_name) {
  if (platform::named_mutex* m = shared_named_mutex(full_name)) {
    m->release();
    platform::yield();
  }
}

}  // namespace skf
