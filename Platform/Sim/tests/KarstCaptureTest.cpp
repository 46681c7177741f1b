// The Karst board's capture engine, interrupt logic and read-out at register level, written from
// docs/sim/Karst.md and the driver's read-out arithmetic as its description gives it.
#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

struct ClockCase {
  const char* name;
  uint32_t clockWord, channelMode, decimation;
  bool dual;
  int64_t offset;  // the driver's default trigger-address offset at that rate
};

class KarstCapture : public KarstTest {
 protected:
  void SetUp() override {
    Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=5\n");
    PowerUp();
  }
  void Clock(const ClockCase& c) {
    ASSERT_EQ(WriteNios(c.clockWord, kCmdClockWord), 1);
    ASSERT_EQ(WriteNios(c.channelMode, kCmdChannelMode), 1);
    ASSERT_EQ(WriteNios(c.decimation, kCmdDecimation), 1);
  }
};

// For every clock and every sample of a memory word the trigger can fall on, the words the
// driver computes from the trigger address and position read the pattern from the sample it
// expects, before and after the trigger.
TEST_F(KarstCapture, ReadoutStartsWhereTheDriversArithmeticExpectsAtEveryTriggerPosition) {
  const ClockCase cases[] = {
      {"200 MS/s dual", 0x88C1, 0, 1, true, 0},      {"20 MS/s dual", 0x88C1, 0, 10, true, 2},
      {"2 MS/s reference", 0x8CC2, 0, 100, true, 2}, {"200 MS/s single", 0x88C1, 1, 1, false, 0},
      {"400 MS/s interleaved", 0x80C1, 0, 1, false, 0}, {"25 MS/s single", 0x88C1, 1, 8, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock(c);
    const DriverWindow v{c.dual, c.dual ? 8256 : 8288, c.dual ? 4160 : 4192, c.decimation, c.offset};
    SetWindow(v.segmentSamples, v.depthSamples, 1, c.dual);
    SetReg(kRegVersion, 6000);  // 12000 (single: 24000) samples after the arm: the ring wrapped
    const unsigned perWord = c.dual ? 4 : 8;
    for (unsigned phase = 0; phase < perWord; ++phase) {
      SCOPED_TRACE(phase);
      ASSERT_EQ(Control("capture phase " + std::to_string(phase)), "ok");
      ASSERT_EQ(WriteNios(0, kCmdArm), 1);
      Advance(10 * kMillisecond);
      ASSERT_EQ(State(), 6u);
      const uint32_t address = ReadNios(0, kCmdTriggerAddress), position = ReadNios(0, kCmdPosition);
      EXPECT_EQ(address >> 25 & 1, 1u);  // wrapped
      EXPECT_EQ((address & 0x1FFFFFF) * perWord + phase, (6000u * (c.dual ? 2 : 4) + phase) % v.segmentSamples);
      for (int64_t a : {-4000, -37, 0, 5, 3000}) {
        const auto start = DriverTransferStart(v, a, position, address);
        SetupReadout(1, static_cast<uint32_t>(start.word), c.dual ? 2 : 0);
        const auto samples = ReadFifo(48);
        for (int64_t i = 0; i < 48; ++i) ASSERT_EQ(samples[i], Sample(5, 12, 1, 1, a - start.lead + i)) << a << " " << i;
      }
    }
  }
}

// A segment larger than 2^23 words: the trigger word's high bits come in bits 28-31 of the trigger
// address; a ring that has not wrapped says so.
TEST_F(KarstCapture, TriggerWordsBeyondTheirPositionBitsAndUnwrappedRings) {
  const DriverWindow v{true, int64_t{1} << 26, int64_t{1} << 25, 1, 0};
  SetWindow(v.segmentSamples, v.depthSamples, 1, true);
  SetReg(kRegVersion, (1u << 24) + 24690);  // 2^25 + 49380 samples after the arm
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(kSecond);
  const uint32_t address = ReadNios(0, kCmdTriggerAddress), position = ReadNios(0, kCmdPosition);
  const uint64_t word = ((uint64_t{1} << 25) + 49380) / 4;
  EXPECT_EQ(address & 0x1FFFFFF, word);
  EXPECT_EQ(address >> 25 & 1, 0u);
  EXPECT_EQ(address >> 28, word >> 23);
  EXPECT_EQ(position >> 9, word & 0x7FFFFF);
  const auto start = DriverTransferStart(v, -100, position, address);
  SetupReadout(1, static_cast<uint32_t>(start.word), 1);  // channel 2
  const auto samples = ReadFifo(16);
  for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(samples[i], Sample(5, 12, 2, 1, -100 - start.lead + i)) << i;
}

// The window's holdoff: no time-out or input trigger before that many samples are written after a
// segment's arm (the input at its first crossing past it, a time-out due earlier when it ends); the
// force at once. At 200 MS/s an input period of 100 us is 20,000 samples.
TEST_F(KarstCapture, TheHoldoffKeepsTheTriggerUntilItsSamplesAreWritten) {
  const struct {
    const char* name;
    uint32_t holdoff, timeoutTicks;  // timeout ticks: 2 samples each in dual mode
    bool input, force;
    uint64_t triggeredAfter;
  } rows[] = {
      {"input, no holdoff", 0, 0xFFFFFFFF, true, false, 20000},
      {"input, its second crossing past the holdoff", 30000, 0xFFFFFFFF, true, false, 40000},
      {"time-out within the holdoff", 30000, 6144, false, false, 30000},
      {"time-out past the holdoff", 10000, 6144, false, false, 12288},
      {"force", 30000, 0xFFFFFFFF, false, true, 2000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Control(row.input ? "capture input 100" : "capture input off"), "ok");
    SetWindow(8192, 2048, 1, true);
    ASSERT_EQ(WriteNios(row.holdoff >> 1, kCmdWindowHoldoff), 1);
    SetReg(kRegVersion, row.timeoutTicks);
    Board()->events().Clear();
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    if (row.force) {
      Advance(10 * kMicrosecond);
      SetReg(kRegStatus, kStatusWriteForceTrigger);
    }
    Advance(kMillisecond);
    ASSERT_EQ(State(), 6u);
    const auto texts = Board()->events().Texts("capture");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "segment 1 triggered after " + std::to_string(row.triggeredAfter) + " samples"),
              texts.end());
    const uint32_t address = ReadNios(0, kCmdTriggerAddress);
    EXPECT_EQ((address & 0x1FFFFFF) * 4, row.triggeredAfter % 8192);
  }
}

TEST_F(KarstCapture, FifoDeliversOneRingFromTheStartWordWrappingThenFiller) {
  SetWindow(8192, 2048, 1, true);
  SetReg(kRegVersion, 6144);  // 12288 samples after the arm: the ring wrapped once, trigger at 4096
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(kMillisecond);
  ASSERT_EQ(ReadNios(0, kCmdTriggerAddress), (4096u / 4) | (1u << 25));
  SetupReadout(1, 4096 / 4 - 2, 2);  // channel 1 from 8 samples before the trigger
  const auto samples = ReadFifo(8192 + 2);
  for (int64_t i = 0; i < 8192; ++i) {
    // Past the post-trigger depth the ring's oldest samples follow: 6144 before the trigger.
    const int64_t t = i - 8 < 2048 ? i - 8 : i - 8 - 8192;
    ASSERT_EQ(samples[i], Sample(5, 12, 1, 1, t)) << i;
  }
  EXPECT_EQ(samples[8192], 0u);  // one ring delivered: filler
  SetupReadout(1, 4096 / 4, 0);  // both channels, sample by sample
  EXPECT_EQ(ReadFifo(4), (std::vector<uint16_t>{Sample(5, 12, 1, 1, 0), Sample(5, 12, 2, 1, 0), Sample(5, 12, 1, 1, 1),
                                                 Sample(5, 12, 2, 1, 1)}));
}

TEST_F(KarstCapture, TheFourteenBitBoardDeliversFourteenBitRamps) {
  dir_ = qv::test::Root() / "karst-0x204";
  Start("slot 0 Karst device=0x204 trigger_period=0 seed=9\n");
  PowerUp();
  SetWindow(8192, 4096, 1, true);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  SetReg(kRegStatus, kStatusWriteForceTrigger);
  Advance(kMillisecond);
  const uint32_t word = ReadNios(0, kCmdTriggerAddress) & 0x1FFFFFF;
  SetupReadout(1, word, 1);
  const auto samples = ReadFifo(8);
  for (int64_t t = 0; t < 8; ++t) {
    EXPECT_EQ(samples[t], Sample(9, 14, 2, 1, t));
    EXPECT_EQ(samples[t] & 3, 2u);  // the channel in bits 0-1
  }
  EXPECT_EQ((Sample(9, 14, 2, 1, 1) - Sample(9, 14, 2, 1, 0)) & 0xFFFF, 4u);  // one step of the ramp: 4
}

TEST_F(KarstCapture, TheBaseFirShowsItsLatencyAndTheAveragingImageSumsTheSegments) {
  dir_ = qv::test::Root() / "karst-images";  // slot contents made from these attributes
  Start("slot 0 Karst trigger_period=0 seed=3 fpga=0x129:0x1 image1=0x131:0x2\n");
  PowerUp();
  SetWindow(4096, 1024, 3, true);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (int s = 0; s < 3; ++s) {
    SetReg(kRegStatus, kStatusWriteForceTrigger);
    Advance(10 * kMicrosecond);
  }
  ASSERT_EQ(State(), 6u);
  const uint32_t word = ReadNios(1, kCmdTriggerAddress) & 0x1FFFFFF;
  for (uint32_t control : {0x300u, 0x4300u, 0x4200u}) {  // FIR on (reversed order), on, off
    SCOPED_TRACE(control);
    SetReg(kRegFirControl, control);
    const int64_t latency = control == 0x300 ? 20 : control == 0x4300 ? 15 : 0;
    SetupReadout(2, word, 2);
    const auto samples = ReadFifo(4);
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(samples[i], Sample(3, 12, 1, 2, i + latency));
  }
  // Image 1 (averaging): the latch sets up the sums, from 4 words (16 samples) before the trigger.
  LoadFpga(kImage1);
  PowerUp();
  ASSERT_EQ(Reg(kRegVersion), 0x131u);
  SetWindow(8192, 8192, 3, true);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (int s = 0; s < 3; ++s) {
    SetReg(kRegStatus, kStatusWriteForceTrigger);
    Advance(50 * kMicrosecond);
  }
  ASSERT_EQ(State(), 6u);
  ASSERT_EQ(WriteNios(0, kCmdSegment), 1);
  ASSERT_EQ(WriteNios(0, kCmdNoDepth), 1);
  SetReg(kRegStrobes, kStrobeLatchSelection);
  SetReg(kRegStrobes, 0);
  auto sum = [](unsigned channel, int64_t t) {
    int32_t total = 0;
    for (uint32_t s = 1; s <= 3; ++s) total += static_cast<int16_t>(Sample(3, 12, channel, s, t)) >> 4;
    return static_cast<uint32_t>(total);
  };
  for (int64_t group = 0; group < 2100; ++group) {  // past the model's block of 4096 positions
    std::vector<uint32_t> words(4);
    for (auto& w : words) w = Reg(kRegFifo);
    const int64_t t = 2 * group - 16;
    ASSERT_EQ(words, (std::vector<uint32_t>{sum(1, t), sum(1, t + 1), sum(2, t), sum(2, t + 1)})) << group;
  }
}

TEST_F(KarstCapture, TimeStampsCountTheSampleClockOrTheTimeStampClockFromTheirReset) {
  for (bool ownClock : {false, true}) {
    SCOPED_TRACE(ownClock);
    SetWindow(2000, 1000, 3, true);
    SetReg(kRegVersion, 1000);                           // each segment triggers 10 us after its arm
    SetReg(kRegControl, ownClock ? 1 : 0);               // bit 0: the 133 MHz time-stamp clock
    SetReg(kRegControl, (ownClock ? 1 : 0) | kControlTimeStampRun);  // rising bit 7: counter reset
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(kMillisecond);
    ASSERT_EQ(State(), 6u);
    // Triggers 10, 25 and 40 us after the reset (a segment ends 5 us after its trigger); the
    // counter runs at 100 MHz (200 MS/s / 2 in dual mode) or 133 MHz and reads divided by 16.
    const uint64_t hz = ownClock ? 133'000'000 : 100'000'000;
    for (uint32_t s = 0; s < 3; ++s) {
      EXPECT_EQ(ReadNios(s, kCmdTimeStampLow), (10 + 15 * s) * hz / 1'000'000 / 16) << s;
      EXPECT_EQ(ReadNios(s, kCmdTimeStampHigh), 0u);
    }
  }
}

TEST_F(KarstCapture, CausesLatchReadToClearAndTheEndComesOnceIdle) {
  SetPlx(plx::kIntcsr, plx::kIntPciEnable | plx::kIntLocalEnable);
  SetReg(kRegInterruptMask, kCauseEnd | kCauseTrigger);
  SetWindow(2048, 1024, 2, true);
  SetReg(kRegVersion, 2000);  // 4000 samples: 20 us at 200 MS/s
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  EXPECT_FALSE(Idle());
  EXPECT_FALSE(Board()->interruptAsserted());
  Advance(20 * kMicrosecond);  // the time-out triggers segment 1
  EXPECT_TRUE(Board()->interruptAsserted());
  EXPECT_EQ(Plx(plx::kIntcsr) & plx::kIntLocalActive, plx::kIntLocalActive);
  EXPECT_EQ(State(), 5u);
  EXPECT_EQ(Reg(kRegAcknowledge), kCauseTrigger);      // left latched
  EXPECT_EQ(Reg(kRegInterruptStatus), kCauseTrigger);  // read and cleared
  EXPECT_FALSE(Board()->interruptAsserted());
  SetReg(kRegStatus, kStatusWriteForceTrigger);  // still capturing segment 1: nothing
  Advance(6 * kMicrosecond);                     // 1024 samples: segment 1 done, segment 2 armed
  EXPECT_EQ(State(), 3u);
  SetReg(kRegStatus, kStatusWriteForceTrigger);
  // Step until the end asserts the line: capture status reads idle by then.
  for (int i = 0; i < 100 && !(Reg(kRegAcknowledge) & kCauseEnd); ++i) Advance(kMicrosecond / 10);
  EXPECT_TRUE(Board()->interruptAsserted());
  EXPECT_TRUE(Idle());
  EXPECT_EQ(State(), 6u);
  // Masking the latched causes drops the line; unmasking one raises it again; 0x0C bit 3 clears.
  EXPECT_EQ(Reg(kRegAcknowledge), kCauseSegment | kCauseTrigger | kCauseEnd);
  SetReg(kRegInterruptMask, 0);
  EXPECT_FALSE(Board()->interruptAsserted());
  SetReg(kRegInterruptMask, kCauseEnd);
  EXPECT_TRUE(Board()->interruptAsserted());
  SetReg(kRegStrobes, kStrobeResetInterrupts);
  SetReg(kRegStrobes, 0);
  EXPECT_EQ(Reg(kRegAcknowledge), 0u);
  EXPECT_FALSE(Board()->interruptAsserted());
  // An abort ends an armed capture without a cause.
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  ASSERT_EQ(WriteNios(0, kCmdAbort), 1);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(State(), 0u);
  EXPECT_EQ(Reg(kRegAcknowledge), 0u);
}

// A hundred million segments of no length, each triggered at once by a time-out of none: for the
// host work without end at one instant. A jump of the clock past it still returns, the processor
// answers, and an abort ends the capture. (A jump that waited for all of it would be ended by the
// abort sent from here after ten seconds.)
TEST_F(KarstCapture, SegmentsOfNoLengthWithoutEndHoldUpNeitherTheClockNorTheProcessor) {
  SetWindow(16, 0, 100'000'000, true);
  SetReg(kRegVersion, 0);  // the trigger time-out: none
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  auto jump = std::async(std::launch::async, [&] { Advance(kMicrosecond); });
  const bool returned = jump.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the jump waited for the whole capture";
  EXPECT_FALSE(Idle());
  EXPECT_EQ(WriteNios(0, kCmdAbort), 1);
  jump.wait();
  EXPECT_TRUE(Idle());
  const auto segments = Board()->events().Texts("capture");
  EXPECT_GT(segments.size(), 2u);
  EXPECT_EQ(segments.back(), "abort");
}

TEST_F(KarstCapture, KnobsEndEarlyStayBusyOrReportTheEndOnAbort) {
  SetWindow(2048, 1024, 1, true);
  // The end reported 50 us before the board reads idle.
  ASSERT_EQ(Control("capture end-early 50"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  SetReg(kRegStatus, kStatusWriteForceTrigger);
  Advance(6 * kMicrosecond);
  EXPECT_EQ(Reg(kRegAcknowledge) & kCauseEnd, kCauseEnd);
  EXPECT_FALSE(Idle());
  Advance(50 * kMicrosecond);
  EXPECT_TRUE(Idle());
  // Busy for good.
  ASSERT_EQ(Control("capture end-early off"), "ok");
  ASSERT_EQ(Control("capture busy stuck"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  SetReg(kRegStatus, kStatusWriteForceTrigger);
  Advance(kSecond);
  EXPECT_EQ(State(), 6u);
  EXPECT_FALSE(Idle());
  ASSERT_EQ(Control("capture busy normal"), "ok");
  EXPECT_TRUE(Idle());
  // An abort that reports the end.
  ASSERT_EQ(Control("capture abort-end on"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  ASSERT_EQ(WriteNios(0, kCmdAbort), 1);
  EXPECT_EQ(Reg(kRegAcknowledge), kCauseEnd);
  EXPECT_EQ(Control("capture phase x"), "error usage: capture input <microseconds>|off | trigger | phase <samples> | "
                                        "busy stuck|normal | end-early <microseconds>|off | abort-end on|off | memory <word> <words>");
}

}  // namespace
}  // namespace qv::sim::karst::test
