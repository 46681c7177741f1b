// Pool memory: tagged allocations of non-paged and paged memory, as drivers make them. Paged pool
// needs IRQL <= APC_LEVEL. A fresh block is not zeroed: it holds 0xC5 bytes. Allocation failures can be injected (by tag or for any tag), so that the
// drivers' out-of-memory paths run; usage is counted per tag, so tests see leaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace qv::kernel {

enum class PoolType : uint8_t { NonPaged = 0, Paged = 1 };
inline constexpr PoolType NonPagedPool = PoolType::NonPaged;
inline constexpr PoolType PagedPool = PoolType::Paged;

// A tag from four characters, stored first character in the lowest byte ("Wdm ").
constexpr uint32_t PoolTag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) | static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// A block of at least bytes (aligned to 16), or nullptr when none can be had.
void* AllocatePool(PoolType type, size_t bytes, uint32_t tag);
void FreePool(void* block);

// Constructs an object in pool memory; nullptr when the allocation fails.
template <class T, class... Args>
T* PoolNew(PoolType type, uint32_t tag, Args&&... args) {
  void* block = AllocatePool(type, sizeof(T), tag);
  return block ? new (block) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void PoolDelete(T* object) {
  if (!object) return;
  object->~T();
  FreePool(object);
}

// Makes allocations fail: after `after` further allocations of tag (0: of any tag), the next
// `count` fail.
void InjectPoolFailure(uint32_t tag, uint32_t after, uint32_t count = 1);

struct PoolUsage {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};
// Blocks of a tag currently allocated (tag 0: all).
PoolUsage CurrentPoolUsage(uint32_t tag = 0);

}  // namespace qv::kernel
