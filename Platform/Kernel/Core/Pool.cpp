#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <mutex>

#include "QvKernelBase.h"
#include "QvPool.h"

namespace qv::kernel {
namespace {

constexpr uint64_t kMagic = 0x4C4F4F5056514B21;  // "!KQVPOOL"
// What a fresh block holds: pool memory is not zeroed, and a driver that reads it before writing
// it meets the same bytes every time, never what happened to be there.
constexpr unsigned char kFreshByte = 0xC5;

struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t bytes;
  uint32_t tag;
  PoolType type;
};

struct Injection {
  uint32_t tag;
  uint32_t after;
  uint32_t count;
};

struct PoolState {
  std::mutex lock;
  std::map<uint32_t, PoolUsage> usage;
  std::vector<Injection> injections;
};

PoolState& State() {
  static PoolState* state = new PoolState;  // blocks may be freed during exit
  return *state;
}

// Whether this allocation is one that was asked to fail; counts the injections down.
bool ShouldFail(PoolState& s, uint32_t tag) {
  bool fail = false;
  for (auto it = s.injections.begin(); it != s.injections.end();) {
    if (it->tag != 0 && it->tag != tag) {
      ++it;
      continue;
    }
    if (it->after > 0) {
      --it->after;
    } else if (!fail) {
      fail = true;
      if (--it->count == 0) {
        it = s.injections.erase(it);
        continue;
      }
    }
    ++it;
  }
  return fail;
}

}  // namespace

void* AllocatePool(PoolType type, size_t bytes, uint32_t tag) {
  if (type == PoolType::Paged) RequireIrqlAtMost(APC_LEVEL, "allocating paged pool");
  PoolState& s = State();
  {
    std::lock_guard guard(s.lock);
    if (ShouldFail(s, tag)) return nullptr;
  }
  if (bytes > (size_t{1} << 40)) return nullptr;
  void* raw = std::aligned_alloc(16, (sizeof(BlockHeader) + bytes + 15) & ~size_t{15});
  if (!raw) return nullptr;
  auto* header = new (raw) BlockHeader{kMagic, bytes, tag, type};
  std::memset(header + 1, kFreshByte, bytes);
  {
    std::lock_guard guard(s.lock);
    PoolUsage& u = s.usage[tag];
    ++u.blocks;
    u.bytes += bytes;
  }
  return header + 1;
}

void FreePool(void* block) {
  if (!block) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kMagic) {
    BreakRule("freeing memory that is not a pool block (or freeing it twice)");
    return;
  }
  if (header->type == PoolType::Paged) RequireIrqlAtMost(APC_LEVEL, "freeing paged pool");
  PoolState& s = State();
  {
    std::lock_guard guard(s.lock);
    PoolUsage& u = s.usage[header->tag];
    --u.blocks;
    u.bytes -= header->bytes;
  }
  header->magic = 0;
  std::free(header);
}

void InjectPoolFailure(uint32_t tag, uint32_t after, uint32_t count) {
  if (count == 0) return;
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  s.injections.push_back(Injection{tag, after, count});
}

PoolUsage CurrentPoolUsage(uint32_t tag) {
  PoolState& s = State();
  std::lock_guard guard(s.lock);
  if (tag != 0) return s.usage[tag];
  PoolUsage total;
  for (const auto& [t, u] : s.usage) {
    total.blocks += u.blocks;
    total.bytes += u.bytes;
  }
  return total;
}

}  // namespace qv::kernel
