#include "QvSimBusAddressMap.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "QvSimShortList.h"

namespace qv::sim {

bool HostMemoryTarget::ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) {
  for (const auto& e : extents) {
    if (e.offset > size_ || e.length > size_ - e.offset) return false;
    std::memcpy(data, base_ + e.offset, e.length);
    data += e.length;
  }
  return true;
}

bool HostMemoryTarget::WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) {
  for (const auto& e : extents) {
    if (e.offset > size_ || e.length > size_ - e.offset) return false;
    std::memcpy(base_ + e.offset, data, e.length);
    data += e.length;
  }
  return true;
}

std::string HostMemoryTarget::Describe() const {
  char text[64];
  std::snprintf(text, sizeof text, "host memory of %llu bytes", static_cast<unsigned long long>(size_));
  return text;
}

std::optional<uint64_t> BusAddressMap::Map(std::shared_ptr<MemoryTarget> target, uint64_t length, uint64_t offset) {
  if (!target || length == 0 || offset >= kPage || length > kEnd - kFirst) return std::nullopt;
  const uint64_t pages = (offset + length + kPage - 1) / kPage;
  const uint64_t bytes = pages * kPage;
  std::unique_lock guard(lock_);
  // First fit from a moving cursor, so that a freed range is not handed out again at once (a late
  // access through a stale address then aborts instead of reaching new memory).
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t at = pass == 0 ? cursor_ : kFirst;
    auto next = mappings_.lower_bound(at);
    if (next != mappings_.begin()) {
      const auto& before = std::prev(next)->second;
      if (before.base + before.pages * kPage > at) at = before.base + before.pages * kPage;
    }
    for (;;) {
      if (at + bytes > kEnd || at + bytes < at) break;
      if (next == mappings_.end() || at + bytes <= next->first) {
        mappings_.emplace(at, Mapping{at, pages, at + offset, length, std::move(target)});
        cursor_ = at + bytes;
        return at + offset;
      }
      at = next->first + next->second.pages * kPage;
      ++next;
    }
  }
  return std::nullopt;
}

void BusAddressMap::Unmap(uint64_t address) {
  std::unique_lock guard(lock_);
  auto it = mappings_.upper_bound(address);
  if (it == mappings_.begin()) return;
  --it;
  if (address < it->first + it->second.pages * kPage) mappings_.erase(it);
}

size_t BusAddressMap::MappingCount() const {
  std::shared_lock guard(lock_);
  return mappings_.size();
}

template <bool kWrite>
bool BusAddressMap::Transfer(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress) const {
  // Resolve every segment first, then move the data with one vectored call per run of segments
  // that reach the same target: a scatter/gather list of pages costs one copy, not one per page.
  // A run's extents are consecutive in extents; adjoining ones of the same target are merged.
  struct Run {
    MemoryTarget* target;
    uint64_t address;  // bus address of the run's first byte
    size_t first;      // its first extent
    size_t count;
    uint64_t bytes;
  };
  ShortList<TargetExtent, 8> extents;
  ShortList<Run, 4> runs;
  ShortList<std::shared_ptr<MemoryTarget>, 4> hold;  // targets stay alive while the data moves
  {
    std::shared_lock guard(lock_);
    for (const auto& seg : segments) {
      uint64_t address = seg.address;
      uint64_t left = seg.length;
      while (left > 0) {
        auto it = mappings_.upper_bound(address);
        const Mapping* m = it == mappings_.begin() ? nullptr : &std::prev(it)->second;
        if (!m || address < m->start || address - m->start >= m->length) {
          if (failedAddress) *failedAddress = address;
          return false;
        }
        const uint64_t inTarget = address - m->start;
        const uint64_t take = std::min(left, m->length - inTarget);
        if (runs.empty() || runs.back().target != m->target.get()) {
          if (hold.empty() || hold.back() != m->target) hold.push_back(m->target);
          runs.push_back(Run{m->target.get(), address, extents.size(), 0, 0});
        }
        Run& run = runs.back();
        if (run.count > 0 && extents.back().offset + extents.back().length == inTarget) {
          extents.back().length += take;
        } else {
          extents.push_back(TargetExtent{inTarget, take});
          ++run.count;
        }
        run.bytes += take;
        address += take;
        left -= take;
      }
    }
  }
  for (const Run& run : runs) {
    const std::span<const TargetExtent> part(extents.data() + run.first, run.count);
    const bool ok = kWrite ? run.target->WriteExtents(part, data) : run.target->ReadExtents(part, data);
    if (!ok) {
      if (failedAddress) *failedAddress = run.address;
      return false;
    }
    data += run.bytes;
  }
  return true;
}

bool BusAddressMap::Read(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress) const {
  return Transfer<false>(segments, data, failedAddress);
}

bool BusAddressMap::Write(std::span<const BusSegment> segments, const uint8_t* data, uint64_t* failedAddress) const {
  return Transfer<true>(segments, const_cast<uint8_t*>(data), failedAddress);
}

bool BusAddressMap::Read(uint64_t address, void* data, uint64_t length) const {
  const BusSegment seg{address, length};
  return Read({&seg, 1}, static_cast<uint8_t*>(data));
}

bool BusAddressMap::Write(uint64_t address, const void* data, uint64_t length) const {
  const BusSegment seg{address, length};
  return Write({&seg, 1}, static_cast<const uint8_t*>(data));
}

}  // namespace qv::sim
