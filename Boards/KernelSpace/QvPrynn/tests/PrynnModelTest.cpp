// The Prynn model layer on a simulated Prynn board in the test process: the clock and mode words,
// the fixed input, the trigger engines' checks and words, read from the model's command log.
#include "BoardFixture.h"
#include "ExtremeCounts.h"
#include "QvPrynnDevice.h"
#include "QvPrynnFamily.h"

namespace qv::kdrv::test {
namespace {

using prynn::CPrynnDevice;

// Runs the board code against a simulated board and judges it by the processor commands that reach
// the model. Each test starts a board through the fixture, calls one group of its methods, and
// compares the returned status and either the logged words or the state the board keeps. The event
// log is shared by a whole test, so it is cleared before a step whose words are checked on their
// own. The later tests turn from commands to the calibration defaults, the trigger-address offsets
// and extreme segment counts.
constexpr uint32_t kClockWord = 0x810701, kDecimation = 0x811101;

class PrynnModelTest : public BoardTest {
 protected:
  PrynnModelTest() : BoardTest(prynn::kPrynnFamily, "Prynn") {}
  // Clears the log after the start, so that the start's own commands are not counted as a test's.
  // The downcast holds because the fixture is built on kPrynnFamily.
  CPrynnDevice& StartPrynn(const std::string& attributes = "") {
    auto& board = static_cast<CPrynnDevice&>(Start(0, attributes));
    Model()->events().Clear();
    return board;
  }
  // Processor commands (command and value) since the log was cleared.
  std::vector<std::pair<uint32_t, uint32_t>> Sent() {
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    // Both numbers are read as hexadecimal; an entry that does not yield two is dropped, so an
    // empty result means no entry parsed as a command with its value.
    for (const auto& text : ModelLog("nios")) {
      unsigned command = 0, value = 0;
      if (std::sscanf(text.c_str(), "%x %x", &command, &value) == 2) sent.emplace_back(command, value);
    }
    return sent;
  }
};

TEST_F(PrynnModelTest, TheClockTableSendsBothWordsEveryTime) {
  CPrynnDevice& board = StartPrynn();
  // Rate times decimation gives the clock behind the word: 2 MHz x 50 is 100 MHz for 0x8041, while
  // 200 kHz x 250 and 50 kHz x 1000 are both 50 MHz for 0x8061. A refused rate has 0 in both
  // columns, standing for nothing sent.
  const struct {
    int64_t rate;
    bool external, reference;
    QV_STATUS status;
    uint32_t word, decimation;
  } rows[] = {
      {105'000'000, false, false, 1, 0x8042, 1}, {-1, false, false, 1, 0x8042, 1},   {100'000'000, false, true, 1, 0x8441, 1},
      {2'000'000, false, false, 1, 0x8041, 50},  {200'000, false, false, 1, 0x8061, 250}, {50'000, false, false, 1, 0x8061, 1000},
      {80'000'000, true, false, 1, 0x8044, 1},   {20'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0},
      {110'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0}, {-2, false, false, QV_E_SAMPLE_RATE, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    // Without this, a refused row would find the words of the row before it.
    Model()->events().Clear();
    EXPECT_EQ(board.SetSampleRate(row.rate, 0, row.external, row.reference), row.status);
    const auto words = CommandValues(kClockWord), decimations = CommandValues(kDecimation);
    EXPECT_EQ(words.empty() ? 0 : words.back(), row.word);
    EXPECT_EQ(decimations.empty() ? 0 : decimations.back(), row.decimation);
  }
  ASSERT_EQ(board.SetSampleRate(-1, 0, false, false), 1);
  EXPECT_EQ(board.sampleRate(), 105'000'000);
  // The same rate again sends both words again.
  Model()->events().Clear();
  // 105 MHz is already in use from the call with -1, so two entries of each word show that neither
  // call was skipped as unchanged.
  ASSERT_EQ(board.SetSampleRate(105'000'000, 0, false, false), 1);
  ASSERT_EQ(board.SetSampleRate(105'000'000, 0, false, false), 1);
  EXPECT_EQ(CommandValues(kClockWord).size(), 2u);
  EXPECT_EQ(CommandValues(kDecimation).size(), 2u);
  std::string clock = Control("clock");
  EXPECT_EQ(clock.rfind("ok rate=105000000 mode=dual", 0), 0u) << clock;
}

TEST_F(PrynnModelTest, AModeSendsTheRelayWordFirstAndTheFixedInputSendsNothing) {
  CPrynnDevice& board = StartPrynn();
  EXPECT_EQ(board.SetAcquisitionMode(1), 1);
  // The whole log is compared in order, so an extra command or the relay word coming second fails
  // too.
  EXPECT_EQ(Sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x810A01, 0x8030}, {0x811001, 1}}));
  EXPECT_EQ(board.SetAcquisitionMode(4), QV_E_ACQUISITION_MODE);
  Model()->events().Clear();
  // Range, coupling, impedance and offset all differ from the fixed input's values, yet the calls
  // succeed: the request is accepted and the fixed values stay in the channel.
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 2000, 1, 1'000'000, 300), 1);
  EXPECT_EQ(board.SetupChannelFrontEnd(2, 10000, 0x8, 50), 1);
  EXPECT_TRUE(Sent().empty());
  for (uint32_t channel : {1u, 2u}) {
    const auto& c = board.channel(channel);
    EXPECT_EQ(c.range, 1000u);
    EXPECT_EQ(c.coupling, 10u);
    EXPECT_EQ(c.impedance, 50u);
    EXPECT_EQ(board.dcOffset(channel), 0);
  }
  // Only the two channels have a slot.
  EXPECT_EQ(board.SetupChannelFrontEnd(3, 1000, 0, 50), QV_E_CHANNEL_INDEX);
  // The low 16 bits of 0x10001 are 1, so an index cut to 16 bits would pass as channel 1.
  EXPECT_EQ(board.SetupChannelFrontEnd(0x10001, 1000, 0, 50), QV_E_CHANNEL_INDEX);
}

TEST_F(PrynnModelTest, TriggerChecksComeInOrderAndTheWordsFollowTheSourceAndCondition) {
  CPrynnDevice& board = StartPrynn();
  // Each row but the last breaks several rules at once, and the status names the one checked
  // first. Correcting the range in row 3 uncovers the coupling; the last row corrects the level
  // and reaches the condition although range 1 and coupling 9 are still there.
  const struct {
    uint32_t engine;
    int32_t source;
    uint32_t condition;
    int32_t level;
    uint32_t range, coupling;
    QV_STATUS status;
  } checks[] = {
      {3, 7, 5, 200, 1, 9, QV_E_TRIGGER_INDEX},      {1, -1, 5, 200, 1, 9, QV_E_NO_EXT_TRIGGER},
      {1, -1, 5, 200, 2000, 9, QV_E_COUPLING},       {1, 7, 5, 200, 1, 9, QV_E_TRIGGER_SOURCE},
      {1, 1, 5, 200, 1, 9, QV_E_TRIGGER_LEVEL},      {1, 1, 5, 100, 1, 9, QV_E_TRIGGER_CONDITION},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(board.ConfigureTriggerEngine(c.engine, c.source, c.condition, c.level, c.range, c.coupling), c.status) << c.status;
  }
  // The low two bits follow the source: 2 and 3 for channels 1 and 2, 0 and 1 for the external
  // input at ranges 2000 and 10000. The level codes fit 4096 steps over 200: external level 50
  // gives 150 / 200 x 4096 = 3072, and level 100 would give 4096 and is held at 4095. A channel
  // runs the other way, so -100 gives 4095.
  const struct {
    int32_t source;
    uint32_t condition;
    int32_t level;
    uint32_t range, coupling;
    uint32_t word, levelCode;
    bool couplingWord;
  } words[] = {
      {1, 1, 0, 2000, 1, 0x800A, 2048, false},       // a channel: condition 1 sets 0x8
      {-1, 1, 0, 2000, 1, 0x8000, 2048, true},       // the external input: condition 1 clears it
      {-1, 0, 50, 2000, 2, 0x8008, 3072, true},      // level + 100 at gain code 1000
      {-1, 0, 100, 10000, 2, 0x8009, 4095, true},
      {2, 0, -100, 2000, 1, 0x8003, 4095, false},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.word);
    Model()->events().Clear();
    ASSERT_EQ(board.ConfigureTriggerEngine(1, w.source, w.condition, w.level, w.range, w.coupling), 1);
    EXPECT_EQ(CommandValues(0x810308), std::vector<uint32_t>{w.word});
    EXPECT_EQ(CommandValues(0x810D10), std::vector<uint32_t>{w.levelCode});  // DAC 13
    EXPECT_EQ(CommandValues(0x810508).size(), w.couplingWord ? 1u : 0u);
  }
  // Engine 1 on the external input with condition 1, engine 2 off: 0x8007 - 2, engine 2's bit
  // 0x200 (condition 1 of a source that is no channel: clear; source 0 with condition 1: clear).
  ASSERT_EQ(board.ConfigureTriggerEngine(1, -1, 0, 0, 2000, 1), 1);
  ASSERT_EQ(board.ConfigureTriggerEngine(2, 0, 1, 0, 2000, 1), 1);
  Model()->events().Clear();
  ASSERT_EQ(board.WriteTriggerSourceWord(), 1);
  EXPECT_EQ(CommandValues(0x810601), std::vector<uint32_t>{0x8115});
  ASSERT_EQ(board.ConfigureTriggerEngine(2, 2, 1, 0, 2000, 1), 1);
  ASSERT_EQ(board.SetExtTrigEnable(3), 1);
  // Against 0x8115 this adds 0x2 for engine 2 being on, 0x200 for condition 1 on a channel, and
  // 0xC00 with the external enable of 3.
  EXPECT_EQ(CommandValues(0x810601).back(), 0x8F17u);
  EXPECT_TRUE(CommandValues(0x811A01).empty());
}

// The slot's add-on flash holds no calibration block: every table takes the Prynn defaults, and
// the trigger-address offsets take back the board's trigger pipeline at each rate and mode.
TEST_F(PrynnModelTest, AnErasedBlockGivesThePrynnTriggerTables) {
  CPrynnDevice& board = StartPrynn();
  const CAL_BLOCK& block = board.calibration();
  const int16_t channelOffsets[] = {2048, 2200, 2048, 2048, 2200, 2048};
  for (unsigned e = 0; e < 6; ++e) {
    EXPECT_EQ(block.triggerCodes[0][e], channelOffsets[e]) << e;
    // The six entries are two groups of three, and the third of each group differs from its
    // neighbours.
    for (unsigned external : {2u, 3u}) EXPECT_EQ(block.triggerCodes[external][e], e % 3 == 2 ? 2048 : 2070) << e;
    for (unsigned gain : {1u, 4u, 5u}) EXPECT_EQ(block.triggerCodes[gain][e], 1000) << e;
  }
  EXPECT_EQ(std::vector<uint8_t>(std::begin(block.extra), std::end(block.extra)), (std::vector<uint8_t>{5, 3, 0, 0}));

  // At 105 MHz the offsets equal the first two extra bytes, 5 in mode 2 and 3 in mode 1. Lower
  // internal rates shrink them, but an external 20 MHz keeps the full 5.
  const struct {
    int64_t rate;
    bool external;
    uint32_t mode;
    int32_t offset;
  } rows[] = {
      {105'000'000, false, 2, 5}, {105'000'000, false, 1, 3}, {100'000'000, false, 2, 5}, {50'000'000, false, 1, 4},
      {25'000'000, false, 2, 4},  {10'000'000, false, 2, 2},  {500'000, false, 1, 0},     {100'000, false, 2, 1},
      {50'000, false, 2, 0},      {20'000'000, true, 2, 5},   {104'000'000, true, 2, 5},  {104'000'000, true, 1, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << (row.external ? " external" : "") << " mode " << row.mode);
    // Starts from the configuration in use, so only the rate, clock source and mode vary between
    // rows.
    QVACQUISITIONCONFIG c = board.acquisition();
    c.SampleRate = row.rate;
    c.ExtClock = row.external;
    c.Mode = row.mode;
    ASSERT_EQ(board.ApplyAcquisitionConfig(&c), 1);
    EXPECT_EQ(board.GetTrigAddrOffset(), row.offset);
  }
}

TEST_F(PrynnModelTest, CountsAtTheEndsOfTheirTypesAreRefusedOrFitted) {
  CBoardDevice& board = StartPrynn();
  // The board has to be counted as a system before the extreme counts are tried on it.
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ExpectExtremeCountsRefusedOrFittedFromThreeSegments(board);
}

}  // namespace
}  // namespace qv::kdrv::test
