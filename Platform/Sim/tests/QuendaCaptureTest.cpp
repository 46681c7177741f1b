// The Quenda board's capture, read-out, averaging image and master/slave chain at register level,
// written from docs/sim/Quenda.md.
#include "QuendaFixture.h"

namespace qv::sim::quenda::test {
namespace {

struct Ring {
  uint64_t samples, depth, trigger;  // ring and depth in samples, the trigger's ring sample
  // The relative time of a ring sample: post-trigger up to the depth, then the oldest pre-trigger ones.
  int64_t Relative(uint64_t index) const {
    const uint64_t after = (index + samples - trigger) % samples;
    return after < depth ? static_cast<int64_t>(after) : static_cast<int64_t>(after) - static_cast<int64_t>(samples);
  }
};

class QuendaCapture : public QuendaTest {
 protected:
  void Boot(const std::string& description) {
    Start(description);
    PowerUp();
    for (unsigned slot : machine_->bus().OccupiedSlots()) ConnectInputs(slot);
  }
  // The trigger words of a segment: T, p, wrapped, the board that triggered.
  struct Words {
    uint32_t word, sample, board;
    bool wrapped;
  };
  Words Trigger(uint32_t segment, unsigned slot = 0) {
    const uint32_t b = ReadNios(segment - 1, kCmdPosition, slot), c = ReadNios(segment - 1, kCmdTriggerAddress, slot);
    return {(b >> 8) | ((c >> 3) & 0x1F000000), (b >> 4) & 0xF, b & 0xF, ((c >> 25) & 1) != 0};
  }
};

TEST_F(QuendaCapture, TriggerWordsMatchTheRingAndAReadOutDeliversThePatternFromItsWordWrapping) {
  // The trigger sample lies the pipeline after the recorded trigger: at decimation 1, 4 samples in
  // dual and 12 in single mode.
  struct Case {
    const char* name;
    bool dual;
    uint32_t ringWords, depthWords;
    Time delay;
    uint64_t phase;
    unsigned step, input;
    int64_t pipeline;
  } cases[] = {
      {"dual, not wrapped, step 2 is input 1", true, 64, 16, 2 * kMicrosecond / 10, 3, 2, 1, 4},
      {"dual, wrapped, step 1 is input 2", true, 64, 16, 15 * kMicrosecond / 10, 6, 1, 2, 4},
      {"single, wrapped", false, 32, 8, kMicrosecond, 5, 1, 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot("slot 0 Quenda trigger_period=0 seed=5\n");
    SetMode(c.dual);
    SetWindow(c.ringWords, c.depthWords, 2);
    ASSERT_EQ(Control("capture phase " + std::to_string(c.phase)), "ok");
    const unsigned perWord = c.dual ? 8 : 16;
    const uint64_t ringSamples = uint64_t{c.ringWords} * perWord, depth = uint64_t{c.depthWords} * perWord;
    // Segment 2 arms when segment 1's depth has passed (on the 100 ns clock).
    const Time post = static_cast<Time>(depth * kSecond / 1'000'000'000);
    const uint64_t written[2] = {static_cast<uint64_t>(c.delay) * 100 + c.phase,
                                 static_cast<uint64_t>(c.delay + kMicrosecond - post) * 100 + c.phase};
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    for (uint32_t segment = 1; segment <= 2; ++segment) {
      Advance(c.delay);
      ForceTrigger();
      Advance(kMicrosecond);
    }
    EXPECT_TRUE(Idle());
    Words w{};
    for (uint32_t segment = 1; segment <= 2; ++segment) {
      w = Trigger(segment);
      const uint64_t index = written[segment - 1] % ringSamples;
      EXPECT_EQ(w.word, index / perWord) << segment;
      EXPECT_EQ(w.sample, index % perWord) << segment;
      EXPECT_EQ(w.wrapped, written[segment - 1] >= ringSamples) << segment;
      EXPECT_EQ(w.board, 1u);
    }
    const Ring ring{ringSamples, depth, written[1] % ringSamples};
    // From the word before the trigger's: one ring's worth, wrapping, then zeros.
    const uint32_t start = (w.word + c.ringWords - 1) % c.ringWords;
    SetupReadout(2, start, c.step, c.dual);
    const auto bytes = ReadFifo(ring.samples + 8);
    for (uint64_t i = 0; i < ring.samples; ++i) {
      const uint64_t index = (uint64_t{start} * perWord + i) % ring.samples;
      ASSERT_EQ(bytes[i], Sample(5, c.input, 2, ring.Relative(index) - c.pipeline)) << i;
    }
    for (uint64_t i = ring.samples; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST_F(QuendaCapture, TheAveragingImageSumsTheSegmentsInGroupsOfFourWordsPerInput) {
  Boot("slot 0 Quenda trigger_period=0 seed=9 fpga=0x20005:2\n");
  SetMode(true);
  SetWindow(64, 64, 3);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (int segment = 0; segment < 3; ++segment) {
    Advance(kMicrosecond);
    ForceTrigger();
    Advance(kMicrosecond);
  }
  ASSERT_TRUE(Idle());
  ASSERT_EQ(WriteNios(0, kCmdSumReadout), 1);
  SetupReadout(1, 0, 1, true);
  // Two words before the recorded trigger, which lies the dual pipeline (4) before the trigger
  // sample.
  const int64_t lead = 2 * 8 + 4;
  for (uint32_t k = 0; k < 32; ++k) {
    const auto sum = static_cast<int32_t>(Reg(kRegFifo));
    const unsigned input = (k % 8) / 4 + 1;
    const int64_t position = k / 8 * 4 + k % 4;
    int32_t expected = 0;
    for (uint32_t segment = 1; segment <= 3; ++segment) expected += Sample(9, input, segment, position - lead) - 128;
    ASSERT_EQ(sum, expected) << k;
  }
}

// Single mode: the sums' pipeline is 4 samples shorter (12 - 4), and the words are one input's.
TEST_F(QuendaCapture, SingleModeSumsAreOneInputsFromTheirShorterPipeline) {
  Boot("slot 0 Quenda trigger_period=0 seed=4 fpga=0x20005:2\n");
  SetMode(false);
  SetWindow(64, 64, 2);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  for (int segment = 0; segment < 2; ++segment) {
    Advance(kMicrosecond);
    ForceTrigger();
    Advance(2 * kMicrosecond);
  }
  ASSERT_TRUE(Idle());
  SetupReadout(1, 0, 1, false);
  const int64_t lead = 2 * 16 + 8;
  for (int64_t k = 0; k < 64; ++k) {
    const auto sum = static_cast<int32_t>(Reg(kRegFifo));
    const int32_t expected = Sample(4, 1, 1, k - lead) + Sample(4, 1, 2, k - lead) - 256;
    ASSERT_EQ(sum, expected) << k;
  }
}

// The trigger pipeline of docs/sim/Quenda.md, row by row: the sample at the recorded trigger is
// the signal's sample -pipeline.
TEST_F(QuendaCapture, TheTriggerSampleLiesThePipelineAfterTheRecordedTrigger) {
  constexpr uint32_t kInternal = 0x480 | 0x40, kExternal = 0x480 | 0x8;
  struct Case {
    const char* name;
    const char* machine;
    uint32_t decimation, clockWord;
    bool dual, pingPong, chained;
    int64_t pipeline;
  } cases[] = {
      {"dual, decimation 1", "", 1, kInternal, true, false, false, 4},
      {"single, decimation 2", "", 2, kInternal, false, false, false, 12},
      {"dual, decimation 4", "", 4, kInternal, true, false, false, 5},
      {"single, decimation 8", "", 8, kInternal, false, false, false, 13},
      {"dual, decimation 10", "", 10, kInternal, true, false, false, 6},
      {"single, decimation 50", "", 50, kInternal, false, false, false, 13},
      {"interleaved", "", 1, kInternal, false, true, false, 12},
      {"chained dual, decimation 1", "", 1, kInternal, true, false, true, -4},
      {"chained single, decimation 2", "", 2, kInternal, false, false, true, 8},
      {"chained dual, decimation 4", "", 4, kInternal, true, false, true, 2},
      {"chained single, decimation 8", "", 8, kInternal, false, false, true, 12},
      {"chained dual, decimation 20", "", 20, kInternal, true, false, true, 5},
      {"chained interleaved", "", 1, kInternal, false, true, true, -4},
      {"external clock, dual", "", 1, kExternal, true, false, false, 4},
      {"external clock, single", "", 1, kExternal, false, false, true, 28},
      {"external clock, interleaved", "", 1, kExternal, false, true, false, 12},
      {"external clock, the one-input model", " model=1", 1, kExternal, false, false, false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Boot(std::string("slot 0 Quenda trigger_period=0 seed=3") + c.machine + "\nslot 1 Quenda\ncable 0 1\n");
    ASSERT_EQ(WriteNios(c.pingPong ? 0 : 8, kCmdPingPong), 1);
    ASSERT_EQ(WriteNios(c.dual || c.pingPong ? 0 : 1, kCmdActiveInput), 1);
    ASSERT_EQ(WriteNios(c.decimation < 2 ? 0 : c.decimation, kCmdDecimationLow), 1);
    ASSERT_EQ(WriteNios(c.clockWord, kCmdClockWord), 1);
    ASSERT_EQ(WriteNios(c.chained ? 3u << 11 : 0, kCmdMsWord), 1);  // the master's role field
    SetWindow(64, 32, 1);
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(100 * kMicrosecond);
    ForceTrigger();
    Advance(10 * kMillisecond);
    ASSERT_TRUE(Idle());
    const Words w = Trigger(1);
    SetupReadout(1, w.word, 1, c.dual);
    const auto bytes = ReadFifo(32);
    // Step 1 in dual mode and interleaved: channel 1's input (2); single mode: the active input.
    const unsigned input = std::string(c.machine).empty() && (c.dual || c.pingPong) ? 2 : 1;
    for (int64_t i = 0; i < 32; ++i) {
      ASSERT_EQ(bytes[i], Sample(3, input, 1, i - w.sample - c.pipeline)) << i;
    }
  }
}

TEST_F(QuendaCapture, TheMastersTriggerTriggersTheArmedSlavesAtTheSameRingSampleEachShiftedByItsSkew) {
  Boot("slot 0 Quenda seed=7 trigger_period=0\nslot 1 Quenda seed=7 skew=3\nslot 2 Quenda seed=7 skew=-2\n"
       "cable 0 1 2\n");
  const int skews[] = {0, 3, -2};
  for (unsigned slot : {2u, 1u, 0u}) {
    SetMode(true, slot);
    SetWindow(64, 32, 1, slot);
    ASSERT_EQ(WriteNios(((slot == 0 ? 0x3u : 0u) | 3u << 9) << 2, kCmdMsWord, slot), 1);  // role field non-zero
  }
  Drain();
  for (unsigned slot : {2u, 1u}) ASSERT_EQ(WriteNios(0, kCmdArm, slot), 1);
  Advance(kMicrosecond);
  ASSERT_EQ(WriteNios(0, kCmdArm, 0), 1);
  Drain();
  ForceTrigger(1);  // a slave's forced trigger is not the chain's
  Drain();
  EXPECT_EQ(State(1), 3u);
  Advance(3 * kMicrosecond / 10);
  ForceTrigger(0);
  Drain();
  Advance(kMicrosecond);
  const Words master = Trigger(1, 0);
  for (unsigned slot = 0; slot < 3; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(Idle(slot));
    const Words w = Trigger(1, slot);
    EXPECT_EQ(w.word, master.word);
    EXPECT_EQ(w.sample, master.sample);
    EXPECT_EQ(w.board, 1u);  // the master's trigger
    SetupReadout(1, w.word, 2, true, slot);
    const auto bytes = ReadFifo(16, slot);
    // The chain's pipeline at decimation 1 in dual mode: the trigger sample 4 before the recorded one.
    for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(bytes[i], Sample(7, 1, 1, i - w.sample + 4 - skews[slot])) << i;
  }
  // A board that disagrees on the trigger's sample (the knob).
  ASSERT_EQ(Control("capture phase 1", 2), "ok");
  for (unsigned slot : {2u, 1u, 0u}) ASSERT_EQ(WriteNios(0, kCmdArm, slot), 1);
  Drain();
  Advance(kMicrosecond);
  ForceTrigger(0);
  Drain();
  Advance(kMicrosecond);
  EXPECT_EQ(Trigger(1, 1).sample, Trigger(1, 0).sample);
  EXPECT_NE(Trigger(1, 2).sample, Trigger(1, 0).sample);
}

// The index of the first rising edge through 128 (x0 < 128 <= x1), the driver's edge finder.
int RisingEdge(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] < 128 && bytes[i + 1] >= 128) return static_cast<int>(i + 1);
  }
  return -1;
}

TEST_F(QuendaCapture, TheSkewSourceShowsEachBoardsSkewAndTheEdgeSourceTheExternalTriggersDelay) {
  Boot("slot 0 Quenda trigger_period=0\nslot 1 Quenda skew=3\nslot 2 Quenda skew=-2\ncable 0 1 2\n");
  int edges[3];
  for (unsigned slot : {2u, 1u, 0u}) {
    SetMode(true, slot);
    SetWindow(64, 32, 1, slot);
    ASSERT_EQ(WriteNios(((slot == 0 ? 0x3u : 0u) | 3u << 9) << 2, kCmdMsWord, slot), 1);
    ASSERT_EQ(WriteNios(kChannelInput[1] | 4 | kChannelAcOrCalPath, kCmdChannelWord, slot), 1);  // channel 1's input
    ASSERT_EQ(WriteNios(kCalSourceSkew, kCmdCalSource, slot), 1);
  }
  for (unsigned slot : {2u, 1u, 0u}) ASSERT_EQ(WriteNios(0, kCmdArm, slot), 1);
  Drain();
  Advance(kMicrosecond);
  ForceTrigger(0);
  Drain();
  Advance(kMicrosecond);
  for (unsigned slot = 0; slot < 3; ++slot) {
    const Words w = Trigger(1, slot);
    SetupReadout(1, w.word, 1, true, slot);
    auto bytes = ReadFifo(128 + w.sample, slot);
    bytes.erase(bytes.begin(), bytes.begin() + w.sample);  // from the trigger sample
    edges[slot] = RisingEdge(bytes);
    ASSERT_GE(edges[slot], 0) << slot;
  }
  EXPECT_EQ(edges[1] - edges[0], 3);
  EXPECT_EQ(edges[2] - edges[0], -2 + 64 * (edges[0] < 2));  // the next period when the edge falls before 0

  // The edge source: at the channel trigger's instant; the external trigger sees it its delay later.
  Boot("slot 0 Quenda trigger_period=10 ext_delay=5\n");
  SetMode(true);
  SetWindow(64, 32, 1);
  ASSERT_EQ(WriteNios(kChannelInput[1] | 4 | kChannelAcOrCalPath, kCmdChannelWord), 1);
  ASSERT_EQ(WriteNios(kCalSourceExtTrigger, kCmdCalSource), 1);
  auto edgeAfter = [&](uint32_t engines, uint32_t external) {
    EXPECT_EQ(WriteNios(engines, kCmdEngineSources), 1);
    EXPECT_EQ(WriteNios(external, kCmdExtTriggerEnable), 1);
    EXPECT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(100 * kMicrosecond);  // the trigger comes after 10 us
    EXPECT_TRUE(Idle());
    const Words w = Trigger(1);
    const uint32_t start = (w.word + 64 - 4) % 64;  // 32 samples before the trigger's word
    SetupReadout(1, start, 1, true);
    return RisingEdge(ReadFifo(256)) - 32 - static_cast<int>(w.sample) - 4;  // less the dual pipeline
  };
  EXPECT_EQ(edgeAfter(0x1 | 0x10, 0), 0);  // engine 1 on channel 1's input
  EXPECT_EQ(edgeAfter(0, 0x8 | 0x4), -5);  // the external trigger, rising
  // The external trigger alone misses the edge once: that arm waits for its force; the next one
  // triggers as before.
  ASSERT_EQ(Control("ext-edge miss 1"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(100 * kMicrosecond);
  EXPECT_FALSE(Idle());
  ForceTrigger();
  Advance(100 * kMicrosecond);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(edgeAfter(0, 0x8 | 0x4), -5);
}

TEST_F(QuendaCapture, CausesLatchTheEndComesWhenTheCaptureIsIdleAndTheKnobRaisesTheOthers) {
  Boot("slot 0 Quenda trigger_period=0\n");
  SetMode(true);
  SetWindow(64, 16, 2);
  SetReg(kRegInterruptMask, kCauseEnd | kCauseTrigger);
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  ForceTrigger();
  EXPECT_EQ(Reg(kRegAcknowledge), uint32_t{kCauseTrigger});
  Advance(kMicrosecond);
  ForceTrigger();
  Advance(kMicrosecond);
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Reg(kRegInterruptStatus), uint32_t{kCauseTrigger | kCauseSegment | kCauseEnd});
  EXPECT_EQ(Reg(kRegInterruptStatus), 0u);  // read to clear
  EXPECT_EQ(Control("raise 0x400000"), "ok");
  EXPECT_EQ(Reg(kRegAcknowledge), uint32_t{kCauseFftEnd});
}

}  // namespace
}  // namespace qv::sim::quenda::test
