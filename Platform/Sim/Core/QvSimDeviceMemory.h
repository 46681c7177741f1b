// The memory of a board (sample or on-board RAM): zero-filled, fixed in size, and backed by 2 MB
// pages where the system offers them on request. A bus-master transfer out of it walks it page by
// page, which costs far less over large pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::sim {

class DeviceMemory {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit DeviceMemory(size_t bytes);
  ~DeviceMemory();
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  size_t size() const { return bytes_; }
  uint8_t* data() { return static_cast<uint8_t*>(base_); }
  const uint8_t* data() const { return static_cast<const uint8_t*>(base_); }
  template <class Word>
  std::span<Word> words() {
    return {reinterpret_cast<Word*>(base_), bytes_ / sizeof(Word)};
  }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  size_t bytes_ = 0;
};

}  // namespace qv::sim
