// The MinMax stream's segment ring, driven with board headers as the boards deliver them: the entry
// layout, a full ring dropping whole entries for every board, reads freeing space.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QvKernelRuntime.h"
#include "QvSegmentRing.h"
#include "QvSimMachine.h"

namespace qv::kdrv::test {
namespace {

// A board's 48-byte header: time stamp, trigger-address word, then per channel the minimum and
// maximum as the board packs them (sample in bits 46-61, position in bits 0-47).
std::vector<uint8_t> Header(uint64_t stamp, uint32_t address, int16_t base) {
  std::vector<uint8_t> h(48, 0);
  std::memcpy(&h[0], &stamp, 8);
  std::memcpy(&h[8], &address, 4);
  for (int v = 0; v < 4; ++v) {
    const uint64_t value = uint64_t(uint16_t(base + 5 * v)) << 46 | uint64_t(100 + v);
    std::memcpy(&h[16 + 8 * v], &value, 8);
  }
  return h;
}

// The position a value gives: its low 48 bits (the sample's bits 46 and 47 among them).
int64_t Position(int16_t sample, int v, unsigned shift) {
  return static_cast<int64_t>(((uint64_t(uint16_t(sample)) << 46 | uint64_t(100 + v)) & ((uint64_t{1} << 48) - 1)) << shift);
}

template <class T>
T At(const std::vector<uint8_t>& entry, size_t offset) {
  T value;
  std::memcpy(&value, &entry[offset], sizeof value);
  return value;
}

class SegmentRingTest : public ::testing::Test {
 protected:
  // The pool the ring's storage comes from.
  sim::Machine machine{{}, sim::Clock::Mode::Manual};
  kernel::Runtime runtime{machine};
};

TEST_F(SegmentRingTest, TwoBoardsFillOneEntryAndAFullRingDropsWholeEntries) {
  CSegmentRing ring(2, 1, 0);
  EXPECT_EQ(ring.Allocate(0), QV_E_INVALID_REQUEST);
  EXPECT_EQ(ring.Allocate(UINT32_MAX), QV_E_INVALID_REQUEST) << "storage past the maximum";
  ASSERT_EQ(ring.Allocate(2), 1);
  ring.SetMode(2, false);
  ASSERT_EQ(ring.entrySize(), 120u);
  std::vector<uint8_t> entry(120);
  EXPECT_EQ(ring.Pop(entry.data()), -1);

  // Segment 1: the slave's header first, then the master's.
  EXPECT_FALSE(ring.Store(Header(0x7777, 0xFE000123, 40).data(), 2, false));
  EXPECT_TRUE(ring.Store(Header(0xFFFF000000001000, 0x02000456, 8).data(), 1, true));
  // Segments 2 and 3: the ring holds two entries, the third is dropped for both boards.
  EXPECT_FALSE(ring.Store(Header(2, 2, 0).data(), 1, true));
  EXPECT_TRUE(ring.Store(Header(2, 2, 0).data(), 2, false));
  EXPECT_FALSE(ring.Store(Header(3, 3, 0).data(), 1, true));
  EXPECT_TRUE(ring.Store(Header(3, 3, 0).data(), 2, false));
  EXPECT_TRUE(ring.dropped());
  EXPECT_EQ(ring.total(), 3u);
  EXPECT_EQ(ring.available(), 2u);

  ASSERT_EQ(ring.Pop(entry.data()), 1);
  EXPECT_EQ(At<uint32_t>(entry, 0), 48u);
  EXPECT_EQ(At<uint32_t>(entry, 4), 4u);
  EXPECT_EQ(At<int64_t>(entry, 8), 0x1000 << 3) << "48 bits, shifted for dual channel";
  EXPECT_EQ(At<uint32_t>(entry, 16), 0x456u) << "25 bits";
  // Records 1 and 2 the master's channels, 3 and 4 the slave's.
  EXPECT_EQ(At<int16_t>(entry, 24), 8);
  EXPECT_EQ(At<int16_t>(entry, 26), 12) << "13 with its low two bits cleared";
  EXPECT_EQ(At<int64_t>(entry, 32), Position(8, 0, 1));
  EXPECT_EQ(At<int64_t>(entry, 40), Position(13, 1, 1));
  EXPECT_EQ(At<int16_t>(entry, 48), 16) << "18 cleared";
  EXPECT_EQ(At<int16_t>(entry, 72), 40);
  EXPECT_EQ(At<int64_t>(entry, 112), Position(55, 3, 1)) << "the slave's channel 2 maximum";
  ASSERT_EQ(ring.Pop(entry.data()), 0);
  EXPECT_EQ(At<int64_t>(entry, 8), 2 << 3) << "segment 2 kept, not overwritten";

  // After the reads the ring stores again.
  EXPECT_FALSE(ring.Store(Header(4, 4, 0).data(), 1, true));
  EXPECT_TRUE(ring.Store(Header(4, 4, 0).data(), 2, false));
  ASSERT_EQ(ring.Pop(entry.data()), 0);
  EXPECT_EQ(At<int64_t>(entry, 8), 4 << 3);
  ring.ClearDropped();
  EXPECT_FALSE(ring.dropped());
}

TEST_F(SegmentRingTest, ASingleChannelLayoutKeepsEveryEntryInsideTheStorage) {
  CSegmentRing ring(2, 0, 0);
  ASSERT_EQ(ring.Allocate(3), 1);
  ring.SetMode(1, false);
  EXPECT_EQ(ring.entrySize(), 72u);
  EXPECT_EQ(ring.headerLength(), 32u);
  std::vector<uint8_t> entry(72);
  for (uint32_t segment = 1; segment <= 3; ++segment) {
    ring.Store(Header(segment, segment, 0).data(), 1, true);
    EXPECT_TRUE(ring.Store(Header(segment, segment, 0).data(), 2, false));
  }
  for (uint32_t segment = 1; segment <= 3; ++segment) {
    ASSERT_GE(ring.Pop(entry.data()), 0);
    EXPECT_EQ(At<uint32_t>(entry, 4), 2u) << "boards";
    EXPECT_EQ(At<int64_t>(entry, 8), int64_t(segment) << 2);
    EXPECT_EQ(At<int64_t>(entry, 32), 100 << 2) << "record 1: board 1";
    EXPECT_EQ(At<int64_t>(entry, 56), 100 << 2) << "record 2: board 2";
  }
  EXPECT_EQ(ring.Pop(entry.data()), -1);
}

}  // namespace
}  // namespace qv::kdrv::test
