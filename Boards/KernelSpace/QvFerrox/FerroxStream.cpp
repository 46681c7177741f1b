// The stream object's ring: sized at the stream's start for every channel, laid out for the
// capture's channel mode, filled block by block and read slot by slot.
#include "QvFerroxStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace qv::kdrv::ferrox {

namespace {

// Turns the boards' capture blocks into fixed-size slots of a byte ring and hands them out oldest
// first. Allocate fixes the ring's bytes; Configure divides them anew for each active channel
// count. StoreBlock converts one block per call and publishes a slot once as many blocks as boards
// have arrived, while Read copies out whole slots. The two meet in the read and write indices and
// the full flag.
constexpr uint32_t kSlotHeaderWord = 48;
constexpr uint64_t kTimeWordMask = (uint64_t{1} << 44) - 1;
constexpr uint32_t kTriggerAddressMask = 0x1FFFFFF;
constexpr uint64_t kPlaceMask = (uint64_t{1} << 48) - 1;

// Copying bytes avoids any alignment demand on the address.
template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace

CFerroxStream::CFerroxStream(uint32_t boards, uint32_t systemChannels, uint16_t firstValue, uint16_t secondValue)
    : boards_(std::max(boards, 1u)), systemChannels_(systemChannels), firstValue_(firstValue), secondValue_(secondValue) {}

QV_STATUS CFerroxStream::Allocate(uint32_t slots) {
  const uint64_t slotBytes = (uint64_t{boards_} * systemChannels_ + 1) * kStreamEntryBytes;
  // The 64-bit product is checked before the allocation, so zero slots or an oversized ring leave
  // the old one untouched.
  if (slots == 0 || uint64_t{slots} * slotBytes > kStreamRingBytesMax) return QV_E_INVALID_REQUEST;
  ringBytes_ = uint64_t{slots} * slotBytes;
  ring_.reset(new (std::nothrow) uint8_t[ringBytes_]());
  if (!ring_) return QV_E_KERNEL_MEMORY;
  slots_ = slots;
  Configure(std::min(systemChannels_, 8u));
  return QV_STATUS_SUCCESS;
}

void CFerroxStream::Configure(uint32_t activeChannels) {
  active_ = std::clamp(activeChannels, 1u, 8u);
  shift_ = 3 - static_cast<uint32_t>(std::countr_zero(active_));
  // One block per board and slot.
  slotBytes_ = (active_ * boards_ + 1) * kStreamEntryBytes;
  // The bytes stay fixed, so fewer channels give more slots: 100 slots for one 8-channel board are
  // 900 entries, or 450 slots of 2 with one channel active.
  slots_ = static_cast<uint32_t>(ringBytes_ / std::max(slotBytes_, 1u));
  // Unread slots are discarded here.
  write_ = read_ = completed_ = received_ = 0;
  seen_ = 0;
  full_ = pending_ = false;
}

CFerroxStream::Stored CFerroxStream::StoreBlock(uint32_t board, const uint8_t* block) {
  if (!ring_ || board >= boards_) return Stored::Dropped;
  // Blocks are counted before the full check, so a dropped slot still ends at its last block and
  // counts in seen_.
  const bool last = ++received_ == boards_;
  if (last) {
    received_ = 0;
    ++seen_;
  }
  if (full_) {
    pending_ = true;
    return last ? Stored::SlotDropped : Stored::Dropped;
  }
  uint8_t* slot = Slot(write_);
  if (board == 0) {
    Put<uint32_t>(slot, kSlotHeaderWord);
    Put<uint32_t>(slot + 4, active_ * boards_);
    Put<uint64_t>(slot + 8, ((Load<uint64_t>(block) >> 4) & kTimeWordMask) << shift_);
    Put<uint32_t>(slot + 16, Load<uint32_t>(block + 8) & kTriggerAddressMask);
    Put<uint32_t>(slot + 20, 0);
  }
  // Places count 4 samples in mode 1 and 2 in mode 2: in samples here.
  const unsigned placeShift = active_ == 1 ? 2 : active_ == 2 ? 1 : 0;
  for (uint32_t c = 0; c < active_; ++c) {
    const uint8_t* record = block + kStreamBlockHeaderBytes + c * kStreamRecordBytes;
    const uint64_t a = Load<uint64_t>(record), b = Load<uint64_t>(record + 8);
    // Entry 0 is the header; with 4 active channels, board 1's channel index 2 lands in entry 7.
    uint8_t* entry = slot + uint64_t{1 + board * active_ + c} * kStreamEntryBytes;
    // Bits 48 to 61 become a left-aligned 14-bit code: 0x2000 is stored as 0x8000.
    Put<uint16_t>(entry, static_cast<uint16_t>((a >> 46) & 0xFFFC));
    Put<uint16_t>(entry + 2, static_cast<uint16_t>((b >> 46) & 0xFFFC));
    Put<uint32_t>(entry + 4, 0);
    Put<uint64_t>(entry + 8, (a & kPlaceMask) << placeShift);
    Put<uint64_t>(entry + 16, (b & kPlaceMask) << placeShift);
  }
  if (!last) return Stored::Block;
  write_ = (write_ + 1) % slots_;
  // Equal indices mean either empty or full; this flag tells them apart.
  full_ = write_ == read_;
  ++completed_;
  return Stored::Slot;
}

QV_STATUS CFerroxStream::Read(uint8_t* out, uint64_t size, bool stopped) {
  if (size < slotBytes_) return QV_E_BUFFER_TOO_SMALL;
  // Stored slots are still delivered after a stop; only an empty ring reports it.
  if (!ring_ || (read_ == write_ && !full_)) return stopped ? QV_E_FIFO_OVERFLOW : QV_STATUS_MINMAX_QUEUE_EMPTY;
  std::memcpy(out, Slot(read_), slotBytes_);
  read_ = (read_ + 1) % slots_;
  --completed_;
  full_ = false;
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::ferrox
