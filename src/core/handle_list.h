// Owning lists of handle objects and the growable byte queue of a cipher
// stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace skf {

// An owning list in insertion order. unlink() compares by address only.
template <typename T>
class vk_node_list {
 public:
  // Appends and returns the number of entries afterwards.
  size_t append(std::unique_ptr<T> object) {
    items_.push_back(std::move(object));
    return items_.size();
  }
  // Deletes the object when it is in the list: 0; 1 when it is not.
  int unlink(const T* object) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [object](const std::unique_ptr<T>& p) { return p.get() == object; });
    if (it == items_.end()) return 1;
    items_.erase(it);
    return 0;
  }
  template <typename Pred>
  void unlink_if(Pred pred) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const std::unique_ptr<T>& p) { return pred(*p); }),
                 items_.end());
  }
  size_t count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T* first() const { return items_.empty() ? nullptr : items_.front().get(); }
  T* last() const { return items_.empty() ? nullptr : items_.back().get(); }
  void clear() { items_.clear(); }

  template <typename Pred>
  T* find_if(Pred pred) const {
    for (const auto& p : items_) {
      if (pred(*p)) return p.get();
    }
    return nullptr;
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// The byte queue of a cipher stream: appended at the back, consumed from the
// front, delivered in whole blocks of at most the maximum chunk.
class growable_buffer {
 public:
  // Drops the old contents and starts empty with the given capacity.
  void reset(size_t capacity, size_t block_size);
  void set_max_chunk(size_t max_chunk) { max_chunk_ = max_chunk; }
  size_t max_chunk() const { return max_chunk_; }
  size_t block_size() const { return block_size_; }
  // Returns false when memory runs out (the queue is then unchanged).
  bool append(const uint8_t* bytes, size_t n);
  // Removes the first n bytes when at least n are queued; otherwise nothing.
  void consume(size_t n);
  size_t size() const { return data_.size() - read_; }
  const uint8_t* data() const { return data_.data() + read_; }
  // Bytes that can go out now: 0 below one block, else the queued bytes cut
  // to whole blocks, at most the maximum chunk.
  size_t ready() const;
  void release();

 private:
  std::vector<uint8_t> data_;
  size_t read_ = 0;
  size_t block_size_ = 0;
  size_t max_chunk_ = 0;
};

}  // namespace skf
