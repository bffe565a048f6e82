/*
 * Queues stream bytes in one vector with a read offset, so consuming moves the offset instead of
 * the bytes.
 */
#include "core/handle_list.h"

#include <new>

namespace skf {

void growable_buffer::reset(size_t capacity, size_t block_size) {
  std::vector<uint8_t> fresh;
  fresh.reserve(capacity);
  data_.swap(fresh);
  read_ = 0;
  block_size_ = block_size;
}

bool growable_buffer::append(const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  try {
    if (read_ > 0 && data_.size() + n > data_.capacity()) {
      // Move the unread bytes to the front before growing.
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(read_));
      read_ = 0;
    }
    // The extra max_chunk_ bytes spare a reallocation on the next small appends.
    if (data_.size() + n > data_.capacity()) data_.reserve(data_.size() + n + max_chunk_);
    data_.insert(data_.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void growable_buffer::consume(size_t n) {
  if (n > size()) return;
  read_ += n;
  if (read_ == data_.size()) {
    // Clearing keeps the capacity, so a drained queue refills without allocating.
    data_.clear();
    read_ = 0;
  }
}

size_t growable_buffer::ready() const {
  size_t queued = size();
  if (block_size_ == 0 || queued < block_size_) return 0;
  if (max_chunk_ != 0 && queued >= max_chunk_) return max_chunk_;
  // With 16-byte blocks and 40 bytes queued this gives 32; the other 8 wait for more input.
  return queued - queued % block_size_;
}

void growable_buffer::release() {
  // Swapping with a temporary frees the memory, which clear() would keep.
  std::vector<uint8_t>().swap(data_);
  read_ = 0;
}

}  // namespace skf
