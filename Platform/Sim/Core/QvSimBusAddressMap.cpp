#include "QvSimBusAddressMap.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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
  struct Piece {
    MemoryTarget* target;
    TargetExtent extent;
    uint64_t address;  // bus address of the piece's first byte
  };
  std::vector<Piece> pieces;
  pieces.reserve(segments.size());
  std::vector<std::shared_ptr<MemoryTarget>> hold;  // targets stay alive while the data moves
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
        const TargetExtent extent{inTarget, take};
        if (!pieces.empty() && pieces.back().target == m->target.get() &&
            pieces.back().extent.offset + pieces.back().extent.length == extent.offset) {
          pieces.back().extent.length += take;
        } else {
          if (hold.empty() || hold.back() != m->target) hold.push_back(m->target);
          pieces.push_back(Piece{m->target.get(), extent, address});
        }
        address += take;
        left -= take;
      }
    }
  }
  std::vector<TargetExtent> run;
  size_t i = 0;
  while (i < pieces.size()) {
    MemoryTarget* target = pieces[i].target;
    run.clear();
    uint64_t bytes = 0;
    const uint64_t firstAddress = pieces[i].address;
    for (; i < pieces.size() && pieces[i].target == target; ++i) {
      run.push_back(pieces[i].extent);
      bytes += pieces[i].extent.length;
    }
    const bool ok = kWrite ? target->WriteExtents(run, data) : target->ReadExtents(run, data);
    if (!ok) {
      if (failedAddress) *failedAddress = firstAddress;
      return false;
    }
    data += bytes;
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
