// The Ferrox board's capture and read-out at register level, written from docs/sim/Ferrox.md.
#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

using FerroxCapture = FerroxTest;

TEST_F(FerroxCapture, SegmentWordsFindTheTriggerAndAChannelReadsOutFromItsSlotWrapping) {
  Start("slot 0 Ferrox seed=3\n");
  PowerUp();
  // Mode 2: positions 1 and 5, four samples of each per slot; 100 MS/s.
  constexpr uint32_t f = 256, d = 64, perSlot = 4;
  constexpr uint64_t ring = f * perSlot, depth = d * perSlot;
  Configure(2, f, d, 3);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  const Time delays[3] = {12 * kMicrosecond + 3, 15 * kMicrosecond + 7, 11 * kMicrosecond};
  for (const Time delay : delays) {
    Advance(delay);
    ForceTrigger();
    Advance(10 * kMicrosecond);
  }
  ASSERT_TRUE(Idle());
  uint64_t stamps[3] = {};
  for (uint32_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    const Words w = Trigger(index);
    const uint64_t trigger = w.slot * perSlot + w.sub;  // the trigger's ring sample
    EXPECT_LT(w.slot, f);
    EXPECT_EQ(w.wrapped, true);
    stamps[index] = (uint64_t{ReadNios(index, kCmdTimeStampHigh)} << 32 | ReadNios(index, kCmdTimeStampLow)) >> 4;
    // Channel 5 (group 1 of mode 2: select 1 | 1 << 4) from slot T - 3: the ring from there, wrapping.
    const uint64_t start = (w.slot + f - 3) % f;
    SetupReadout(index, start, 1 | 1 << 4);
    const auto samples = ReadFifo(ring + 8);
    for (uint64_t k = 0; k < ring; ++k) {
      const uint64_t after = (start * perSlot + k + ring - trigger) % ring;
      const int64_t t = after < depth ? static_cast<int64_t>(after) : static_cast<int64_t>(after) - static_cast<int64_t>(ring);
      ASSERT_EQ(samples[k], Sample(3, 14, 5, index + 1, t)) << k;
    }
    EXPECT_EQ(samples[ring], 0u);  // filler
    ASSERT_EQ(WriteNios(0, kCmdReadoutStop), 1);
  }
  // The stamps count slots (25 a microsecond): a segment's trigger came its delay after the
  // previous segment's 10 us.
  for (int i = 1; i < 3; ++i) {
    EXPECT_NEAR(static_cast<double>(stamps[i] - stamps[i - 1]), (delays[i] + 10 * kMicrosecond) * 25.0 / kMicrosecond, 1) << i;
  }
}

TEST_F(FerroxCapture, SelectWordZeroDeliversTheRawSlotsAndModeEightReportsTheTriggerLate) {
  struct Case {
    uint32_t mhz;
    int64_t late;
  } cases[] = {{100, 2}, {20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mhz);
    Start("slot 0 Ferrox seed=4\n");
    PowerUp();
    Configure(0, 64, 16, 1, c.mhz);  // mode 8: one sample of each position per slot
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(10 * kMicrosecond);
    ForceTrigger();
    Advance(10 * kMicrosecond);
    const Words w = Trigger(0);
    EXPECT_EQ(w.sub, 0u);
    SetupReadout(0, w.slot, 0);
    const auto samples = ReadFifo(16);
    for (unsigned p = 0; p < 8; ++p) {
      EXPECT_EQ(samples[p], Sample(4, 14, p + 1, 1, c.late)) << p;  // the recorded trigger's slot
      EXPECT_EQ(samples[8 + p], Sample(4, 14, p + 1, 1, c.late + 1)) << p;
    }
  }
}

}  // namespace
}  // namespace qv::sim::ferrox::test
