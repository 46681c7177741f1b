// The MinMax stream's segment ring.
#include <cstring>

#include "QvBoardDevice.h"
#include "QvKernelHelpers.h"
#include "QvSegmentRing.h"

namespace qv::kdrv {

namespace {

constexpr uint32_t kRecordBytes = 24;
constexpr uint32_t kHeaderPrefix = 16;
constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;

// Record 0 of an entry is its header, hence the extra one: two boards with two records each take
// 24 * 5 = 120 bytes.
uint32_t EntryBytes(uint32_t records) { return kRecordBytes * (records + 1); }

}  // namespace

CSegmentRing::CSegmentRing(uint32_t boards, uint16_t optionA, uint16_t optionB)
    : boards_(boards), optionA_(optionA), optionB_(optionB), entrySize_(EntryBytes(boards * 2)) {}

CSegmentRing::~CSegmentRing() {
  if (storage_) FreePoolBlock(storage_);
}

// Sizes entries for two records per board, the larger layout, so SetMode can switch layouts
// without new storage. SetMode has to follow, since the memset clears the leading words it writes.
QV_STATUS CSegmentRing::Allocate(uint32_t capacity) {
  const uint64_t bytes = uint64_t{capacity} * EntryBytes(boards_ * 2);
  if (capacity == 0 || bytes > kMaxStorage) return QV_E_INVALID_REQUEST;
  storage_ = static_cast<uint8_t*>(AllocatePoolBlock(bytes, false));
  if (!storage_) return QV_E_KERNEL_MEMORY;
  std::memset(storage_, 0, bytes);
  capacity_ = capacity;
  return QV_STATUS_SUCCESS;
}

void CSegmentRing::SetMode(uint32_t mode, bool unlimited) {
  mode_ = mode;
  unlimited_ = unlimited;
  const bool single = mode & kModeSingle;
  headerLength_ = single ? 32 : 48;
  entrySize_ = EntryBytes(single ? boards_ : boards_ * 2);
  const uint32_t words[2] = {48, single ? boards_ : boards_ * 2};
  for (uint32_t i = 0; i < capacity_; ++i) std::memcpy(Entry(i), words, sizeof words);
  Reset();
}

void CSegmentRing::Reset() {
  write_ = read_ = 0;
  full_ = dropped_ = false;
  total_ = available_ = reported_ = skip_ = 0;
}

bool CSegmentRing::Store(const uint8_t* header, uint32_t board, bool master) {
  ++reported_;
  const auto entryDone = [this] {
    reported_ = 0;
    ++total_;
    return true;
  };
  // Tested before full_ because a Pop may free a place midway through a dropped entry, whose
  // remaining parts must still go. With three boards skip_ starts at 2, and the third call
  // completes the entry.
  if (skip_ > 0) return --skip_ == 0 ? entryDone() : false;
  if (full_) {
    // The whole entry goes: this board's part and the others' still to come.
    dropped_ = true;
    skip_ = boards_ - 1;
    return skip_ == 0 ? entryDone() : false;
  }
  if (capacity_ == 0 || board < 1 || board > boards_) return false;
  uint8_t* entry = Entry(write_);
  const bool dual = mode_ & kModeDual;
  const unsigned shift = dual ? 3 : 2;
  if (master) {
    uint64_t stamp = 0;
    uint32_t address = 0;
    std::memcpy(&stamp, header, sizeof stamp);
    std::memcpy(&address, header + 8, sizeof address);
    stamp = (stamp & kLow48) << shift;
    address &= 0x1FFFFFF;
    std::memcpy(entry + 8, &stamp, sizeof stamp);
    std::memcpy(entry + 16, &address, sizeof address);
  }
  const uint32_t channels = dual ? 2 : 1;
  for (uint32_t c = 0; c < channels; ++c) {
    // Records count from 1 after the header: with two channels board 1 fills records 1 and 2,
    // board 2 records 3 and 4.
    const uint32_t record = dual ? 2 * board - 1 + c : board;
    uint8_t* out = entry + kRecordBytes * record;
    for (uint32_t v = 0; v < 2; ++v) {
      uint64_t value = 0;
      std::memcpy(&value, header + kHeaderPrefix + 16 * c + 8 * v, sizeof value);
      // Bits 48 to 61 hold the sample, which lands in bits 2 to 15 with its sign on top: 0x3FFF
      // becomes 0xFFFC, that is -4.
      const int16_t sample = static_cast<int16_t>((value >> 46) & 0xFFFC);
      const int64_t position = static_cast<int64_t>((value & kLow48) << (dual ? 1 : 2));
      std::memcpy(out + 2 * v, &sample, sizeof sample);
      std::memcpy(out + 8 + 8 * v, &position, sizeof position);
    }
  }
  if (reported_ < boards_) return false;
  write_ = (write_ + 1) % capacity_;
  // Equal indices mean either empty or full, and full_ tells them apart; at capacity 1 the first
  // entry sets it.
  full_ = write_ == read_;
  ++available_;
  return entryDone();
}

// Returns the number of entries left after this one, so 0 is a success and -1 means the ring was
// empty.
int32_t CSegmentRing::Pop(uint8_t* destination) {
  if (capacity_ == 0 || (read_ == write_ && !full_)) return -1;
  std::memcpy(destination, Entry(read_), entrySize_);
  read_ = (read_ + 1) % capacity_;
  --available_;
  full_ = false;
  return static_cast<int32_t>(available_);
}

}  // namespace qv::kdrv
