// The Ferrox board's capture and read-out at register level, written from docs/sim/Ferrox.md.
#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

class FerroxCapture : public FerroxTest {
 protected:
  // Mode m (channel-mode code), a ring of f slots with d after the trigger, count segments, at the
  // given base clock.
  void Configure(uint32_t modeCode, uint32_t f, uint32_t d, uint32_t count, uint32_t mhz = 100) {
    ASSERT_EQ(WriteNios(mhz, kCmdClock), 1);
    ASSERT_EQ(WriteNios(modeCode, kCmdChannelMode), 1);
    ASSERT_EQ(WriteNios(f, kCmdWindowSegmentSize), 1);
    ASSERT_EQ(WriteNios(0, kCmdWindowHoldoff), 1);
    ASSERT_EQ(WriteNios(d, kCmdWindowDepth), 1);
    ASSERT_EQ(WriteNios(count, kCmdWindowCount), 1);
  }
  void ForceTrigger() {
    SetReg(kRegStatus, kStatusWriteForceTrigger);
    SetReg(kRegStatus, 0);
  }
  struct Words {
    uint64_t slot;
    uint32_t sub;
    bool wrapped;
  };
  // T = ((0x1100001 & 0xF8000007) | 0xE00000 >> 5) >> 3, u in bits 5-7 of 0xE00000.
  Words Trigger(uint32_t index) {
    const uint32_t position = ReadNios(index, kCmdPosition), address = ReadNios(index, kCmdTriggerAddress);
    const uint64_t t = ((address & 0xF8000007u) | position >> 5) >> 3;
    return {t, position >> 5 & 7, (address >> 25 & 1) != 0};
  }
  void SetupReadout(uint32_t index, uint64_t slot, uint32_t select) {
    ASSERT_EQ(WriteNios(index, kCmdSegment), 1);
    ASSERT_EQ(WriteNios(static_cast<uint32_t>(slot), kCmdDepth), 1);
    SetReg(kRegStrobes, select | kStrobeLatchSelection);
    SetReg(kRegStrobes, select);
    Advance(20 * kMicrosecond);
    ASSERT_EQ(Reg(kRegCommandStatus) & kStatusReadoutReady, kStatusReadoutReady);
  }
  std::vector<uint16_t> ReadFifo(size_t n) {
    std::vector<uint16_t> samples;
    while (samples.size() < n) {
      const uint32_t word = Reg(kRegFifo);
      samples.push_back(static_cast<uint16_t>(word));
      samples.push_back(static_cast<uint16_t>(word >> 16));
    }
    samples.resize(n);
    return samples;
  }
};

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
