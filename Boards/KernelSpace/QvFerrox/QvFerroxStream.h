// The stream object of an eight-channel system: a ring of slots into which the streaming image's
// blocks (one per board and segment) are converted, read by the owner slot by slot.
#pragma once

#include <cstdint>
#include <memory>

#include "QvStatus.h"

namespace qv::kdrv::ferrox {

// A slot: entry 0 (u32 48, u32 the channel entries, the time word at +8, the trigger address at
// +16), then one 24-byte entry per active channel of every board: the codes of records A and B
// (u16 at +0 and +2) and their places (u64 at +8 and +16).
inline constexpr uint32_t kStreamEntryBytes = 24;
inline constexpr uint32_t kStreamBlockHeaderBytes = 16, kStreamRecordBytes = 16;
// The ring's largest size: slot counts beyond it are refused.
inline constexpr uint64_t kStreamRingBytesMax = 64ull << 20;

class CFerroxStream {
 public:
  // What a stored block did to the ring: waits for the slot's other blocks, completed the slot, or
  // was dropped (a full ring) with the slot's other blocks still to come or as its last.
  enum class Stored { Block, Slot, Dropped, SlotDropped };

  // boards and the system's channels size the ring; the start's two values are kept for the
  // capture's control word.
  CFerroxStream(uint32_t boards, uint32_t systemChannels, uint16_t firstValue, uint16_t secondValue);
  // The ring of slots for every channel of every board: 1; -7 for 0 slots or a ring past
  // kStreamRingBytesMax (computed in 64 bits); -57 without memory.
  QV_STATUS Allocate(uint32_t slots);
  // The slot layout of a capture with active channels per board (1, 2, 4 or 8); the ring empty.
  void Configure(uint32_t activeChannels);
  // A board's block (0-based board position) into the slot being written; a full ring drops the
  // slot's blocks and sets the pending flag.
  Stored StoreBlock(uint32_t board, const uint8_t* block);
  // The slot at the read position into out (size bytes): 1; -26 when out is smaller than a slot;
  // 4 when no slot is ready, -67 then when the stream was stopped by an overflow.
  QV_STATUS Read(uint8_t* out, uint64_t size, bool stopped);
  void Acknowledge() { pending_ = false; }

  uint32_t slotBytes() const { return slotBytes_; }
  uint32_t blockBytes() const { return (active_ + 1) * kStreamRecordBytes; }
  uint32_t completedSlots() const { return completed_; }
  // The slots whose blocks all arrived since the layout was set, stored or dropped.
  uint64_t slotsSeen() const { return seen_; }
  bool pending() const { return pending_; }
  bool full() const { return full_; }
  uint16_t firstValue() const { return firstValue_; }
  uint16_t secondValue() const { return secondValue_; }

 private:
  uint8_t* Slot(uint32_t index) const { return ring_.get() + uint64_t{index} * slotBytes_; }

  const uint32_t boards_, systemChannels_;
  const uint16_t firstValue_, secondValue_;
  std::unique_ptr<uint8_t[]> ring_;
  uint64_t ringBytes_ = 0;
  uint32_t active_ = 8, shift_ = 0;
  uint32_t slotBytes_ = 0, slots_ = 0;
  uint32_t write_ = 0, read_ = 0, completed_ = 0, received_ = 0;
  uint64_t seen_ = 0;
  bool full_ = false, pending_ = false;
};

}  // namespace qv::kdrv::ferrox
