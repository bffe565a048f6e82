/*
 * Wraps a named platform mutex that is opened lazily: the first usable name is recorded, the
 * handle is opened when an attempt to take the mutex needs it, and closing drops only the handle,
 * so a later lock reopens it by the stored name.
 */
#include "core/vk_mutex.h"

#include <cstring>

namespace skf {

vk_mutex::~vk_mutex() { close(); }

platform::wait_result vk_mutex::lock(const char* name, uint32_t timeout_ms) {
  if (name != nullptr && name[0] != '\0' && name_.empty()) {
    name_.assign(name, strnlen(name, max_name));
  }
  if (timeout_ms == 0) return platform::wait_result::failed;
  if (!handle_ && !name_.empty()) handle_ = platform::open_named_mutex(name_);
  // A failed open leaves handle_ null, so the next call tries again.
  if (!handle_) return platform::wait_result::failed;
  return handle_->wait(timeout_ms);
}

platform::wait_result vk_mutex::try_lock() {
  if (!handle_ && !name_.empty()) handle_ = platform::open_named_mutex(name_);
  if (!handle_) return platform::wait_result::failed;
  return handle_->wait(0);
}

void vk_mutex::unlock() {
  if (!handle_) return;
  handle_->release();
  platform::yield();
}

void vk_mutex::close() { handle_.reset(); }

}  // namespace skf
