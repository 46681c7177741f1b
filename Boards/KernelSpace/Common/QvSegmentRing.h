// The segment ring of a system's MinMax stream: one entry per segment, assembled from the segment
// header every board of the system delivers, handed to user mode one entry at a time. The entries
// live in storage sized for the largest layout, so a change of layout never lets an entry cross
// its end.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvKernel.h"
#include "QvRecords.h"

namespace qv::kdrv {

class CSegmentRing {
 public:
  // Entries of the most channels a system of boards can report; option A and B of the stream.
  CSegmentRing(uint32_t boards, uint16_t optionA, uint16_t optionB);
  ~CSegmentRing();
  CSegmentRing(const CSegmentRing&) = delete;
  CSegmentRing& operator=(const CSegmentRing&) = delete;

  // Storage for capacity entries: 1; -7 for no entries or more storage than kMaxStorage; -57.
  QV_STATUS Allocate(uint32_t capacity);
  // The layout of an acquisition mode (bit 0x1 single, 0x2 dual channel): header length and entry
  // size, the two header words of every entry; then Reset.
  void SetMode(uint32_t mode, bool unlimited);
  void Reset();
  // A board's header (1-based board number): true when an entry was completed or dropped.
  bool Store(const uint8_t* header, uint32_t board, bool master);
  // One entry into destination (entrySize bytes): -1 when empty, else the entries left.
  int32_t Pop(uint8_t* destination);

  uint32_t entrySize() const { return entrySize_; }
  uint32_t headerLength() const { return headerLength_; }
  uint32_t available() const { return available_; }
  uint32_t total() const { return total_; }
  bool unlimited() const { return unlimited_; }
  bool dropped() const { return dropped_; }
  void ClearDropped() { dropped_ = false; }
  uint16_t optionA() const { return optionA_; }
  uint16_t optionB() const { return optionB_; }

  static constexpr uint64_t kMaxStorage = 64ull << 20;

 private:
  uint8_t* Entry(uint32_t index) const { return storage_ + uint64_t{index} * entrySize_; }

  const uint32_t boards_;
  const uint16_t optionA_, optionB_;
  uint8_t* storage_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t mode_ = 0;
  uint32_t entrySize_ = 0;
  uint32_t headerLength_ = 48;
  uint32_t write_ = 0, read_ = 0;  // entry indexes
  bool full_ = false;
  // Changed under the interrupt's lock; the DPC and the acknowledge request read or clear them
  // without it.
  std::atomic<bool> dropped_ = false;
  bool unlimited_ = false;
  uint32_t total_ = 0;
  std::atomic<uint32_t> available_ = 0;
  uint32_t reported_ = 0;
  uint32_t skip_ = 0;
};

}  // namespace qv::kdrv
