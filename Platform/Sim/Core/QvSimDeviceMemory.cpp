#include "QvSimDeviceMemory.h"

#include <sys/mman.h>

#include <new>

namespace qv::sim {

DeviceMemory::DeviceMemory(size_t bytes) : mapped_(bytes ? bytes : 1), bytes_(bytes) {
  // Anonymous pages come zero-filled; asking for large pages before the first touch is what
  // makes the system use them.
  base_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) throw std::bad_alloc();
  ::madvise(base_, mapped_, MADV_HUGEPAGE);
}

DeviceMemory::~DeviceMemory() { ::munmap(base_, mapped_); }

}  // namespace qv::sim
