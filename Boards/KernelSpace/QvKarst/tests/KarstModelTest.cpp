// The Karst model layer on a simulated board in the test process: the command words of the
// sample clock, the channel front end, the trigger engines and the self-test, and the data
// formats, read from the model's command log.
#include "BoardFixture.h"
#include "QvKarstDevice.h"

namespace qv::kdrv::test {
namespace {

using karst::CKarstDevice;
using karst::KARST_TRIGGER;

class KarstModelTest : public BoardTest {
 protected:
  CKarstDevice& StartKarst(const std::string& attributes = "") {
    auto& board = static_cast<CKarstDevice&>(Start(0, attributes));
    Model()->events().Clear();
    return board;
  }
  // The last value of a command since the log was cleared; 0 when it was not sent.
  uint32_t Last(uint32_t command) {
    const auto values = CommandValues(command);
    return values.empty() ? 0 : values.back();
  }
};

constexpr uint32_t kClockWord = 0x810701, kDecimation = 0x811101;

TEST_F(KarstModelTest, SampleRatesGiveTheirClockWordsAndDecimations) {
  const struct Row {
    const char* attributes;
    int64_t rate;
    bool external, reference;
    QV_STATUS status;
    uint32_t word, decimation;
  } rows[] = {
      {"", 2'000'000, false, true, 1, 0x8CC2, 100},
      {"", 2'000'000, false, false, 1, 0x88E1, 50},
      {"", 20'000'000, false, false, 1, 0x88C1, 10},
      {"", 400'000'000, false, false, 1, 0x80C1, 1},
      {"", -1, false, false, 1, 0, 0},  // 200 MS/s, the board's defaults already: nothing sent
      {"", 3'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0},
      {"", 200'000'000, true, false, 1, 0x88C4, 1},
      {"", 250'000'000, true, false, 1, 0x80E4, 1},
      {"board_options=0x8:0", 400'000'000, false, false, QV_E_SAMPLE_RATE, 0, 0},
      {"board_options=0x8:0", 380'000'000, false, false, 1, 0x80C2, 1},
      {"board_options=0x8:0", 47'500, false, false, 1, 0x88C2, 4000},
      {"board_options=0x4:0", 2'000'000, false, true, 1, 0x88E1, 50},  // no 200 MHz reference path
  };
  unsigned slot = 0;
  for (const Row& row : rows) {
    auto& board = static_cast<CKarstDevice&>(Start(slot, row.attributes));
    Model(slot)->events().Clear();
    EXPECT_EQ(board.SetSampleRate(row.rate, 0, row.external, row.reference), row.status) << row.rate;
    const auto words = CommandValues(kClockWord, slot), decimations = CommandValues(kDecimation, slot);
    EXPECT_EQ(words.empty() ? 0 : words.back(), row.word) << row.rate;
    EXPECT_EQ(decimations.empty() ? 0 : decimations.back(), row.decimation) << row.rate;
    Remove(slot++);
  }
}

// Option word 1 is the base flash's first board option word: its bit 3 alone makes the board a
// 380 MS/s one, for the name, the driver's rates and the board's own clock alike; the add-on
// image's option word has no say in it, nor has an image's (a cascade image, bit 3, on a board
// whose option words are erased).
TEST_F(KarstModelTest, OptionWordOneBitThreeMakesThe380MsFamily) {
  const struct {
    const char* attributes;
    const char* name;
    int64_t top, refused, calibration;
  } rows[] = {
      {"board_options=0x8:0", "QVLorne", 380'000'000, 400'000'000, 95'000'000},
      {"addon_options=0x9:0:0", "QVKarst", 400'000'000, 380'000'000, 100'000'000},
      {"image1=0x131:0x8", "QVKarst", 400'000'000, 380'000'000, 100'000'000},
  };
  unsigned slot = 0;
  for (const auto& row : rows) {
    auto& board = static_cast<CKarstDevice&>(Start(slot, row.attributes));
    ASSERT_EQ(driver->CountSystems(0).Count, 1);
    EXPECT_STREQ(board.systemRecord()->info.BoardName, row.name);
    EXPECT_EQ(board.SetSampleRate(row.refused, 0, false, false), QV_E_SAMPLE_RATE) << row.name;
    ASSERT_EQ(board.SetSampleRate(row.top, 0, false, false), 1) << row.name;
    EXPECT_NE(Control("clock", slot).find("rate=" + std::to_string(row.top) + " "), std::string::npos)
        << row.name << ": " << Control("clock", slot);
    EXPECT_EQ(board.CalibrationSampleRate(50'000'000, false), row.calibration) << row.name;
    Remove(slot++);
  }
}

TEST_F(KarstModelTest, ARepeatedRateSendsNothingAndTheModeFollowsTheClock) {
  CKarstDevice& board = StartKarst();
  ASSERT_EQ(board.SetSampleRate(200'000'000, 0, false, false), 1);
  Model()->events().Clear();
  EXPECT_EQ(board.SetSampleRate(200'000'000, 0, false, false), 1);
  EXPECT_TRUE(CommandValues(kClockWord).empty());
  EXPECT_EQ(board.SetAcquisitionMode(1), 1);
  EXPECT_EQ(Last(0x811001), 1u);
  board.loadedImageOptions = 0x2;  // the averaging image
  EXPECT_EQ(board.SetAcquisitionMode(1), 1);
  EXPECT_EQ(Last(0x811001), 5u);
  board.loadedImageOptions = 0;
  ASSERT_EQ(board.SetSampleRate(400'000'000, 0, false, false), 1);
  EXPECT_TRUE(board.IsPingPongActive());
  EXPECT_EQ(board.SetAcquisitionMode(2), QV_E_ACQUISITION_MODE);
  EXPECT_EQ(board.GetSampleRateClass(), 2u);
}

TEST_F(KarstModelTest, FrontEndWordsAndRefusals) {
  CKarstDevice& board = StartKarst();
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  EXPECT_EQ(Last(0x810108), 0x8039u);
  EXPECT_EQ(Last(0x810A01) & 0x10, 0x10u);
  EXPECT_EQ(board.GetInputRangeIndex(1), 9u);
  EXPECT_EQ(board.SetupChannelFrontEnd(2, 2000, 0x2, 1'000'000), 1);
  EXPECT_EQ(Last(0x810208), 0x807Fu);
  EXPECT_EQ(board.GetInputRangeIndex(2), 10u);
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 400, 0x8, 1'000'000), 1);
  EXPECT_EQ(Last(0x810108), 0x813Cu);
  EXPECT_EQ(board.channel(1).impedance, 50u);
  EXPECT_EQ(board.GetInputRangeIndex(1), 0u);
  const struct {
    uint32_t channel, range, impedance;
    QV_STATUS status;
  } refused[] = {
      {1, 10000, 1'000'000, QV_E_GAIN}, {1, 1000, 75, QV_E_IMPEDANCE}, {1, 300, 50, QV_E_GAIN}, {3, 1000, 50, QV_E_CHANNEL_INDEX}};
  for (const auto& row : refused) {
    EXPECT_EQ(board.SetupChannelFrontEnd(row.channel, row.range, 0, row.impedance), row.status) << row.range;
  }
  EXPECT_EQ(board.SelectCalSource(1, 4), QV_E_CALIBRATION_MODE);
  EXPECT_EQ(board.SelectCalSource(3, 0), QV_E_CHANNEL_INDEX);
}

// DebugCalibSource leaves a channel at AC and 1 MOhm on a calibration source past its coupling:
// the AC timing signal (bit 0x1, 0x100) or the reference (0x10, 0x1000).
TEST_F(KarstModelTest, DebugCalibSourceRoutesASourcePastTheAcCoupling) {
  CKarstDevice& board = StartKarst();
  constexpr uint32_t kAc = 0x2, kOneMegaOhm = 1'000'000;
  const auto setUp = [&](uint32_t debug, uint32_t channel, uint32_t coupling) {
    SetParameter("DebugCalibSource", debug);
    board.ReadParameters();
    Model()->events().Clear();
    return board.SetupChannelFrontEnd(channel, 1000, coupling, kOneMegaOhm);
  };
  // 1000 mV at AC and 1 MOhm is 0x803F; the source goes in with the coupling and the attenuator
  // (0x2, 0x4) cleared. Kind 3 (timing signal): source word bits 0x1 and 0x8, clock top nibble 0xD.
  ASSERT_EQ(setUp(0x1 | 0x1000, 1, kAc), 1);
  EXPECT_EQ(CommandValues(0x810108), (std::vector<uint32_t>{0x803F, 0x8039}));
  EXPECT_EQ(Last(0x810B08) & 0x9, 0x9u);
  EXPECT_EQ(Last(0x810701) >> 12, 0xDu);
  // Kind 1 (reference) on channel 2: bits 0x10 and 0x8, clock top nibble 0x8 (bit 0x4000 kept).
  ASSERT_EQ(board.SetupChannelFrontEnd(2, 1000, kAc, kOneMegaOhm), 1);
  EXPECT_EQ(CommandValues(0x810208), (std::vector<uint32_t>{0x803F, 0x8039}));
  EXPECT_EQ(Last(0x810B08) & 0x18, 0x18u);
  EXPECT_EQ(Last(0x810701) & 0xB000, 0x8000u);
  // At DC the channel's source goes off and its word stands.
  ASSERT_EQ(setUp(0x1000, 2, 0), 1);
  EXPECT_EQ(CommandValues(0x810208), (std::vector<uint32_t>{0x803D}));
  EXPECT_EQ(Last(0x810B08) & 0x10, 0u);
  // A negative value keeps the attenuator.
  ASSERT_EQ(setUp(0x80000001, 1, kAc), 1);
  EXPECT_EQ(CommandValues(0x810108), (std::vector<uint32_t>{0x803F, 0x803D}));
  // Without the channel's bits nothing is routed.
  ASSERT_EQ(setUp(0x1000, 1, kAc), 1);
  EXPECT_EQ(CommandValues(0x810108), (std::vector<uint32_t>{0x803F}));
  EXPECT_TRUE(CommandValues(0x810B08).empty());
}

TEST_F(KarstModelTest, TriggerWordsSelfTestAndFormats) {
  CKarstDevice& board = StartKarst();
  EXPECT_EQ(board.WriteTriggerLevel(1, 50), 1);
  EXPECT_EQ(Last(0x811601), 0x8400u);
  EXPECT_EQ(board.WriteTriggerLevel(2, -100), 1);
  EXPECT_EQ(Last(0x811801), 0xF800u);
  EXPECT_EQ(board.WriteTriggerSensitivity(1, 128), 1);
  EXPECT_EQ(Last(0x811701), 0x8080u);

  board.SetTriggerEngine(1, KARST_TRIGGER{-1, 1, 0});
  board.SetTriggerEngine(2, KARST_TRIGGER{0, 1, 0});
  EXPECT_EQ(board.WriteTriggerSourceWord(), 1);
  EXPECT_EQ(Last(0x810601), 0x8035u);
  EXPECT_EQ(Last(0x811A01), 0x8014u);
  EXPECT_EQ(board.SetExtTrigEnable(2), 1);
  EXPECT_EQ(Last(0x810601), 0x8835u);

  EXPECT_EQ(board.SetSelfTestMode(2), 1);
  EXPECT_EQ(Last(0x810C01), 0x8003u);
  EXPECT_EQ(board.SetSelfTestMode(5), QV_E_FW_SELF_TEST);

  const struct {
    uint32_t format, size;
    int32_t offset, resolution;
  } formats[] = {{1, 4, -256, -0x80000}, {2, 4, -16, -0x8000}, {3, 2, -4, -8192}, {4, 2, -1, -0x8000}, {0, 2, -16, -0x8000}};
  for (const auto& row : formats) {
    board.SetDataFormat(row.format);
    EXPECT_EQ(board.model().sampleSize, row.size) << row.format;
    EXPECT_EQ(board.model().sampleOffset, row.offset) << row.format;
    EXPECT_EQ(board.model().sampleResolution, row.resolution) << row.format;
  }
  EXPECT_TRUE(board.ReadBoardRegister(0x10) & 0x8000);
  EXPECT_TRUE(board.ReadBoardRegister(0x84) & 0x8000);
}

TEST_F(KarstModelTest, TriggerEnginesCheckTheirArgumentsAndSetTheExternalInputsDacs) {
  CKarstDevice& board = StartKarst();
  const struct {
    uint32_t engine;
    int32_t source;
    uint32_t condition;
    int32_t level;
    uint32_t range, coupling;
    QV_STATUS status;
  } refused[] = {
      {3, 1, 1, 0, 2000, 1, QV_E_TRIGGER_INDEX},      {1, 1, 1, 101, 2000, 1, QV_E_TRIGGER_LEVEL},
      {1, 3, 1, 0, 2000, 1, QV_E_TRIGGER_SOURCE},     {1, -1, 1, 0, 5000, 1, QV_E_NO_EXT_TRIGGER},
      {1, -1, 1, 0, 2000, 3, QV_E_COUPLING},          {1, -1, 2, 0, 2000, 1, QV_E_TRIGGER_CONDITION},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(board.ConfigureTriggerEngine(row.engine, row.source, row.condition, row.level, row.range, row.coupling),
              row.status)
        << row.status;
  }
  Model()->events().Clear();
  // The default gain code 1200: level 50 gives 2048 + 1200 x 1024 / 1000.
  EXPECT_EQ(board.ConfigureTriggerEngine(1, -1, 0, 50, 2000, 1), 1);
  EXPECT_EQ(Last(0x810308), 0x8008u);
  EXPECT_EQ(Last(0x810D10), 3276u);
  EXPECT_EQ(Last(0x810B10), 2100u) << "the external input's default offset code";
  EXPECT_EQ(Last(0x810508), 0x8001u);
  EXPECT_EQ(board.ConfigureTriggerEngine(2, -1, 1, 0, 10000, 2), 1);
  EXPECT_EQ(Last(0x810408), 0x8001u);
  EXPECT_EQ(Last(0x810E10), 2048u);
  EXPECT_EQ(Last(0x810508), 0x8000u);
  EXPECT_EQ(board.calDacCode(14), 2048u);
  EXPECT_EQ(board.WriteCalDac(16, 0), QV_E_FW_DAC_ADDRESS);

  // A channel source sets the level and the sensitivity words; a trigger master is one board.
  uint32_t master = 0;
  EXPECT_EQ(board.ConfigureTriggerEngine(1, 2, 1, 50, 2000, 1, &master), 1);
  EXPECT_EQ(master, 1u);
  EXPECT_EQ(Last(0x811601), 0x8400u);
  EXPECT_EQ(Last(0x811701), 0x8080u);
  master = 2;
  EXPECT_EQ(board.ConfigureTriggerEngine(1, 2, 1, 50, 2000, 1, &master), QV_E_TRIGGER_SOURCE);
}

// An add-on whose option mask has bit 1 and whose image has no digital trigger cannot trigger on
// a channel: its defaults leave engine 1 off and channel sources are refused before anything is
// written; the image's digital trigger lifts it.
TEST_F(KarstModelTest, AnAddonWithoutAChannelTriggerRefusesChannelSources) {
  auto& restricted = static_cast<CKarstDevice&>(Start(0, "addon_options=0:0:0 addon_mask=2"));
  EXPECT_TRUE(restricted.defaultTriggerSourceOff());
  EXPECT_EQ(restricted.trigger(1).source, 0) << "the defaults";
  Model()->events().Clear();
  for (int32_t source : {1, 2}) {
    EXPECT_EQ(restricted.ConfigureTriggerEngine(1, source, 1, 0, 2000, 1), QV_E_TRIGGER_SOURCE) << source;
  }
  EXPECT_TRUE(CommandValues(0x811601).empty());
  EXPECT_TRUE(CommandValues(0x811701).empty());
  EXPECT_EQ(restricted.trigger(1).source, 0);
  EXPECT_EQ(restricted.ConfigureTriggerEngine(1, -1, 1, 0, 2000, 1), 1);
  EXPECT_EQ(Last(0x810308), 0x8000u);

  auto& digital = static_cast<CKarstDevice&>(Start(1, "addon_options=1:0:0 addon_mask=2"));
  EXPECT_FALSE(digital.defaultTriggerSourceOff());
  EXPECT_EQ(digital.ConfigureTriggerEngine(1, 1, 1, 50, 2000, 1), 1);
  EXPECT_EQ(CommandValues(0x811601, 1).back(), 0x8400u);
}

// A reload (a reset's, an add-on flash write's) takes the add-on flash's calibration block before
// the defaults; the first load leaves a block alone once the defaults stand.
TEST_F(KarstModelTest, AReloadTakesTheAddonFlashsCalibrationBlock) {
  CKarstDevice& board = StartKarst();
  ASSERT_EQ(board.GetTrigAddrOffset(), 0) << "200 MS/s dual, the table's default";
  CAL_BLOCK block = board.calibration();
  block.valid = kCalTrigAddrOffsets | kCalFrontEnd;
  block.trigAddrOffsets[1][0] = 7;  // 200 MS/s, dual
  block.frontEnd[1][9][kFeOffset] = 1234;
  ASSERT_EQ(board.WriteAddonFlash(&block, 0x70000, sizeof block, 0), 1);
  ASSERT_EQ(board.LoadBoardOptions(false), 1);
  EXPECT_EQ(board.GetTrigAddrOffset(), 0);
  EXPECT_NE(board.calibration().frontEnd[1][9][kFeOffset], 1234);
  Model()->events().Clear();
  ASSERT_EQ(board.LoadBoardOptions(true), 1);
  EXPECT_EQ(board.GetTrigAddrOffset(), 7);
  EXPECT_EQ(board.calibration().frontEnd[1][9][kFeOffset], 1234);
  EXPECT_TRUE(board.calibrationSettings().fastDcCal) << "the flash's front-end codes are reusable";
  EXPECT_FALSE(CommandValues(0x810108).empty()) << "then the defaults";
}

TEST_F(KarstModelTest, TheBoardsDefaultsTeeterClockAndTriggerAddressOffsets) {
  CKarstDevice& board = StartKarst();
  // Bring-up applied the model's defaults once.
  EXPECT_EQ(board.trigger(1).source, 1);
  EXPECT_EQ(board.calDacCode(6), 2048u);
  EXPECT_EQ(board.calDacCode(2), 2048u);
  EXPECT_EQ(board.clock().rate, 200'000'000);
  EXPECT_EQ(board.channel(2).range, 2000u);
  EXPECT_EQ(board.LoadBoardOptions(false), 1);
  EXPECT_TRUE(CommandValues(0x810108).empty()) << "applied once";
  EXPECT_EQ(board.LoadBoardOptions(true), 1);
  EXPECT_FALSE(CommandValues(0x810108).empty());

  SetParameter("TeeterClock", 1);
  EXPECT_EQ(board.ReloadRegistryParameters(), 1);
  EXPECT_EQ(board.SetSampleRate(250'000'000, 0, true, false), 1);
  EXPECT_EQ(Last(0x810701), 0x80C4u);

  board.SetTriggerAddressRegister(0x80000000);
  EXPECT_EQ(board.ReadBoardRegister(0x40), 0xF000Fu);
  board.SetTriggerAddressRegister(8);
  EXPECT_EQ(board.ReadBoardRegister(0x40), 0xFFFCFFFCu);
  board.SetTriggerAddressRegister(0x80000004);
  EXPECT_EQ(board.ReadBoardRegister(0x40), 0u);

  // Offsets by rate index: 0 at 200 MS/s (index 1), 1 at 25 MS/s (4), 2 below.
  const struct {
    int64_t rate;
    int32_t offset;
  } offsets[] = {{200'000'000, 0}, {25'000'000, 1}, {20'000'000, 2}, {50'000, 2}};
  for (const auto& row : offsets) {
    ASSERT_EQ(board.SetSampleRate(row.rate, 0, false, false), 1);
    EXPECT_EQ(board.GetTrigAddrOffset(), row.offset) << row.rate;
  }
  EXPECT_EQ(board.SetTrigAddrOffset(-3), 13u);
  EXPECT_EQ(board.GetTrigAddrOffset(), -3);
  SetParameter("ZeroTrigAddrOffset", 1);
  board.ReadParameters();
  EXPECT_EQ(board.GetTrigAddrOffset(), 0);
}

}  // namespace
}  // namespace qv::kdrv::test
