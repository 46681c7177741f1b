// The bus-address map: every bus address handed out to a device (common buffers, pool buffers
// described for DMA, locked pages of a calling process) leads through this table to the memory
// behind it. A bus-master access resolves here; an address nobody maps is a master abort: the
// access fails, nothing is touched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

namespace qv::sim {

// One run of bus addresses of a transfer.
struct BusSegment {
  uint64_t address;
  uint64_t length;
};

// One run inside a memory target, for vectored access.
struct TargetExtent {
  uint64_t offset;
  uint64_t length;
};

// Source bytes of a gathered write: memory the writer keeps unchanged until the write returns.
struct SourceSpan {
  const uint8_t* data;
  uint64_t length;
};

// Appends a span to a gather list, joined to the last one where it goes on from it; empty spans
// are left out.
template <class List>
void AddSpan(List& spans, const uint8_t* data, uint64_t length) {
  if (length == 0) return;
  if (!spans.empty() && spans.back().data + spans.back().length == data) {
    spans.back().length += length;
  } else {
    spans.push_back(SourceSpan{data, length});
  }
}

// What a mapped range of bus addresses reaches: offsets 0 .. size of it.
class MemoryTarget {
 public:
  virtual ~MemoryTarget() = default;
  // Copies the extents, in order, to or from the consecutive bytes of data; false when any part
  // of the memory is gone.
  virtual bool ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) = 0;
  virtual bool WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) = 0;
  // The same from the spans' bytes in turn (as many as the extents take); by default a write per
  // place where an extent and a span meet.
  virtual bool GatherExtents(std::span<const TargetExtent> extents, std::span<const SourceSpan> sources);
  virtual std::string Describe() const = 0;
};

// Memory of the host process itself (common buffers, pool).
class HostMemoryTarget final : public MemoryTarget {
 public:
  HostMemoryTarget(void* base, uint64_t size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
  bool ReadExtents(std::span<const TargetExtent> extents, uint8_t* data) override;
  bool WriteExtents(std::span<const TargetExtent> extents, const uint8_t* data) override;
  std::string Describe() const override;

 private:
  uint8_t* base_;
  uint64_t size_;
};

class BusAddressMap {
 public:
  // Bus addresses handed out lie in [kFirst, kEnd): below 4 GB, as 32-bit devices need.
  static constexpr uint64_t kFirst = 0x10000000;
  static constexpr uint64_t kEnd = 0xE0000000;
  static constexpr uint64_t kPage = 4096;

  // Maps the first length bytes of target at a free page-aligned bus address; the address of
  // byte offset, or nullopt when the space is exhausted or length is 0. offset (below a page) lets
  // a buffer that starts inside a page keep its position in the page.
  std::optional<uint64_t> Map(std::shared_ptr<MemoryTarget> target, uint64_t length, uint64_t offset = 0);
  // Releases the mapping that contains address.
  void Unmap(uint64_t address);
  // The segments, each resolved through the map, copied from or into the consecutive bytes of
  // data. false (a master abort) when any byte of any segment is unmapped or its memory is gone;
  // *failedAddress then receives the first bad address.
  bool Read(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress = nullptr) const;
  bool Write(std::span<const BusSegment> segments, const uint8_t* data, uint64_t* failedAddress = nullptr) const;
  // A gathered write: the segments' bytes come from the sources in turn (sources short of the
  // segments' bytes write nothing).
  bool Write(std::span<const BusSegment> segments, std::span<const SourceSpan> sources, uint64_t* failedAddress = nullptr) const;
  bool Read(uint64_t address, void* data, uint64_t length) const;
  bool Write(uint64_t address, const void* data, uint64_t length) const;
  // Number of live mappings (tests check that drivers release theirs).
  size_t MappingCount() const;

 private:
  struct Mapping {
    uint64_t base;    // page aligned
    uint64_t pages;   // bus space taken from base
    uint64_t start;   // bus address of the target's byte 0
    uint64_t length;  // target bytes reachable
    std::shared_ptr<MemoryTarget> target;
  };

  // Resolves the segments, then hands each run of them that reaches one target to
  // move(target, its extents, its bytes).
  template <class MoveRun>
  bool Transfer(std::span<const BusSegment> segments, uint64_t* failedAddress, MoveRun move) const;

  mutable std::shared_mutex lock_;
  std::map<uint64_t, Mapping> mappings_;  // by base
  uint64_t cursor_ = kFirst;
};

}  // namespace qv::sim
