// The Jarl board model at register level, written from docs/sim/Jarl.md: the width PLD on its
// register pair, the clock, post-trigger depth in granules, segment tags where the driver's rule
// looks for each segment's trigger, the trigger address of every width with and without a
// daughter board, and the FIFO variant's queued trigger words.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "JarlBoard.h"
#include "QvFirmwareTool.h"
#include "QvSimBusMasterBridge.h"
#include "Rk300Fixture.h"

namespace qv::sim::jarl {
namespace {

namespace bm = busmaster;
using rk300::kEngineCaptureEnable;
using rk300::kRegEngine;
using rk300::kRegInterruptStatus;

class JarlTest : public rk300::Rk300Fixture {
 protected:
  JarlBoard& Jarl(unsigned slot = 0) { return dynamic_cast<JarlBoard&>(*Device(slot)); }
  // The PLD image of a width as "QvJarl.qvi" carries it: preamble, sync byte, image.
  static std::vector<uint8_t> PldImage(unsigned index) {
    return tools::firmware::LegacyImage({2, kFpgaIds[2], index, 0x100 + index});
  }
  // The driver's load: program low then high, each byte LSB first (or MSB first), nine trailing clocks.
  void LoadPld(const std::vector<uint8_t>& image, bool lsbFirst = true) {
    SetReg(kRegPld, 0);
    SetReg(kRegPld, 1u << kPldProgram);
    auto bit = [&](bool b) {
      const uint32_t data = 1u << kPldProgram | (b ? 1u << kPldData : 0);
      SetReg(kRegPld, data);
      SetReg(kRegPld, data | 1u << kPldClock);
      SetReg(kRegPld, data);
    };
    const auto first = std::find(image.begin(), image.end(), 0xFF);
    for (auto it = first; it != image.end(); ++it) {
      for (unsigned b = 0; b < 8; ++b) bit(*it >> (lsbFirst ? b : 7 - b) & 1);
    }
    for (unsigned i = 0; i < 9; ++i) bit(false);
  }
  // Width by PLD and register 0x44, internal 100 MHz, capture released and enabled.
  void Configure(unsigned widthIndex, uint32_t clockBits = kClockInternal) {
    LoadPld(PldImage(widthIndex));
    const uint32_t widthBits = widthIndex == 2 ? kClockWidth16 : widthIndex == 3 ? kClockWidth32 : 0;
    SetReg(kRegClock, clockBits | widthBits | kClockReleased);
    SetReg(kRegTrigger, kTriggerNotSlave | kTriggerInput);
    SetReg(kRegEngine, kEngineCaptureEnable);
  }
  void Run() {
    SetReg(kRegInterruptStatus, 0xFFFF);
    SetReg(kRegControl, Reg(kRegControl) & ~(kControlStart | kControlArm));
    SetReg(kRegControl, Reg(kRegControl) | kControlArm);
    SetReg(kRegControl, Reg(kRegControl) | kControlStart);
  }
  uint32_t Sample(uint64_t a) { return Jarl().runtime().Locked([&] { return Jarl().SampleAt(a); }); }
  // The driver's reading of register 0x8C (and the daughter board's address), corrected by width.
  uint64_t DriverTrigger(unsigned widthIndex, std::optional<uint32_t> dmb = std::nullopt) {
    uint64_t a = Reg(rk300::kRegTriggerAddress);
    if (dmb) a = (*dmb & ~0xFu) + (a & 0xF) + 16 * (((a >> 4) & 1) == ((*dmb >> 4) & 1)) + 48;
    const uint64_t m = Jarl().runtime().Locked([&] { return Jarl().capture().ringSamples(); });
    const uint64_t corrected = widthIndex == 1 ? a + 9 : widthIndex == 2 ? a / 2 + 5 : a / 4 + 3;
    return corrected & (m - 1);
  }
};

TEST_F(JarlTest, PldDoneOnlyForAnImageSentLsbFirstAndItsIndexSetsTheWidth) {
  Start("slot 0 Jarl\n");
  LoadPld(PldImage(2), false);
  EXPECT_EQ(Reg(kRegPldStatus) & 1, 0u);
  LoadPld(PldImage(2));
  EXPECT_EQ(Reg(kRegPldStatus) & 1, 1u);
  EXPECT_EQ(Jarl().pld().pld().clocksAfterDone(), 9u);
  EXPECT_EQ(Jarl().width().bytes, 2u);
  // A capture whose register 0x44 names another width is logged and runs at the PLD's.
  SetReg(kRegClock, kClockInternal | kClockWidth32 | kClockReleased);
  SetReg(kRegTrigger, kTriggerNotSlave);
  SetReg(kRegEngine, kEngineCaptureEnable);
  Run();
  const auto texts = Device()->events().Texts("capture");
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.front().find("register 0x44 selects width 3 but the PLD holds image 2"), std::string::npos) << texts.front();
  EXPECT_EQ(Jarl().width().bytes, 2u);
}

TEST_F(JarlTest, DividedClockAndDepthInGranules) {
  Start("slot 0 Jarl trigger_after=100\n");
  Configure(1, kClockInternal | kClockDivided);
  SetReg(kRegDivider, 99 * 256);
  EXPECT_EQ(Jarl().SampleRate(), 1'000'000u);
  SetReg(kRegClock, kClockInternal | kClockReleased);
  EXPECT_EQ(Jarl().SampleRate(), 100'000'000u);
  SetReg(kRegClock, kClockReleased);
  EXPECT_EQ(Jarl().SampleRate(), kDefaultExternalClock);

  // 0x78 = 127 in 8-bit capture: 128 granules of 8 samples after the trigger, at 1 MS/s.
  SetReg(kRegClock, kClockInternal | kClockDivided | kClockReleased);
  SetReg(kRegDepth, 127);
  Run();
  Advance(100 * kMicrosecond + 1024 * kMicrosecond - kMicrosecond / 2);
  EXPECT_FALSE(Ended());
  Advance(kMicrosecond);
  EXPECT_TRUE(Ended());
  // The free-run flag: no end until a capture reset.
  SetReg(kRegFreeRun, kFreeRun);
  Run();
  Advance(kSecond);
  EXPECT_FALSE(Ended());
  SetReg(kRegControl, Reg(kRegControl) | kControlCaptureReset);
  EXPECT_TRUE(Ended());
}

TEST_F(JarlTest, SegmentTagsPlaceEachTriggerWhereTheDriversRuleLooks) {
  for (unsigned widthIndex : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "width " << widthIndex);
    Start("slot 0 Jarl trigger_after=50\n");
    Configure(widthIndex);
    SetReg(kRegDepth, 31);
    SetReg(rk300::kRegSegmentCode, 9);  // ten segments
    SetReg(kRegControl, 0x10);
    SetReg(kRegEngine, kEngineCaptureEnable | rk300::kEngineMultipleRecord);
    Run();
    Advance(kMillisecond);
    ASSERT_TRUE(Ended());
    const Width& w = kWidths[widthIndex - 1];
    const uint64_t stride = 32 * w.granule + w.pad;
    std::set<unsigned> seen;
    for (uint64_t n = 1; n <= 10; ++n) {
      const uint64_t first = stride * (n - 1);
      const unsigned t = Sample(first) & 7;
      seen.insert(t);
      const uint64_t trigger = first + TagDistance(widthIndex, t) + 1;
      const uint32_t mask = w.bytes == 4 ? 0xFFFFFFFF : (1u << (8 * w.bytes)) - 1;
      EXPECT_EQ(Sample(trigger), PatternWord(0, 0, static_cast<uint32_t>(n)) & mask) << "segment " << n;
      EXPECT_EQ(Sample(trigger + 5), PatternWord(0, 5, static_cast<uint32_t>(n)) & mask) << "segment " << n;
    }
    EXPECT_EQ(seen.size(), 8u);
  }
}

TEST_F(JarlTest, TriggerAddressOfEveryWidthWithAndWithoutADaughterBoard) {
  for (const bool dmb : {false, true}) {
    for (unsigned widthIndex : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "width " << widthIndex << (dmb ? " with a daughter board" : ""));
      Start(std::string("slot 0 Jarl trigger_after=3000") + (dmb ? " dmb=1,2,1" : "") + "\n");
      Configure(widthIndex);
      SetReg(kRegDepth, 63);
      Run();
      Advance(kMillisecond);
      ASSERT_TRUE(Ended());
      EXPECT_EQ(DriverTrigger(widthIndex, dmb ? std::optional<uint32_t>(DmbTriggerAddress()) : std::nullopt), 3000u);
      EXPECT_EQ(Sample(3000), PatternWord(0, 0, 1) & (widthIndex == 3 ? 0xFFFFFFFF : (1u << (8 << (widthIndex - 1))) - 1));
    }
  }
}

TEST_F(JarlTest, FifoVariantQueuesTheTriggerWordsAheadOfTheReadStream) {
  Start("slot 0 Jarl trigger_fifo=1 trigger_after=700\n");
  Configure(2);
  SetReg(kRegDepth, 15);
  EXPECT_NE(Bridge(bm::kMcsr) & bm::kMcsrFifoEmpty, 0u);
  Run();
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  // The driver reads the FIFO while MCSR bit 5 is clear and keeps the last word.
  uint32_t last = 0;
  unsigned words = 0;
  while (!(Bridge(bm::kMcsr) & bm::kMcsrFifoEmpty) && words < 16) {
    last = Bridge(bm::kFifo);
    ++words;
  }
  EXPECT_GE(words, 2u);
  const uint64_t m = Jarl().runtime().Locked([&] { return Jarl().capture().ringSamples(); });
  EXPECT_EQ((last / 2 + 5) & (m - 1), 700u);
  // Then the FIFO carries the read stream: samples 0 and 1 of the memory.
  SetReg(rk300::kRegReadStart, 0);
  SetReg(kRegEngine, kEngineCaptureEnable | rk300::kEngineReadEnable);
  EXPECT_EQ(Bridge(bm::kFifo), Sample(0) | Sample(1) << 16);
  // The knob: nothing queued.
  ASSERT_EQ(Control("jarl fifo-silent on"), "ok");
  Run();
  Advance(kMillisecond);
  EXPECT_NE(Bridge(bm::kMcsr) & bm::kMcsrFifoEmpty, 0u);
}

TEST_F(JarlTest, ThresholdDacsOnBothSelectLines) {
  Start("slot 0 Jarl\n");
  // The driver's word: select cleared, twelve bits MSB first (clock low, data, clock high), select set and cleared.
  auto write = [&](unsigned n, unsigned code) {
    const uint32_t select = 1u << (n <= 8 ? kPortDacSelectLow : kPortDacSelectHigh);
    const uint32_t word = ((n <= 8 ? n : n - 8) << 8 | code) & 0xFFF;
    SetReg(kRegPort, 0);
    for (int b = 11; b >= 0; --b) {
      const uint32_t data = (word >> b & 1) << kPortDacData;
      SetReg(kRegPort, data);
      SetReg(kRegPort, data | 1u << kPortDacClock);
    }
    SetReg(kRegPort, select);
    SetReg(kRegPort, 0);
  };
  for (unsigned n = 1; n <= 16; ++n) write(n, 100 + n);
  for (unsigned n = 1; n <= 16; ++n) EXPECT_EQ(Jarl().dac(n), 100 + n) << n;
}

TEST_F(JarlTest, SlopeAndTriggerRegisterAreReported) {
  Start("slot 0 Jarl\n");
  // The driver's external source with its 10000 mV encoding (bit 5) and slope 0 (bit 3).
  SetReg(kRegTrigger, kTriggerExternal | 0x08 | 0x20);
  EXPECT_EQ(Jarl().Slope(), 0u);
  EXPECT_NE(Control("front-end").find(" trigger=42 slope=0"), std::string::npos);
  SetReg(kRegTrigger, kTriggerInput | 0x04);
  EXPECT_EQ(Jarl().Slope(), 1u);
}

}  // namespace
}  // namespace qv::sim::jarl
