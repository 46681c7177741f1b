// The eight-channel stream object in the test process: blocks converted into ring slots in modes
// 1, 2 and 8 against bytes worked out by hand, the full ring's drops and the pending flag, the
// reads' answers, and the slot counts refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QvFerroxStream.h"

namespace qv::kdrv::ferrox {
namespace {

// A block: the time word, the trigger word, then per channel A (code 0x1234 + c, place 0x100 + c)
// and B (code 0x4321 + c, place 0x200 + c), with bits past the fields set to show they are cut.
std::vector<uint8_t> Block(uint32_t active) {
  std::vector<uint8_t> block(kStreamBlockHeaderBytes + active * kStreamRecordBytes);
  const uint64_t time = 0xFFFF0123456789A0, trigger = 0xFE000123;
  std::memcpy(block.data(), &time, 8);
  std::memcpy(block.data() + 8, &trigger, 8);
  for (uint32_t c = 0; c < active; ++c) {
    const uint64_t a = uint64_t{0x1234 + c} << 46 | (uint64_t{0x3} << 62) | 0x100 | c;
    const uint64_t b = uint64_t{0x4321 + c} << 46 | 0x200 | c;
    std::memcpy(block.data() + 16 + 16 * c, &a, 8);
    std::memcpy(block.data() + 24 + 16 * c, &b, 8);
  }
  return block;
}

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(FerroxStreamTest, BlocksBecomeSlotsInEveryChannelMode) {
  const struct {
    uint32_t active;
    uint64_t time;         // (time word >> 4, 44 bits) << s
    unsigned placeShift;   // places in samples
  } modes[] = {{8, 0x123456789A, 0}, {2, 0x48D159E268, 1}, {1, 0x91A2B3C4D0, 2}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.active);
    CFerroxStream stream(1, 8, 0, 0);
    ASSERT_EQ(stream.Allocate(2), 1);
    stream.Configure(m.active);
    ASSERT_EQ(stream.slotBytes(), (m.active + 1) * 24);
    EXPECT_EQ(stream.blockBytes(), (m.active + 1) * 16);
    ASSERT_EQ(stream.StoreBlock(0, Block(m.active).data()), CFerroxStream::Stored::Slot);
    std::vector<uint8_t> slot(stream.slotBytes());
    ASSERT_EQ(stream.Read(slot.data(), slot.size(), false), 1);
    EXPECT_EQ(At<uint32_t>(slot, 0), 48u);
    EXPECT_EQ(At<uint32_t>(slot, 4), m.active);
    EXPECT_EQ(At<uint64_t>(slot, 8), m.time);
    EXPECT_EQ(At<uint32_t>(slot, 16), 0x123u);
    for (uint32_t c = 0; c < m.active; ++c) {
      const size_t entry = 24 * (c + 1);
      EXPECT_EQ(At<uint16_t>(slot, entry), (0x1234 + c) & 0xFFFC) << c;
      EXPECT_EQ(At<uint16_t>(slot, entry + 2), (0x4321 + c) & 0xFFFC) << c;
      // The low 48 bits: the codes' two low bits ride along at 46 and 47.
      EXPECT_EQ(At<uint64_t>(slot, entry + 8), (uint64_t{(0x1234 + c) & 3} << 46 | (0x100 + c)) << m.placeShift) << c;
      EXPECT_EQ(At<uint64_t>(slot, entry + 16), (uint64_t{(0x4321 + c) & 3} << 46 | (0x200 + c)) << m.placeShift) << c;
    }
  }
}

TEST(FerroxStreamTest, AFullRingDropsBlocksUntilASlotIsRead) {
  CFerroxStream stream(1, 8, 0, 0);
  ASSERT_EQ(stream.Allocate(2), 1);
  stream.Configure(8);
  std::vector<uint8_t> slot(stream.slotBytes());
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), false), QV_STATUS_MINMAX_QUEUE_EMPTY);
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), true), QV_E_FIFO_OVERFLOW) << "the stream stopped";
  const auto block = Block(8);
  ASSERT_EQ(stream.StoreBlock(0, block.data()), CFerroxStream::Stored::Slot);
  ASSERT_EQ(stream.StoreBlock(0, block.data()), CFerroxStream::Stored::Slot);
  EXPECT_TRUE(stream.full());
  EXPECT_EQ(stream.StoreBlock(0, block.data()), CFerroxStream::Stored::SlotDropped);
  EXPECT_TRUE(stream.pending());
  EXPECT_EQ(stream.completedSlots(), 2u);
  EXPECT_EQ(stream.slotsSeen(), 3u) << "a dropped slot counts as seen";
  EXPECT_EQ(stream.Read(slot.data(), slot.size() - 1, false), QV_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), false), 1);
  EXPECT_FALSE(stream.full());
  EXPECT_TRUE(stream.pending()) << "until acknowledged";
  stream.Acknowledge();
  EXPECT_FALSE(stream.pending());
  EXPECT_EQ(stream.StoreBlock(0, block.data()), CFerroxStream::Stored::Slot);
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), false), 1);
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), false), 1);
  EXPECT_EQ(stream.Read(slot.data(), slot.size(), false), QV_STATUS_MINMAX_QUEUE_EMPTY);
}

TEST(FerroxStreamTest, SlotCountsOutsideTheRingsBoundsAreRefused) {
  for (const uint32_t slots : {0u, 1u << 31, 0xFFFFFFFFu}) {
    CFerroxStream stream(1, 8, 0, 0);
    EXPECT_EQ(stream.Allocate(slots), QV_E_INVALID_REQUEST) << slots;
  }
  CFerroxStream largest(1, 8, 0, 0);
  EXPECT_EQ(largest.Allocate(static_cast<uint32_t>(kStreamRingBytesMax / (9 * 24))), 1);
}

}  // namespace
}  // namespace qv::kdrv::ferrox
