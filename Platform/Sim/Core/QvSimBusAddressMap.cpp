/*
 * Hands out ranges of bus addresses for memory targets and moves data between those addresses and
 * a caller's buffers. Map and Unmap change an ordered table of page-aligned mappings; Read and
 * Write pass through Transfer, which resolves the segments under a shared lock, groups them into
 * runs by target and then calls the target once per run, unlocked. SourceCursor keeps the place in
 * a gather list from one run to the next. An address outside the mappings fails the transfer
 * before data moves.
 */
#include "QvSimBusAddressMap.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "QvSimShortList.h"

namespace qv::sim {

namespace {

// Walks a gather list front to back, handing out its next bytes as spans.
class SourceCursor {
 public:
  // Keeps a view of the list, so the list and its bytes must outlive the cursor.
  explicit SourceCursor(std::span<const SourceSpan> sources) : sources_(sources) {}
  // The next `bytes` bytes (fewer when the list ends first).
  ShortList<SourceSpan, 8> Take(uint64_t bytes) {
    ShortList<SourceSpan, 8> taken;
    while (bytes > 0 && index_ < sources_.size()) {
      const SourceSpan& s = sources_[index_];
      // Bounded by what is left of the current span. With spans of 10 and 20 bytes, Take(15)
      // covers the first and 5 bytes of the second, and the next Take(15) the remaining 15.
      const uint64_t n = std::min(bytes, s.length - offset_);
      AddSpan(taken, s.data + offset_, n);
      bytes -= n;
      offset_ += n;
      if (offset_ == s.length) {
        ++index_;
        offset_ = 0;
      }
    }
    return taken;
  }

 private:
  std::span<const SourceSpan> sources_;
  size_t index_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace

bool MemoryTarget::GatherExtents(std::span<const TargetExtent> extents, std::span<const SourceSpan> sources) {
  // A single source is already contiguous and goes straight through. It must hold as many bytes as
  // the extents ask for.
  if (sources.size() == 1) return WriteExtents(extents, sources.front().data);
  SourceCursor cursor(sources);
  for (const TargetExtent& e : extents) {
    uint64_t offset = e.offset;
    for (const SourceSpan& piece : cursor.Take(e.length)) {
      const TargetExtent part{offset, piece.length};
      if (!WriteExtents({&part, 1}, piece.data)) return false;
      offset += piece.length;
    }
    // The sources ran out inside this extent. What was written up to here stays written.
    if (offset != e.offset + e.length) return false;
  }
  return true;
}

bool HostMemoryTarget::ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) {
  for (const auto& e : extents) {
    // Written as two tests because offset + length could overflow. Extents before a bad one have
    // been copied already.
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

// Returns a bus address that keeps the given offset within its page, or nothing when the arguments
// are refused or no gap is large enough.
std::optional<uint64_t> BusAddressMap::Map(std::shared_ptr<MemoryTarget> target, uint64_t length, uint64_t offset) {
  if (!target || length == 0 || offset >= kPage || length > kEnd - kFirst) return std::nullopt;
  // Counts the pages touched, offset included: a length of kPage at offset 1 takes two pages.
  const uint64_t pages = (offset + length + kPage - 1) / kPage;
  const uint64_t bytes = pages * kPage;
  std::unique_lock guard(lock_);
  // First fit from a moving cursor, so that a freed range is not handed out again at once (a late
  // access through a stale address then aborts instead of reaching new memory).
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass starts over from the bottom, to find gaps that lie before the cursor.
    uint64_t at = pass == 0 ? cursor_ : kFirst;
    auto next = mappings_.lower_bound(at);
    if (next != mappings_.begin()) {
      const auto& before = std::prev(next)->second;
      // The mapping that begins before this point may reach beyond it; the search then starts at
      // its end.
      if (before.base + before.pages * kPage > at) at = before.base + before.pages * kPage;
    }
    for (;;) {
      // The second test catches a sum that wrapped around.
      if (at + bytes > kEnd || at + bytes < at) break;
      // next is the first mapping above the candidate, so the range is free if it ends at or
      // before it; otherwise the search moves behind that mapping.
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
  // upper_bound gives the first mapping that starts after the address, so the one before it is the
  // sole candidate. An address in none is ignored. A transfer that has resolved its segments goes
  // on with its own reference to the target.
  auto it = mappings_.upper_bound(address);
  if (it == mappings_.begin()) return;
  --it;
  if (address < it->first + it->second.pages * kPage) mappings_.erase(it);
}

size_t BusAddressMap::MappingCount() const {
  std::shared_lock guard(lock_);
  return mappings_.size();
}

template <class MoveRun>
bool BusAddressMap::Transfer(std::span<const BusSegment> segments, uint64_t* failedAddress, MoveRun move) const {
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
        // The exact byte range is tested, not the pages, so the slack before and after the mapped
        // bytes fails too.
        if (!m || address < m->start || address - m->start >= m->length) {
          if (failedAddress) *failedAddress = address;
          return false;
        }
        const uint64_t inTarget = address - m->start;
        // A segment may run past the end of a mapping; the loop then looks up the rest from the
        // next address.
        const uint64_t take = std::min(left, m->length - inTarget);
        if (runs.empty() || runs.back().target != m->target.get()) {
          if (hold.empty() || hold.back() != m->target) hold.push_back(m->target);
          runs.push_back(Run{m->target.get(), address, extents.size(), 0, 0});
        }
        Run& run = runs.back();
        // The count guards against merging into an extent of the previous run. Two segments at
        // target offsets 0 and 4096, each 4096 long, become one extent of 8192 bytes.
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
  // The lock is released by now, so copying does not hold up Map and Unmap. If a run fails,
  // earlier runs have been moved, and the address reported is the start of the failed run.
  for (const Run& run : runs) {
    // Runs hold an index into extents, and the pointer is formed here, once the list has stopped
    // growing.
    if (!move(*run.target, std::span<const TargetExtent>(extents.data() + run.first, run.count), run.bytes)) {
      if (failedAddress) *failedAddress = run.address;
      return false;
    }
  }
  return true;
}

bool BusAddressMap::Read(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress) const {
  return Transfer(segments, failedAddress, [&](MemoryTarget& target, std::span<const TargetExtent> part, uint64_t bytes) {
    const bool ok = target.ReadExtents(part, data);
    // Runs come in segment order, so the next one continues in the buffer where this one ended.
    data += bytes;
    return ok;
  });
}

bool BusAddressMap::Write(std::span<const BusSegment> segments, const uint8_t* data, uint64_t* failedAddress) const {
  uint64_t bytes = 0;
  for (const auto& s : segments) bytes += s.length;
  const SourceSpan all{data, bytes};
  return Write(segments, {&all, 1}, failedAddress);
}

bool BusAddressMap::Write(std::span<const BusSegment> segments, std::span<const SourceSpan> sources, uint64_t* failedAddress) const {
  uint64_t wanted = 0, given = 0;
  for (const auto& s : segments) wanted += s.length;
  for (const auto& s : sources) given += s.length;
  // Too few source bytes are refused before the first write; surplus bytes are left unused.
  if (given < wanted) {
    if (failedAddress) *failedAddress = segments.empty() ? 0 : segments.front().address;
    return false;
  }
  SourceCursor cursor(sources);
  return Transfer(segments, failedAddress, [&](MemoryTarget& target, std::span<const TargetExtent> part, uint64_t bytes) {
    // The cursor goes on where the previous run stopped. The pieces stay in a local because the
    // span passed on points into them.
    const auto pieces = cursor.Take(bytes);
    return target.GatherExtents(part, std::span<const SourceSpan>(pieces.data(), pieces.size()));
  });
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
