// The Medra model class on a simulated first-family board in the test process: the clock table,
// the trigger paths, the defaults at start and the calibration block's defaults and save, read
// from the model's command log.
#include <algorithm>
#include <cstring>

#include "BoardFixture.h"
#include "ExtremeCounts.h"
#include "QvFlashMap.h"
#include "QvMedraDevice.h"
#include "QvMedraFamily.h"

namespace qv::kdrv::test {
namespace {

using karst::KARST_TRIGGER;
using medra::CMedraDevice;

constexpr uint32_t kClockWord = 0x810701, kDecimation = 0x811101;

class MedraModelTest : public BoardTest {
 protected:
  MedraModelTest() : BoardTest(medra::kMedraFamily, "Medra") {}
  // A board in a slot: the slots' flashes outlive a test (the add-on's option words are the
  // ones the slot's flash was made with), so a slot is always started with the same attributes.
  CMedraDevice& StartMedra(unsigned slot, const std::string& attributes = "") {
    auto& board = static_cast<CMedraDevice&>(Start(slot, attributes));
    board.ReadParameters();
    Model(slot)->events().Clear();
    slot_ = slot;
    return board;
  }
  uint32_t Last(uint32_t command) {
    const auto values = CommandValues(command, slot_);
    return values.empty() ? 0 : values.back();
  }
  unsigned slot_ = 0;
};

TEST_F(MedraModelTest, TheClockTableRateIndexesAndInterleavedClasses) {
  CMedraDevice& board = StartMedra(0);
  // Bring-up's default rate: 100 MS/s.
  EXPECT_EQ(board.clock().rate, 100'000'000);
  const struct Row {
    int64_t rate;
    bool external, reference;
    QV_STATUS status;
    uint32_t word, decimation;  // 0: not sent
    uint32_t index, rateClass;
  } rows[] = {
      {50'000, false, false, 1, 0x8861, 1000, 15, 7},     {100'000, false, false, 1, 0x8861, 500, 14, 7},
      {200'000, false, false, 1, 0x8862, 200, 13, 7},     {500'000, false, false, 1, 0x8861, 100, 12, 7},
      {1'000'000, false, false, 1, 0x8862, 40, 11, 7},    {2'000'000, false, false, 1, 0x8862, 20, 10, 7},
      {5'000'000, false, false, 1, 0x8862, 8, 9, 7},      {10'000'000, false, false, 1, 0x8862, 4, 8, 7},
      {20'000'000, false, false, 1, 0x8862, 2, 7, 7},     {25'000'000, false, false, 1, 0x8861, 2, 6, 6},
      {40'000'000, false, false, 1, 0x8862, 1, 5, 7},     {50'000'000, false, false, 1, 0x8861, 1, 4, 6},
      {80'000'000, false, false, 1, 0x8842, 1, 3, 5},     {100'000'000, false, false, 1, 0x8841, 1, 2, 4},
      {160'000'000, false, false, 1, 0x88C2, 1, 1, 3},    {200'000'000, false, false, 1, 0x88C1, 1, 0, 2},
      {200'000'000, false, false, 1, 0, 0, 0, 2},  // unchanged: nothing sent
      {200'000'000, false, true, 1, 0x8CC1, 1, 0, 2},     {-1, false, false, 1, 0x8841, 1, 2, 4},
      {400'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0, 2, 4},
      {3'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0, 2, 4},
      {-5, false, false, QV_E_SAMPLE_RATE, 0, 0, 2, 4},
      {100'000'000, true, false, 1, 0x8844, 1, 2, 0},     {101'000'000, true, false, 1, 0x88E4, 1, 0, 1},
  };
  for (const Row& row : rows) {
    Model(slot_)->events().Clear();
    EXPECT_EQ(board.SetSampleRate(row.rate, 0, row.external, row.reference), row.status) << row.rate;
    EXPECT_EQ(Last(kClockWord), row.word) << row.rate;
    EXPECT_EQ(Last(kDecimation), row.decimation) << row.rate;
    EXPECT_EQ(board.GetSampleRateIndex(board.clock().rate), row.index) << row.rate;
    EXPECT_EQ(board.GetSampleRateClass(), row.rateClass) << row.rate;
    EXPECT_EQ(board.IsPingPongActive(), row.rateClass >= 1 && row.rateClass <= 3) << row.rate;
  }
  SetParameter("TeeterClock", 1);
  ASSERT_EQ(board.ReloadRegistryParameters(), 1);
  ASSERT_EQ(board.SetSampleRate(101'000'000, 0, true, false), 1);
  EXPECT_EQ(Last(kClockWord), 0x88C4u);
  ASSERT_EQ(board.SetSampleRate(-1, 0, false, false), 1);
  EXPECT_EQ(board.clock().rate, 100'000'000);
}

TEST_F(MedraModelTest, ModesAtEveryRateAndTheDirectInputRefusedWhileInterleaved) {
  CMedraDevice& board = StartMedra(1);
  ASSERT_EQ(board.SetSampleRate(200'000'000, 0, false, false), 1);
  EXPECT_EQ(board.SetAcquisitionMode(2), 1);
  EXPECT_EQ(Last(0x811001), 0u);
  EXPECT_EQ(board.SetAcquisitionMode(1), 1);
  EXPECT_EQ(Last(0x811001), 1u);
  EXPECT_EQ(board.SetAcquisitionMode(4), QV_E_ACQUISITION_MODE);
  ASSERT_EQ(board.SetSampleRate(160'000'000, 0, false, false), 1);
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 1000, 0x8, 50), QV_E_GAIN);
  ASSERT_EQ(board.SetSampleRate(100'000'000, 0, false, false), 1);
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 1000, 0x8, 50), 1);
  EXPECT_EQ(board.GetInputRangeIndex(1), 0u);
}

TEST_F(MedraModelTest, TriggerPathsByTheDigitalTriggerFlags) {
  // The add-on image's digital trigger (option bit 0); UseAnalogTrigger keeps it available but
  // unused.
  const struct Row {
    const char* attributes;
    bool useAnalog;
    KARST_TRIGGER engine1, engine2;
    uint32_t coupling1;  // channel 1's coupling flags
    QV_STATUS status;
    uint32_t engineWord, sourceWord;  // engine 1's and the source word; 0: not sent
    bool levelSent, controlSent;
  } rows[] = {
      // Digital path: channel sources set level and sensitivity only.
      {"", false, {1, 0, 50}, {0, 1, 0}, 0, 1, 0, 0x8004, true, true},
      {"", false, {-1, 0, 0}, {2, 1, 0}, 0, 1, 0x8008, 0x8145, false, true},
      {"", false, {1, 1, 0}, {-1, 0, 0}, 0, 1, 0, 0x824E, true, true},
      // Available but not in use: the analog path, and still the control word.
      {"", true, {1, 0, 0}, {0, 1, 0}, 0, 1, 0x800A, 0x8135, false, true},
      // No digital trigger: the analog path; a direct input inverts the condition.
      {"digital_trigger=off", false, {1, 0, 0}, {0, 1, 0}, 0, 1, 0x800A, 0x8135, false, false},
      {"digital_trigger=off", false, {1, 0, 0}, {0, 1, 0}, 0x8, 1, 0x8002, 0x8035, false, false},
      {"digital_trigger=off", false, {2, 1, 0}, {0, 1, 0}, 0, 1, 0x8003, 0x8035, false, false},
      {"digital_trigger=off", false, {0, 1, 0}, {0, 1, 0}, 0, 1, 0x8000, 0x8034, false, false},
      {"digital_trigger=off", false, {1, 2, 0}, {0, 1, 0}, 0, QV_E_TRIGGER_CONDITION, 0, 0, false, false},
  };
  unsigned slot = 2;
  for (const Row& row : rows) {
    SetParameter("UseAnalogTrigger", row.useAnalog ? 1 : 0);
    CMedraDevice& board = StartMedra(slot, row.attributes);
    ASSERT_EQ(board.SetSampleRate(100'000'000, 0, false, false), 1);
    ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, row.coupling1, 50), 1);
    Model(slot)->events().Clear();
    const KARST_TRIGGER& e1 = row.engine1;
    EXPECT_EQ(board.ConfigureTriggerEngine(1, e1.source, e1.condition, e1.level, 2000, 1), row.status) << slot;
    if (row.status == 1) {
      const KARST_TRIGGER& e2 = row.engine2;
      EXPECT_EQ(board.ConfigureTriggerEngine(2, e2.source, e2.condition, e2.level, 2000, 1), 1) << slot;
      EXPECT_EQ(board.WriteTriggerSourceWord(), 1) << slot;
    }
    const auto engineWords = CommandValues(0x810308, slot), sources = CommandValues(0x810601, slot);
    EXPECT_EQ(engineWords.empty() ? 0 : engineWords.back(), row.engineWord) << slot;
    EXPECT_EQ(sources.empty() ? 0 : sources.back(), row.sourceWord) << slot;
    EXPECT_EQ(!CommandValues(0x811601, slot).empty(), row.levelSent) << slot;
    EXPECT_EQ(!CommandValues(0x811A01, slot).empty(), row.controlSent) << slot;
    Remove(slot++);
  }
}

TEST_F(MedraModelTest, AnErasedBlockGivesTheMedraDefaults) {
  unsigned slot = 11;
  for (const char* options : {"digital_trigger=off", ""}) {
    CMedraDevice& board = StartMedra(slot, options);
    const bool digital = *options == '\0';
    const CAL_BLOCK& block = board.calibration();
    for (unsigned channel = 1; channel <= 2; ++channel) {
      for (const auto& entry : block.frontEnd[channel]) {
        for (int16_t code : entry) EXPECT_EQ(code, 4095);
      }
    }
    for (unsigned b = 0; b < sizeof block.timing; ++b) {
      EXPECT_EQ((&block.timing[0][0])[b], b >= 8 && b < 32 ? 0xFF : 5) << b;
    }
    const int16_t channelOffsets[] = {1815, 1810, 2048, 1815, 1810, 2048};
    for (unsigned e = 0; e < 6; ++e) {
      EXPECT_EQ(block.triggerCodes[0][e], channelOffsets[e]);
      EXPECT_EQ(block.triggerCodes[2][e], e % 3 == 2 ? 2048 : 2070);
      EXPECT_EQ(block.triggerCodes[1][e], 1200);
    }
    EXPECT_EQ(block.extra[0], 15);
    EXPECT_EQ(block.extra[3], 8);
    EXPECT_EQ(block.trigAddrOffsets[0][0], digital ? 3 : 16);
    EXPECT_EQ(block.trigAddrOffsets[9][1], digital ? 3 : 0);
    EXPECT_EQ(block.trigAddrOffsets[5][1], digital ? 3 : 8);
    Remove(slot++);
  }
}

TEST_F(MedraModelTest, TriggerAddressOffsetsByRateIndexAndTheExternalBytes) {
  CMedraDevice& board = StartMedra(13, "digital_trigger=off");
  const struct {
    int64_t rate;
    bool external;
    int32_t offset;
  } rows[] = {{200'000'000, false, 16}, {160'000'000, false, 16}, {50'000'000, false, 10}, {50'000, false, 1},
              {150'000'000, true, 15},  {100'000'000, true, 10}};
  for (const auto& row : rows) {
    QVACQUISITIONCONFIG c = board.acquisition();
    c.SampleRate = row.rate;
    c.ExtClock = row.external;
    ASSERT_EQ(board.ApplyAcquisitionConfig(&c), 1) << row.rate;
    EXPECT_EQ(board.GetTrigAddrOffset(), row.offset) << row.rate;
  }
}

// Until the defaults set the clock a board runs at its id's rate; the defaults number the two
// engines as the system's default trigger configuration does.
TEST_F(MedraModelTest, TheRateByIdUntilTheDefaultsAndTheDefaultEnginesNumbered) {
  // Slot 14 has no add-on, so nothing sets the clock.
  for (const auto& [attributes, rate] : {std::pair{"addon=absent", 200'000'000}, {"addon=absent device=0x200", 160'000'000}}) {
    EXPECT_EQ(StartMedra(14, attributes).clock().rate, rate) << attributes;
    Remove(14);
  }
  CMedraDevice& board = StartMedra(0);
  EXPECT_EQ(board.clock().rate, 100'000'000);
  EXPECT_EQ(board.triggerEngine(1).triggerIndex, 1u);
  EXPECT_EQ(board.triggerEngine(2).triggerIndex, 2u);
}

// A stored block loads table by table: the tables its valid word names, the Medra defaults for
// the others. The board keeps no second-converter pair: a save writes the block's ping-pong words
// as they are, never the registry's (a Karst board's save puts its pair there).
TEST_F(MedraModelTest, AStoredBlockLoadsTableByTableAndASaveLeavesItsPingPongWords) {
  SetParameter("GainDelta", 100);
  SetParameter("PingPongOffset", 1000);
  CMedraDevice& board = StartMedra(15);  // this test's slot: its add-on flash is rewritten
  CAL_BLOCK block = board.calibration();
  for (auto& entry : block.frontEnd[1]) std::fill(std::begin(entry), std::end(entry), int16_t{1111});
  std::memset(block.timing, 7, sizeof block.timing);
  const uint8_t external[] = {1, 2, 3, 4};
  std::memcpy(block.extra, external, sizeof external);
  PingPongOffsetCode(block) = 2100;
  PingPongGainDelta(block) = -35;
  block.valid = kCalFrontEnd | kCalExtra | kCalPingPong;
  ASSERT_EQ(board.WriteAddonFlash(&block, flashmap::kAddonCalibration, sizeof block, 0), 1);
  Restart(board);
  const CAL_BLOCK& loaded = board.calibration();
  EXPECT_EQ(loaded.frontEnd[1][9][0], 1111);
  EXPECT_EQ(loaded.timing[0][0], 5) << "not valid: the default";
  EXPECT_EQ(loaded.timing[1][0], 0xFF);
  EXPECT_EQ(loaded.extra[1], 2);
  EXPECT_EQ(loaded.triggerCodes[0][0], 1815) << "not valid: the default";
  // Neither the block's pair nor the registry's reaches the settings.
  EXPECT_EQ(board.calibrationSettings().gainDelta, 4096) << "not measured";
  EXPECT_EQ(board.calibrationSettings().pingPongOffset, 4096) << "not measured";

  ASSERT_EQ(board.WriteCalibToAddonFlash(0x10000000 | kCalPingPong), 1);
  CAL_BLOCK saved;
  ASSERT_EQ(board.ReadAddonFlash(&saved, flashmap::kAddonCalibration, sizeof saved), 1);
  EXPECT_EQ(saved.valid & kCalPingPong, kCalPingPong);
  EXPECT_EQ(PingPongGainDelta(saved), -35);
  EXPECT_EQ(PingPongOffsetCode(saved), 2100);
}

TEST_F(MedraModelTest, CountsAtTheEndsOfTheirTypesAreRefusedOrFitted) {
  CBoardDevice& board = StartMedra(0);
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ExpectExtremeCountsRefusedOrFittedFromThreeSegments(board);
}

}  // namespace
}  // namespace qv::kdrv::test
