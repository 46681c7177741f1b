// A machine of Ferrox boards on a manual clock, and the register sequences of docs/sim/Ferrox.md
// written from the page.
#pragma once

#include "BoardFixture.h"
#include "QvSimAddon.h"
#include "QvSimFerrox.h"

namespace qv::sim::ferrox::test {

class FerroxTest : public sim::test::BoardTest {
 protected:
  FerroxTest() : BoardTest("ferrox") {}

  // Both FPGAs configured, the processor and the add-on's running.
  void PowerUp() { Advance(600 * kMillisecond); }
  // The add-on flash is busy while port 16 bit 0x20 is clear.
  bool AddonFlashBusy(unsigned slot = 0) { return !(ReadAddon(16, slot) & kAddonFlashReady); }
  void AddonReset(unsigned slot = 0) {
    WriteAddon(16, 16, slot);
    WriteAddon(16, 0, slot);
  }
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
  // SPI register rr of the chip selects cc: 0x81rrcc.
  int WriteSpi(uint8_t reg, uint32_t value, uint8_t chips = 1) { return WriteNios(value, 0x810000 | reg << 8 | chips); }
  // A front-end word of a position: the range index into the 50 Ohm or 1 MOhm list.
  int WriteFrontEnd(unsigned position, uint32_t rangeIndex, bool ohm50, uint32_t word) {
    return WriteNios(((((ohm50 ? 1 : 0) | word << 2) << 10) | rangeIndex) << 4 | position, kCmdFrontEnd);
  }
  // The mean of n samples of a channel (select word) from a capture forced at once.
  double CaptureMean(uint32_t select, size_t n) {
    EXPECT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(100 * kMicrosecond);
    ForceTrigger();
    Advance(kMillisecond);
    EXPECT_TRUE(Idle());
    SetupReadout(0, 0, select);
    double sum = 0;
    for (const uint16_t s : ReadFifo(n)) sum += static_cast<int16_t>(s);
    EXPECT_EQ(WriteNios(0, kCmdReadoutStop), 1);
    return sum / static_cast<double>(n);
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
  // In the driver's order: the segment, the latched channel-select word, the start slot.
  void SetupReadout(uint32_t index, uint64_t slot, uint32_t select) {
    ASSERT_EQ(WriteNios(index, kCmdSegment), 1);
    SetReg(kRegStrobes, select | kStrobeLatchSelection);
    SetReg(kRegStrobes, select);
    ASSERT_EQ(WriteNios(static_cast<uint32_t>(slot), kCmdDepth), 1);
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

}  // namespace qv::sim::ferrox::test
