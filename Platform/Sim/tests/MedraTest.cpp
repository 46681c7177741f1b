// The Medra edition of the Karst board at register level, written from docs/sim/Medra.md: its
// identity and add-on, the clock words with their ping-pong rule, the trigger pipeline the
// driver's default trigger-address offsets expect, and the trigger words it keeps.
#include <fstream>
#include <string>

#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

class MedraTest : public KarstTest {
 protected:
  MedraTest() : KarstTest("medra") {}
  void SetUp() override {
    // Slot 0 with the digital trigger, slot 1 without it.
    Start("slot 0 Medra dma_rate=0 trigger_period=0 seed=3 extclock=150000000\n"
          "slot 1 Medra device=0x200 digital_trigger=off dma_rate=0 trigger_period=0 seed=3 extclock=80000000\n");
    PowerUp();
  }
  void SetClock(uint32_t word, uint32_t mode, uint32_t decimation, unsigned slot) {
    ASSERT_EQ(WriteNios(word, kCmdClockWord, slot), 1);
    ASSERT_EQ(WriteNios(mode, kCmdChannelMode, slot), 1);
    ASSERT_EQ(WriteNios(decimation, kCmdDecimation, slot), 1);
  }
};

TEST_F(MedraTest, IdentityAddonTargetOneAndTheDigitalTriggerOption) {
  EXPECT_EQ(Board(0)->ConfigRead(0, 4), 0x02015156u);
  EXPECT_EQ(Board(1)->ConfigRead(0, 4), 0x02005156u);
  EXPECT_EQ(Board(0)->ConfigRead(0x2C, 4), 0x02015156u);  // subsystem: the vendor and the device id
  for (unsigned slot : {0u, 1u}) {
    // The add-on FPGA took its target-1 image: the processor reports its version word.
    EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh, slot), 0x300u);
    EXPECT_EQ(AddonFlashWord(kAddonTable, slot), slot == 0 ? 1u : 0u);
  }
  // Another board's device id is refused with the ids the edition knows.
  std::ofstream(dir_ / Machine::kDescriptionFile) << "slot 0 Medra device=0x203\n";
  machine_.reset();
  Machine machine(dir_, Clock::Mode::Manual);
  const auto errors = machine.Load();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().find("device must be 0x201 or 0x200"), std::string::npos) << errors.front();
}

// Every clock word of the driver's table, with the channel mode and decimation, as the board's
// clock reads back: the rate, the ping-pong rule and the trigger pipeline of each rate.
TEST_F(MedraTest, ClockWordsPickTheOscillatorPingPongAndThePipelineDelay) {
  struct Case {
    unsigned slot;
    uint32_t word, mode, decimation;
    const char* clock;
  };
  const Case cases[] = {
      // Slot 1: the analog trigger path.
      {1, 0x88C1, 0, 1, "rate=200000000 mode=dual pingpong=on interleaved=off external=off latency=16"},
      {1, 0x88C2, 1, 1, "rate=160000000 mode=single pingpong=on interleaved=off external=off latency=14"},
      {1, 0x8841, 0, 1, "rate=100000000 mode=dual pingpong=off interleaved=off external=off latency=9"},
      {1, 0x8842, 1, 1, "rate=80000000 mode=single pingpong=off interleaved=off external=off latency=7"},
      {1, 0x8861, 0, 1, "rate=50000000 mode=dual pingpong=off interleaved=off external=off latency=10"},
      {1, 0x8862, 1, 1, "rate=40000000 mode=single pingpong=off interleaved=off external=off latency=8"},
      {1, 0x8861, 0, 2, "rate=25000000 mode=dual pingpong=off interleaved=off external=off latency=6"},
      {1, 0x8862, 0, 4, "rate=10000000 mode=dual pingpong=off interleaved=off external=off latency=4"},
      {1, 0x8862, 1, 8, "rate=5000000 mode=single pingpong=off interleaved=off external=off latency=0"},
      {1, 0x8C62, 0, 40, "rate=1000000 mode=dual pingpong=off interleaved=off external=off latency=2"},
      {1, 0x8861, 0, 1000, "rate=50000 mode=dual pingpong=off interleaved=off external=off latency=1"},
      {1, 0x8862, 0, 2000, "rate=20000 mode=dual pingpong=off interleaved=off external=off latency=0"},
      {1, 0xD8C1, 0, 1, "rate=200000000 mode=dual pingpong=on interleaved=off external=off latency=16"},  // routing
      {1, 0x8844, 0, 1, "rate=80000000 mode=dual pingpong=off interleaved=off external=on latency=10"},
      {1, 0x8844, 1, 1, "rate=80000000 mode=single pingpong=off interleaved=off external=on latency=8"},
      // Slot 0: the digital trigger, except with the external clock.
      {0, 0x8841, 0, 1, "rate=100000000 mode=dual pingpong=off interleaved=off external=off latency=3"},
      {0, 0x8C61, 1, 1000, "rate=50000 mode=single pingpong=off interleaved=off external=off latency=3"},
      {0, 0x88E4, 0, 1, "rate=150000000 mode=dual pingpong=on interleaved=off external=on latency=15"},
      {0, 0x88C4, 1, 1, "rate=150000000 mode=single pingpong=on interleaved=off external=on latency=13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    SetClock(c.word, c.mode, c.decimation, c.slot);
    EXPECT_EQ(Control("clock", c.slot), std::string("ok ") + c.clock);
  }
  ASSERT_EQ(WriteNios(0x88FF, kCmdClockWord), 1);
  EXPECT_NE(Control("log board").find("clock word 0x88FF selects no oscillator"), std::string::npos);
}

// The trigger lies where the driver's read-out arithmetic puts it with its default offsets, at
// every position in the memory word: sample 0 of a transfer is the trigger sample.
TEST_F(MedraTest, TheDefaultTriggerAddressOffsetsFindTheTriggerSample) {
  struct Case {
    const char* name;
    unsigned slot;
    uint32_t word, mode, decimation;
    bool dual;
    int64_t offset;
  };
  const Case cases[] = {{"200 MS/s dual, analog", 1, 0x88C1, 0, 1, true, 16},
                        {"160 MS/s single, analog", 1, 0x88C2, 1, 1, false, 14},
                        {"10 MS/s dual, analog", 1, 0x8862, 0, 4, true, 4},
                        {"200 MS/s dual, digital", 0, 0x88C1, 0, 1, true, 3},
                        {"external 150 MS/s single", 0, 0x88E4, 1, 1, false, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetClock(c.word, c.mode, c.decimation, c.slot);
    const DriverWindow v{c.dual, c.dual ? 8256 : 8288, c.dual ? 4160 : 4192, c.decimation, c.offset};
    SetWindow(v.segmentSamples, v.depthSamples, 1, c.dual, c.slot);
    SetReg(kRegVersion, 6000, c.slot);
    const unsigned perWord = c.dual ? 4 : 8;
    for (unsigned phase = 0; phase < perWord; ++phase) {
      SCOPED_TRACE(phase);
      ASSERT_EQ(Control("capture phase " + std::to_string(phase), c.slot), "ok");
      ASSERT_EQ(WriteNios(0, kCmdArm, c.slot), 1);
      Advance(100 * kMillisecond);
      ASSERT_EQ(State(c.slot), 6u);
      const uint32_t address = ReadNios(0, kCmdTriggerAddress, c.slot), position = ReadNios(0, kCmdPosition, c.slot);
      for (int64_t a : {-1000, 0, 7}) {
        const auto start = DriverTransferStart(v, a, position, address);
        SetupReadout(1, static_cast<uint32_t>(start.word), c.dual ? 2 : 0, c.slot);
        const auto samples = ReadFifo(16, c.slot);
        for (int64_t i = 0; i < 16; ++i) ASSERT_EQ(samples[i], Sample(3, 14, 1, 1, a - start.lead + i)) << a << " " << i;
      }
    }
  }
}

// The analog engines' words, the coupling and source words, and the digital trigger's level,
// sensitivity and control words are kept as the board's registers and read back.
TEST_F(MedraTest, TriggerWordsAndDigitalTriggerCommandsAreKept) {
  const uint32_t commands[] = {0x810308, 0x810408, 0x810508, 0x810601, 0x811601, 0x811701, 0x811801, 0x811901, 0x811A01};
  uint32_t value = 0x8000;
  for (uint32_t command : commands) {
    SCOPED_TRACE(command);
    ASSERT_EQ(WriteNios(++value, command), 1);
    EXPECT_EQ(ReadNios(0, command & ~0x10000u), value);
  }
}

}  // namespace
}  // namespace qv::sim::karst::test
