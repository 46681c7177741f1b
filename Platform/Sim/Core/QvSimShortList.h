// A list that keeps its first N entries in place and moves to the heap only beyond them: the
// lists built on every bus-master access (the pieces of a transfer, its targets) are nearly
// always one or two entries long, and an allocation per access showed in the DMA path's profile.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <vector>

namespace qv::sim {

template <class T, size_t N>
class ShortList {
 public:
  void push_back(T value) {
    if (heap_.empty() && size_ < N) {
      inline_[size_++] = std::move(value);
      return;
    }
    if (heap_.empty()) {
      heap_.reserve(2 * N);
      heap_.assign(std::make_move_iterator(inline_.begin()), std::make_move_iterator(inline_.end()));
    }
    heap_.push_back(std::move(value));
    ++size_;
  }
  T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }

 private:
  std::array<T, N> inline_;  // not cleared: only the first size_ entries are read
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace qv::sim
