// The Prynn edition of the Karst board at register level, written from docs/sim/Prynn.md: its
// identity and versions, the clock words and trigger pipeline, the fixed input, and the log of
// calibration traffic the board has no use for.
#include <string>

#include "KarstFixture.h"

namespace qv::sim::karst::test {
namespace {

class PrynnTest : public KarstTest {
 protected:
  PrynnTest() : KarstTest("prynn") {}
  void SetUp() override {
    Start("slot 0 Prynn dma_rate=0 trigger_period=0 seed=6 extclock=60000000\n"
          "slot 1 Prynn device=0x208 eeprom=erased trigcpld=0x201\n");
    PowerUp();
  }
  bool Logged(const std::string& text, unsigned slot = 0) { return Control("log board", slot).find(text) != std::string::npos; }
};

TEST_F(PrynnTest, IdentityVersionsAndTheErasedEeprom) {
  EXPECT_EQ(Board(0)->ConfigRead(0, 4), 0x02025156u);
  EXPECT_EQ(Board(1)->ConfigRead(0, 4), 0x02085156u);
  EXPECT_EQ(ReadNios(0, kCmdTrigCpldHigh, 0), 0x105u);
  EXPECT_EQ(ReadNios(0, kCmdTrigCpldHigh, 1), 0x201u);
  // The add-on FPGA took its target-2 image; no digital trigger in the add-on table.
  EXPECT_EQ(ReadNios(0, kCmdAddonVersionHigh), 0x300u);
  EXPECT_EQ(AddonFlashWord(kAddonTable), 0u);
  EXPECT_EQ(VpdRead(256, 0), 0x2000000u);
  EXPECT_EQ(VpdRead(256, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Control("clock"), "ok rate=105000000 mode=dual pingpong=off interleaved=off external=off latency=5");
}

TEST_F(PrynnTest, ClockWordsAndTheTriggerPipeline) {
  struct Case {
    uint32_t word, mode, decimation;
    const char* clock;
  };
  const Case cases[] = {
      {0x8042, 1, 1, "rate=105000000 mode=single pingpong=off interleaved=off external=off latency=3"},
      {0x8041, 0, 1, "rate=100000000 mode=dual pingpong=off interleaved=off external=off latency=5"},
      {0x8061, 1, 1, "rate=50000000 mode=single pingpong=off interleaved=off external=off latency=4"},
      {0x8061, 0, 2, "rate=25000000 mode=dual pingpong=off interleaved=off external=off latency=4"},
      {0x8441, 0, 10, "rate=10000000 mode=dual pingpong=off interleaved=off external=off latency=2"},
      {0x8061, 0, 250, "rate=200000 mode=dual pingpong=off interleaved=off external=off latency=1"},
      {0x8061, 0, 1000, "rate=50000 mode=dual pingpong=off interleaved=off external=off latency=0"},
      {0x8044, 0, 1, "rate=60000000 mode=dual pingpong=off interleaved=off external=on latency=5"},
      {0x8044, 1, 1, "rate=60000000 mode=single pingpong=off interleaved=off external=on latency=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    ASSERT_EQ(WriteNios(c.word, kCmdClockWord), 1);
    ASSERT_EQ(WriteNios(c.mode, kCmdChannelMode), 1);
    ASSERT_EQ(WriteNios(c.decimation, kCmdDecimation), 1);
    EXPECT_EQ(Control("clock"), std::string("ok ") + c.clock);
  }
  // 105 MS/s dual: the driver's default offset 5 finds the trigger sample.
  ASSERT_EQ(WriteNios(0x8042, kCmdClockWord), 1);
  ASSERT_EQ(WriteNios(0, kCmdChannelMode), 1);
  ASSERT_EQ(WriteNios(1, kCmdDecimation), 1);
  const DriverWindow v{true, 8256, 4160, 1, 5};
  SetWindow(v.segmentSamples, v.depthSamples, 1, true);
  SetReg(kRegVersion, 6000);
  ASSERT_EQ(Control("capture phase 3"), "ok");
  ASSERT_EQ(WriteNios(0, kCmdArm), 1);
  Advance(10 * kMillisecond);
  const auto start = DriverTransferStart(v, 0, ReadNios(0, kCmdPosition), ReadNios(0, kCmdTriggerAddress));
  SetupReadout(1, static_cast<uint32_t>(start.word), 1);
  const auto samples = ReadFifo(8);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(samples[i], Sample(6, 14, 2, 1, i - start.lead)) << i;

  ASSERT_EQ(WriteNios(0x80C1, kCmdClockWord), 1);
  EXPECT_TRUE(Logged("clock word 0x80C1 selects no oscillator"));
}

// Front-end words are not kept and are logged; calibration commands are logged; the relay word,
// the trigger words and the trigger DACs pass without a word in the log.
TEST_F(PrynnTest, TheFixedInputIgnoresFrontEndWordsAndCalibrationTrafficIsLogged) {
  ASSERT_EQ(WriteNios(0x8000 | 0x78 | 0x1, 0x810108), 1);
  EXPECT_EQ(ReadNios(0, 0x800108), 0u);
  EXPECT_TRUE(Logged("front-end word 0x8079 for channel 1 ignored: the input is fixed"));
  ASSERT_EQ(Control("log board clear").rfind("ok", 0), 0u);
  ASSERT_EQ(WriteNios(0x8030, 0x810A01), 1);
  EXPECT_EQ(ReadNios(0, 0x800A01), 0x8030u);
  ASSERT_EQ(WriteNios(0x8002, 0x810308), 1);
  for (unsigned dac = 11; dac <= 14; ++dac) ASSERT_EQ(WriteNios(2048, 0x810010 | dac << 8), 1);
  EXPECT_EQ(Control("log board"), "ok");
  const struct {
    uint32_t command, value;
    const char* logged;
  } calibration[] = {{0x810F10, 2048, "calibration command 0x810F10 0x800"},
                     {0x810510, 1900, "calibration command 0x810510 0x76C"},
                     {0x810004, 0x40, "calibration command 0x810004 0x40"},
                     {0x810B08, 0x8009, "calibration command 0x810B08 0x8009"}};
  for (const auto& c : calibration) {
    SCOPED_TRACE(c.logged);
    ASSERT_EQ(WriteNios(c.value, c.command), 1);
    EXPECT_TRUE(Logged(c.logged));
  }
  ReadNios(0x40011, kCmdCalAdc);
  EXPECT_TRUE(Logged("calibration ADC read on a board without calibration"));
}

}  // namespace
}  // namespace qv::sim::karst::test
