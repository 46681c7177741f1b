// The Imber board model at register level, written from docs/sim/Imber.md: register writes in,
// decoded state out. The clock rows, the trigger address in register 0x8C by mode and role, the
// capture's end (0x200) after the post-trigger samples, the alternate control image, the
// single-mode parity word of multiple records, the trigger comparator against the input's voltage, the
// daughter board's trigger address, the capture hold, AC coupling, and the read stream's words in
// each input select across the ring's end.
#include <gtest/gtest.h>

#include <vector>

#include "ImberBoard.h"
#include "QvFirmwareTool.h"
#include "QvSimModelRuntime.h"
#include "Rk300Fixture.h"

namespace qv::sim::imber {
namespace {

using rk300::kRegTriggerAddress;

class ImberTest : public rk300::Rk300Fixture {
 protected:
  ImberBoard& Imber(unsigned slot = 0) { return dynamic_cast<ImberBoard&>(*Device(slot)); }
  // Input mode (2.5: dual), multiple record (2.6), the clock bits 2.2-2.4 and 4.3.
  void Mode(bool dual, uint8_t clockBits = 0, bool direct = true, bool multiple = false) {
    SetIdx(2, static_cast<uint8_t>((dual ? 0x20 : 0) | (multiple ? 0x40 : 0) | clockBits << 2));
    SetIdx(4, direct ? 0x08 : 0);
  }
};

TEST_F(ImberTest, ClockRowsDecodeToTheirRates) {
  const struct {
    bool dual;
    uint8_t bits;  // 2.2 | 2.3 << 1 | 2.4 << 2
    bool direct;   // 4.3
    uint32_t counter0;
    uint64_t rate;
  } rows[] = {{false, 0, true, 0, 100'000'000}, {true, 0, true, 0, 50'000'000},   {false, 1, true, 0, 50'000'000},
              {true, 1, true, 0, 25'000'000},   {false, 0, false, 0, 25'000'000}, {true, 0, false, 0, 10'000'000},
              {false, 1, false, 0, 10'000'000}, {true, 1, false, 0, 5'000'000},   {false, 4, false, 9, 1'000'000},
              {true, 4, false, 1999, 5'000},    {false, 5, false, 100, 100}};
  Start("slot 0 Imber\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "dual " << row.dual << " bits " << int{row.bits} << " 4.3 " << row.direct);
    if (row.counter0) Counter(0x36, row.counter0);
    Mode(row.dual, row.bits, row.direct);
    EXPECT_EQ(Imber().SampleRate(), row.rate);
  }
  // Clock mode 2 (15.2-15.3): the external clock is the rate per input in both modes.
  Start("slot 0 Imber ext_clock=30000000\n");
  SetIdx(15, 0x08);
  for (const bool dual : {false, true}) {
    Mode(dual);
    EXPECT_EQ(Imber().SampleRate(), 30'000'000u) << dual;
  }
}

// Register 0x8C holds (T - offset) (x 2 in dual mode) for the true trigger T, the offset the
// driver's default table gives by mode, role and rate; the capture ends (0x200) the post-trigger
// samples after the trigger: counter 2 x 64 (dual) or x 128 (single).
TEST_F(ImberTest, TriggerAddressAndTheEndOfTheCapture) {
  // The clock's bits: 50 MHz (2.2 with 4.3), 25 MS/s dual or 50 MS/s single; 100 MHz, 100 MS/s single.
  const struct {
    const char* role;
    bool dual;
    uint8_t clockBits;
  } rows[] = {{"", true, 1}, {"", false, 1}, {" role=1", true, 1}, {" role=1", false, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.role << " dual " << row.dual);
    Start(std::string("slot 0 Imber trigger_after=1000") + row.role + "\n");
    Mode(row.dual, row.clockBits);
    const uint64_t rate = Imber().SampleRate();
    const unsigned table = (row.dual ? 0 : 2) + (row.role[0] ? 1 : 0);
    const unsigned entry = rate == 100'000'000 ? 0 : rate == 50'000'000 ? 1 : 2;
    const uint32_t offset = DefaultTriggerOffset(table, entry, false);
    Counter(0xBA, 16);
    Capture();
    const Time trigger = static_cast<Time>(1000 * kSecond / rate);
    const Time end = trigger + static_cast<Time>((row.dual ? 64 : 128) * 16 * kSecond / rate);
    Advance(end - kMicrosecond);
    EXPECT_FALSE(Ended());
    EXPECT_EQ(Reg(kRegTriggerAddress), (1000 - offset) << (row.dual ? 1 : 0));
    Advance(2 * kMicrosecond);
    EXPECT_TRUE(Ended());
  }
}

// The alternate control image (10): register 0x8C holds the trigger's parity alone, the memory
// the trigger at the offset (+ the parity in single mode), and register 0x90 the segment count.
TEST_F(ImberTest, AlternateControlImage) {
  Start("slot 0 Imber trigger_after=1001\n");
  const auto image = tools::firmware::LegacyImage(tools::firmware::LegacyEntry{0, kFpgaIds[0], 10, 1});
  ASSERT_EQ(ClockOut(0, image), rk300::kStatusDone0);
  Mode(false, 1);  // 50 MS/s single: offset 11
  Counter(0xBA, 16);
  Capture();
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Reg(kRegTriggerAddress), 1u);  // 1001 samples since the arm: odd
  const uint64_t trigger = 11 + 1;
  const uint32_t word = Word(trigger / 2);
  EXPECT_EQ(static_cast<int16_t>(trigger & 1 ? word >> 16 : word), PatternSample(0, 1, 0, 1));
  // Three segments: the count itself in 0x90.
  Mode(false, 1, true, true);
  SetReg(rk300::kRegSegmentCode, 3);
  Capture();
  Advance(10 * kMillisecond);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Imber().capture().records().size(), 3u);
}

// The alternate image stores at most (ring - 8) / (d + 2) segments ((ring - 8) / (d + 1) in dual
// mode): a larger count in 0x90 ends the capture after them. 64 (dual) and 128 (single) samples a
// segment in a ring of 4096 and 8192 fill it to within 8 samples at 63 segments, so 62 fit.
TEST_F(ImberTest, AlternateImageStoresTheSegmentsThatFit) {
  const auto image = tools::firmware::LegacyImage(tools::firmware::LegacyEntry{0, kFpgaIds[0], 10, 1});
  const struct {
    bool dual;
    uint32_t code;
  } rows[] = {{true, 62}, {true, 63}, {false, 62}, {false, 63}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.dual ? "dual" : "single") << " count " << row.code);
    Start("slot 0 Imber memory=16K trigger_after=301\n");
    ASSERT_EQ(ClockOut(0, image), rk300::kStatusDone0);
    Mode(row.dual, 1, true, true);  // 25 MS/s dual, 50 MS/s single
    Counter(0xB4, 1);
    SetReg(rk300::kRegSegmentCode, row.code);
    Capture();
    Advance(100 * kMillisecond);
    ASSERT_TRUE(Ended());
    const auto& records = Imber().capture().records();
    ASSERT_EQ(records.size(), 62u);
    EXPECT_EQ(Control("log capture").find("beyond the 62 that fit") != std::string::npos, row.code > 62);
    // Segment k + 1 holds its trigger at (d + 2) k + offset + parity, (d + 1) k + offset in dual mode.
    const uint64_t stride = row.dual ? 65 : 130;
    const uint32_t offset = DefaultTriggerOffset(row.dual ? 0 : 2, row.dual ? 2 : 1, false);
    for (uint64_t k = 0; k < records.size(); ++k) {
      const uint64_t trigger = k * stride + offset + (row.dual ? 0 : records[k].sinceArm & 1);
      const uint32_t word = Word(row.dual ? trigger : trigger / 2);
      const uint16_t half = static_cast<uint16_t>(!row.dual && (trigger & 1) ? word >> 16 : word);
      // Single mode: bit 0 of a segment's first sample is the parity; the trigger is never there.
      ASSERT_EQ(static_cast<int16_t>(half), PatternSample(0, 1, 0, static_cast<uint32_t>(k + 1))) << "segment " << k + 1;
    }
  }
}

// Single mode, multiple record: bit 0 of the sample at each segment's start is its trigger's
// parity (the samples since its arm), the rest of the word the pattern.
TEST_F(ImberTest, SingleModeSegmentsCarryTheirTriggersParity) {
  Start("slot 0 Imber trigger_after=301\n");
  Mode(false, 1, true, true);
  Counter(0xB4, 8);  // 1024 samples a segment
  SetReg(rk300::kRegSegmentCode, 2);
  Capture();
  Advance(10 * kMillisecond);
  ASSERT_TRUE(Ended());
  const auto& records = Imber().capture().records();
  ASSERT_EQ(records.size(), 3u);
  for (uint64_t k = 0; k < 3; ++k) {
    const uint32_t word = Word(k * 1024 / 2);
    EXPECT_EQ(word & 1, records[k].sinceArm & 1) << k;
    EXPECT_EQ(records[k].sinceArm, 301u);
    // Its trigger at d k + offset + parity: sample 0 of segment k + 1 there.
    const uint64_t trigger = k * 1024 + 11 + 1;
    const uint32_t at = Word(trigger / 2);
    EXPECT_EQ(static_cast<int16_t>(trigger & 1 ? at >> 16 : at), PatternSample(0, 1, 0, static_cast<uint32_t>(k + 1))) << k;
  }
}

// Register 0 bit 1 is 1 while engine 1's input voltage as a share of its range (V / R x 16384)
// less 4 (trigger DAC 4 - 2048) is above (trim DAC 6 - 128) x 81.92, whatever the converter's gain
// makes of that voltage: +500 mV at 2000 mV is 4096, the threshold of trim 178.
TEST_F(ImberTest, ComparatorComparesTheInputVoltage) {
  Start("slot 0 Imber signal=dc:500\n");
  Mode(true);
  SetIdx(5, 0x01);  // the 2000 mV relays: 5.0, 1.6 set, 1.0 clear
  SetIdx(1, 0x40);
  CalDac(2, 2000);
  const struct {
    unsigned gain, trigger, trim;
  } rows[] = {{205, 2048, 128}, {205, 2048, 177}, {205, 2048, 178}, {1844, 2048, 177}, {1844, 2048, 178},
              {205, 2048 + 300, 170}, {205, 2048 - 300, 190}, {205, 2048, 60}};
  for (const auto& row : rows) {
    SetReg(rk300::kRegIndex, 18);
    SetReg(rk300::kRegIndexData, row.gain);
    CalDac(4, row.trigger);
    TrimDac(6, row.trim);
    const bool above = 4096 - 4 * (static_cast<int32_t>(row.trigger) - 2048) > (static_cast<double>(row.trim) - 128) * 81.92;
    EXPECT_EQ((Idx(0) >> 1) & 1, above ? 1 : 0) << row.gain << " " << row.trigger << " " << row.trim;
  }
}

// With a daughter board the DMB's trigger address (registers 20-23) gives the groups of 8 the
// driver takes (its formula, docs/sim/Imber.md) and register 0x8C the low 3 bits; the single
// record's trigger lies 4 (dual) samples further than the table says.
TEST_F(ImberTest, DaughterBoardTriggerAddress) {
  Start("slot 0 Imber dmb=1,2,1 trigger_after=5003\n");
  Mode(true, 1);  // 25 MS/s dual: entry 2 of table 0
  Counter(0xBA, 16);
  Capture();
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  const uint32_t a = Reg(kRegTriggerAddress), b = DmbTriggerAddress();
  const int64_t behind = int64_t{a & 0x7FFFF8} - int64_t{(b >> 1) & 0x7FFFFF} - 16;
  const uint32_t full = ((b / 16 - (behind > 0 ? 1 : 0) + 1) * 8) | (a & 7);
  EXPECT_EQ(full, (5003 - DefaultTriggerOffset(0, 2, false) - 4) * 2u);
}

// The test signal triggers through an enabled engine only (register 3 bits 0 and 1): with both
// clear, as the driver holds them while the samples before the trigger are written, a
// trigger_after that has passed waits and comes when an enable is set, that many samples after
// the start; the force triggers regardless.
TEST_F(ImberTest, TheTestSignalTriggersOnlyThroughAnEnabledEngine) {
  Start("slot 0 Imber trigger_after=3001\n");
  Mode(true, 1);  // 25 MS/s dual
  Counter(0xBA, 16);
  Capture(0);
  Advance(kMillisecond);  // 25,000 samples
  EXPECT_EQ(Reg(rk300::kRegInterruptStatus) & 0x400, 0u);
  SetIdx(3, static_cast<uint8_t>(Idx(3) | 0x02));
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  const auto& records = Imber().capture().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GE(records[0].sinceArm, 25'000u);
  EXPECT_LT(records[0].sinceArm, 26'000u);
  // Enabled at the start: the test signal's own moment.
  Capture(0x01);
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  EXPECT_EQ(Imber().capture().records()[0].sinceArm, 3001u);
  // Both clear: only the force.
  Capture(0);
  Advance(100 * kMicrosecond);
  SetIdx(3, static_cast<uint8_t>(Idx(3) | 0x80));
  Advance(kMillisecond);
  ASSERT_TRUE(Ended());
  EXPECT_GE(Imber().capture().records()[0].sinceArm, 2'500u);
  EXPECT_LT(Imber().capture().records()[0].sinceArm, 3'001u);
}

// A single record runs from the ring's start to its post-trigger end: past it the ring holds its
// earlier turn when the capture wrote a ring's worth before its trigger, else what it held before
// the capture (the ring index, segment 0), so a window read a pattern period off shows.
TEST_F(ImberTest, PastASingleRecordsEndTheRingHoldsItsEarlierTurnOrWhatItHeldBefore) {
  for (const uint64_t after : {3000u, 20000u}) {
    SCOPED_TRACE(after);
    Start("slot 0 Imber memory=64K trigger_after=" + std::to_string(after) + "\n");
    Mode(true, 1);      // 25 MS/s dual: a ring of 16384 samples of each input
    Counter(0xBA, 16);  // 1024 samples after the trigger
    Capture();
    Advance(10 * kMillisecond);
    ASSERT_TRUE(Ended());
    const int64_t t = static_cast<int64_t>(after % 16384);
    const auto input1 = [&](int64_t index) { return static_cast<int16_t>(Word(static_cast<uint64_t>(index))); };
    EXPECT_EQ(input1(t - 1), PatternSample(0, 1, -1, 1));
    EXPECT_EQ(input1(t + 1024), PatternSample(0, 1, 1024, 1));
    EXPECT_EQ(input1(t + 1025), after < 16384 ? PatternSample(0, 1, t + 1025, 0) : PatternSample(0, 1, 1025 - 16384, 1));
    EXPECT_EQ(input1(16383), after < 16384 ? PatternSample(0, 1, 16383, 0) : PatternSample(0, 1, 16383 - t - 16384, 1));
  }
}

// The capture hold (register 2 bit 1): a chain start while it is set starts nothing.
TEST_F(ImberTest, AHeldCaptureDoesNotStart) {
  Start("slot 0 Imber trigger_after=100\n");
  Mode(true, 1);
  Counter(0xBA, 1);
  SetIdx(2, static_cast<uint8_t>(Idx(2) | 0x02));
  Capture();
  Advance(kMillisecond);
  EXPECT_FALSE(Ended());
  EXPECT_TRUE(Imber().capture().records().empty());
  SetIdx(2, static_cast<uint8_t>(Idx(2) & ~0x02));
  Capture();
  Advance(kMillisecond);
  EXPECT_TRUE(Ended());
}

// AC coupling (register 5 bit 6 input 1, bit 4 input 2) passes none of a DC signal or of the
// calibration source: the level is mid-scale less the offset path.
TEST_F(ImberTest, AcCouplingBlocksDcAndTheCalibrationSource) {
  Start("slot 0 Imber signal=dc:-500\n");
  Mode(true);
  CalDac(2, 2000);
  CalDac(3, 2000);
  const int32_t dc = Imber().Level(1, 1);
  ASSERT_GT(dc, 8192 + 500);
  SetIdx(5, 0x40);
  EXPECT_EQ(Imber().Level(1, 1), 8192);
  EXPECT_EQ(Imber().Level(2, 2), dc);
  // The calibration source (-2400 mV) through input 2's AC coupling.
  CalDac(6, 4095);
  CalDac(7, 3800);
  SetIdx(5, 0xA0 | 0x10);
  EXPECT_EQ(Imber().Level(2, 2), 8192);
  EXPECT_GT(Imber().Level(1, 1), 8192 + 500);
}

// The read stream gives, from any start and in every input select, the words the memory holds
// (dual: 0x40 input 1's samples, 0x20 input 2's, two a word; single: the words as they are), also
// across the ring's end.
TEST_F(ImberTest, TheReadStreamGivesTheMemorysWords) {
  Start("slot 0 Imber memory=64K trigger_after=700\n");
  for (const bool dual : {true, false}) {
    SCOPED_TRACE(dual ? "dual" : "single");
    Mode(dual, 1, true, !dual);
    Counter(dual ? 0xBA : 0xB4, 4);
    SetReg(rk300::kRegSegmentCode, dual ? 0 : 7);
    Capture();
    Advance(10 * kMillisecond);
    ASSERT_TRUE(Ended());
    const uint64_t words = 64 * 1024 / 4;
    for (const uint32_t select : dual ? std::vector<uint32_t>{0x40, 0x20} : std::vector<uint32_t>{0}) {
      for (const uint64_t start : {uint64_t{0}, uint64_t{13}, words - 700}) {
        SCOPED_TRACE(testing::Message() << "select " << Hex(select) << " from word " << start);
        Imber().runtime().Locked([&] {
          RingCapture& c = Imber().capture();
          c.StartStream(start * 4, select);
          std::vector<uint32_t> got(3000);
          c.Read(reinterpret_cast<uint8_t*>(got.data()), got.size() * 4);
          for (size_t i = 0; i < got.size(); ++i) {
            uint32_t want;
            if (select == 0) {
              want = c.MemoryWord(start + i);
            } else {
              const uint32_t a = c.MemoryWord(start + 2 * i), b = c.MemoryWord(start + 2 * i + 1);
              want = select == 0x40 ? (a & 0xFFFF) | b << 16 : a >> 16 | (b & 0xFFFF0000);
            }
            if (got[i] != want) {
              ADD_FAILURE() << "word " << i << ": " << Hex(got[i]) << " != " << Hex(want);
              break;
            }
          }
        });
      }
    }
  }
}

}  // namespace
}  // namespace qv::sim::imber
