// The high-speed board device in the test process on simulated Quenda boards: the model each
// identity record selects, the add-on's processor at bring-up, and the interrupt causes the
// service routine acts on.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ExtremeCounts.h"
#include "QuendaDeviceTest.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"
#include "QvPlx9000.h"
#include "QvSimQuenda.h"

namespace qv::kdrv::test {
namespace {

TEST_F(QuendaDeviceTest, TheIdentityRecordSelectsTheModel) {
  struct Case {
    const char* attributes;
    uint32_t boardType;
    uint32_t channels;
    size_t rates;
    size_t ranges;
    const char* name;  // alone, and in a system of three
    const char* chainName;
  };
  const Case cases[] = {
      {"", 256, 2, 20, 7, "QvYarro", "QvYarro M/S - 3"},
      {"model=2", 257, 2, 19, 7, "QVWenna", "QVWenna M/S - 3"},
      {"model=1", 258, 1, 19, 7, "QVVanta", "QVVanta M/S - 3"},
      {"narrow=on", 256, 2, 20, 1, "QvYarro-1GHz", "QvYarro-1GHz M/S - 3"},
      // An erased record's option word counts as 0.
      {"identity=erased", 256, 2, 20, 7, "QvYarro", "QvYarro M/S - 3"},
  };
  unsigned slot = 0;
  for (const Case& c : cases) {
    auto& board = static_cast<CQuendaDevice&>(Start(slot, c.attributes));
    EXPECT_EQ(board.model().boardType, c.boardType) << c.attributes;
    EXPECT_EQ(board.channels(), c.channels) << c.attributes;
    EXPECT_EQ(board.sampleRates().size(), c.rates) << c.attributes;
    EXPECT_EQ(board.inputRanges().size(), c.ranges) << c.attributes;
    EXPECT_EQ(board.model().sampleBits, 8u);
    EXPECT_EQ(board.model().sampleOffset, 127);
    QVSYSTEMINFO info{};
    info.BoardType = board.model().boardType;
    info.BoardCount = 1;
    board.GetBoardName(info);
    EXPECT_STREQ(info.BoardName, c.name);
    info.BoardCount = 3;
    board.GetBoardName(info);
    EXPECT_STREQ(info.BoardName, c.chainName);
    Remove(slot++);
  }
}

TEST_F(QuendaDeviceTest, AnErasedIdentityRecordReadsAllOnesButCountsAsTheFirstModel) {
  auto& board = StartBoard("identity=erased");
  EXPECT_EQ(board.addonIdentity().serial, 0xFFFFFFFFu);
  EXPECT_EQ(board.addonIdentity().options, 0u);
  EXPECT_TRUE(board.addonInitialised);
  auto& named = static_cast<CQuendaDevice&>(Start(1));
  EXPECT_EQ(named.addonIdentity().serial, 0x30240001u);
  EXPECT_EQ(named.addonIdentity().currentImageVersion, 0x30002u);
}

// A count derives every board's model again: the same model keeps the rate and mode its board
// runs with.
TEST_F(QuendaDeviceTest, TheSameModelDerivedAgainKeepsTheRateItsBoardRuns) {
  auto& board = StartBoard();
  ASSERT_EQ(board.SetSampleRate(250'000'000, 0, false, false), QV_STATUS_SUCCESS);
  ASSERT_EQ(board.SetAcquisitionMode(0x1), QV_STATUS_SUCCESS);
  for (const uint8_t mode : {0, 1}) {
    driver->CountSystems(mode);
    EXPECT_EQ(board.sampleRate(), 250'000'000) << int(mode);
    EXPECT_EQ(board.decimation(), 4u) << int(mode);
    EXPECT_EQ(board.channelMode(), 1u) << int(mode);
  }
}

TEST_F(QuendaDeviceTest, RatesAndRangesOutsideTheModelsListsAreRefused) {
  auto& board = StartBoard();
  uint32_t index = 7;
  EXPECT_EQ(board.FindSampleRateRow(750'000'000, &index), QV_E_SAMPLE_RATE);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(board.FindSampleRateRow(2'000, &index), QV_STATUS_SUCCESS);
  EXPECT_EQ(index, 19u);
  EXPECT_EQ(board.FindInputRange(300, &index), QV_E_GAIN);
  EXPECT_EQ(board.FindInputRange(100, &index), QV_STATUS_SUCCESS);
  EXPECT_EQ(index, 6u);
}

// The narrow-range variant: only the 400 mV range, the default, and DC offsets within it.
TEST_F(QuendaDeviceTest, TheNarrowRangeVariantTakesFourHundredMillivoltsOnly) {
  auto& board = StartBoard("narrow=on");
  ASSERT_TRUE(board.narrowRange());
  EXPECT_EQ(board.SetupInputFrontEnd(1, 2000, 1, 50, 0, 0, 0), QV_E_GAIN);
  EXPECT_EQ(board.SetupInputFrontEnd(1, 400, 1, 50, 500, 0, 0), QV_E_DC_OFFSET);
  EXPECT_EQ(board.SetupInputFrontEnd(1, 400, 1, 50, 200, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.SetupInputFrontEnd(2, -1, 1, 50, 0, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.input(2).range, 400u);
  // The channel word carries the 400 mV code (0) for input 2.
  const std::vector<uint32_t> words = CommandValues(0x2510000);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.back() & ~0x3u, 0x400u);
}

// The capability record as the model's tables describe it, built here row by row.
struct ExpectedCaps {
  std::vector<std::pair<int64_t, const char*>> rates;  // the ping-pong row first
  std::vector<QVDRV_CAPS_EXT_CLOCK> clocks;
  std::vector<std::pair<uint32_t, const char*>> ranges;
};

QVDRV_CAPS_SEGMENT_QUENDA Build(const ExpectedCaps& caps) {
  QVDRV_CAPS_SEGMENT_QUENDA r;
  std::memset(&r, 0, sizeof r);
  auto row = [](auto& entry, uint32_t value, const char* text, uint32_t flags) {
    entry.InputRange = value;
    std::strcpy(entry.Text, text);
    entry.Flags = flags;
  };
  for (size_t i = 0; i < caps.rates.size(); ++i) {
    r.SampleRates[i].SampleRate = caps.rates[i].first;
    std::strcpy(r.SampleRates[i].Text, caps.rates[i].second);
    r.SampleRates[i].ModeMask = i == 0 ? 1 : 3;
  }
  for (size_t i = 0; i < caps.clocks.size(); ++i) r.ExternalClocks[i] = caps.clocks[i];
  for (size_t i = 0; i < caps.ranges.size(); ++i) row(r.Ranges[i], caps.ranges[i].first, caps.ranges[i].second, 2);
  r.Impedances[0] = {50, "50 Ohm", 0};
  r.Couplings[0] = {1, "DC", 0};
  r.Couplings[1] = {2, "AC", 0};
  r.Filters[0] = {{0, 1000}};
  r.Filters[1] = {{0, 200}};
  row(r.ExtTriggerRanges[0], 2000, "\xB1" "1 V", 7);
  row(r.ExtTriggerRanges[1], 10000, "\xB1" "5 V", 6);
  r.ExtTriggerImpedances[0] = {50, "50 Ohm", 0};
  r.ExtTriggerImpedances[1] = {1000000, "High Z", 0};
  r.ExtTriggerCouplings[0] = {1, "DC", 0};
  r.ExtTriggerCouplings[1] = {2, "AC", 0};
  return r;
}

TEST_F(QuendaDeviceTest, EachModelsCapabilityRecordIsItsTablesByteForByte) {
  const std::vector<std::pair<int64_t, const char*>> rates1G = {
      {2'000'000'000, "2 GS/s"}, {1'000'000'000, "1 GS/s"}, {500'000'000, "500 MS/s"}, {250'000'000, "250 MS/s"},
      {125'000'000, "125 MS/s"}, {100'000'000, "100 MS/s"}, {50'000'000, "50 MS/s"},   {25'000'000, "25 MS/s"},
      {10'000'000, "10 MS/s"},   {5'000'000, "5 MS/s"},     {2'000'000, "2 MS/s"},     {1'000'000, "1 MS/s"},
      {500'000, "500 kS/s"},     {200'000, "200 kS/s"},     {100'000, "100 kS/s"},     {50'000, "50 kS/s"},
      {20'000, "20 kS/s"},       {10'000, "10 kS/s"},       {5'000, "5 kS/s"},         {2'000, "2 kS/s"}};
  const std::vector<std::pair<int64_t, const char*>> rates500 = {
      {1'000'000'000, "1 GS/s"}, {500'000'000, "500 MS/s"}, {250'000'000, "250 MS/s"}, {125'000'000, "125 MS/s"},
      {50'000'000, "50 MS/s"},   {25'000'000, "25 MS/s"},   {10'000'000, "10 MS/s"},   {5'000'000, "5 MS/s"},
      {2'000'000, "2 MS/s"},     {1'000'000, "1 MS/s"},     {500'000, "500 kS/s"},     {200'000, "200 kS/s"},
      {100'000, "100 kS/s"},     {50'000, "50 kS/s"},       {20'000, "20 kS/s"},       {10'000, "10 kS/s"},
      {5'000, "5 kS/s"},         {2'000, "2 kS/s"},         {1'000, "1 kS/s"}};
  const std::vector<std::pair<uint32_t, const char*>> ranges = {
      {10000, "\xB1" "5 V"},    {4000, "\xB1" "2 V"},     {2000, "\xB1" "1 V"},     {1000, "\xB1" "500 mV"},
      {400, "\xB1" "200 mV"}, {200, "\xB1" "100 mV"}, {100, "\xB1" "50 mV"}};
  const QVDRV_CAPS_EXT_CLOCK overclocked[] = {{1'000'000'000, 200'000'000, 1, 0}, {500'000'000, 200'000'000, 2, 0}};
  const struct {
    const char* attributes;
    ExpectedCaps caps;
  } cases[] = {
      {"", {rates1G, {{1'000'000'000, 200'000'000, 3, 0}}, ranges}},
      {"narrow=on", {rates1G, {{1'000'000'000, 200'000'000, 3, 0}}, {{400, "\xB1" "200 mV"}}}},
      {"model=2", {rates500, {overclocked[0], overclocked[1]}, ranges}},
      {"model=1", {rates500, {overclocked[0], overclocked[1]}, ranges}},
  };
  unsigned slot = 0;
  for (const auto& c : cases) {
    auto& board = static_cast<CQuendaDevice&>(Start(slot, c.attributes));
    QVDRV_CAPS_SEGMENT_QUENDA record;
    std::memset(&record, 0x5A, sizeof record);
    board.FillCapsRecord(record);
    const QVDRV_CAPS_SEGMENT_QUENDA expected = Build(c.caps);
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0) << c.attributes;
    Remove(slot++);
  }
}

TEST_F(QuendaDeviceTest, TriggerAddressOffsetsFollowTheDecimationAloneAndChained) {
  auto& board = StartBoard();
  auto& block = board.calibrationBlock();
  // Rows of the 1 GHz table: 2 GS/s (ping-pong), decimations 1, 2, 4, 8, 10, 200 (between entries:
  // the one below), 500000.
  const struct {
    unsigned row;
    int8_t alone[2];
    int8_t chained[2];
  } rows[] = {{0, {0, 12}, {0, -4}},  {1, {4, 12}, {-4, 4}},  {2, {4, 12}, {0, 8}},   {3, {5, 13}, {2, 10}},
              {4, {5, 13}, {4, 12}},  {5, {6, 14}, {6, 14}},  {9, {5, 13}, {5, 13}},  {19, {5, 13}, {5, 13}}};
  for (bool chained : {false, true}) {
    board.ComputeTrigAddrOffsets(chained);
    for (const auto& r : rows) {
      const int8_t* want = chained ? r.chained : r.alone;
      EXPECT_EQ(block.trigAddrOffsets[r.row][0], want[0]) << r.row << " chained " << chained;
      EXPECT_EQ(block.trigAddrOffsets[r.row][1], want[1]) << r.row << " chained " << chained;
    }
    EXPECT_EQ(std::vector<int8_t>(block.extClockTrigAddrOffsets, block.extClockTrigAddrOffsets + 4),
              (std::vector<int8_t>{0, 12, 4, 28}));
  }
  // The default rate (1 GS/s, dual) reads its row's dual byte.
  EXPECT_EQ(board.GetTrigAddrOffset(), -4);
  // Saved offsets (flag 0x800000 without 0x400000) are kept.
  block.flags = 0x800000;
  block.trigAddrOffsets[1][0] = 33;
  board.ComputeTrigAddrOffsets(false);
  EXPECT_EQ(block.trigAddrOffsets[1][0], 33);
  block.flags = 0xC00000;
  board.ComputeTrigAddrOffsets(false);
  EXPECT_EQ(block.trigAddrOffsets[1][0], 4);
}

TEST_F(QuendaDeviceTest, AnAddonProcessorThatNeverAnswersFailsAfterFourSeconds) {
  auto& board = StartBoard();
  ASSERT_EQ(Control("addon-processor never").rfind("ok", 0), 0u);
  const sim::Time before = Now();
  EXPECT_EQ(board.AddonInit(true), QV_E_ADDON_INIT);
  EXPECT_GE(Now() - before, 4 * sim::kSecond);
  EXPECT_LT(Now() - before, 5 * sim::kSecond);
}

TEST_F(QuendaDeviceTest, RegistryValuesAreBoundedOrIgnoredOutsideTheirRange) {
  auto& board = StartBoard();
  SetParameter("MsTrigMode", 5);
  SetParameter("NoCalibrationDelay", 5000);
  SetParameter("DTriggerSensitivity", 300);
  SetParameter("CalAdcOffset", static_cast<uint32_t>(-7));
  board.ReadParameters();
  EXPECT_EQ(board.quendaSettings().msTrigMode, 3);
  EXPECT_EQ(board.quendaSettings().noCalibrationDelay, 1440);
  EXPECT_EQ(board.settings().dTriggerSensitivity, 100);
  EXPECT_EQ(board.quendaSettings().calAdcOffset, -7);
  SetParameter("MsTrigMode", 2);
  board.ReadParameters();
  EXPECT_EQ(board.quendaSettings().msTrigMode, 2);
  // Deleted values fall back to their defaults, not to what the last read stored.
  for (const char* name : {"NoCalibrationDelay", "DTriggerSensitivity", "CalAdcOffset"}) DeleteParameter(name);
  SetParameter("FastDcCal", 1);
  board.ReadParameters();
  ASSERT_TRUE(board.quendaSettings().fastDcCal);
  DeleteParameter("FastDcCal");
  board.ReadParameters();
  EXPECT_FALSE(board.quendaSettings().fastDcCal);
  EXPECT_EQ(board.quendaSettings().noCalibrationDelay, quenda::kQuendaNoCalibrationDelay);
  EXPECT_EQ(board.settings().dTriggerSensitivity, quenda::kQuendaTriggerSensitivity);
  EXPECT_EQ(board.quendaSettings().calAdcOffset, 0);
  EXPECT_EQ(board.quendaSettings().msTrigMode, 2);
}

TEST_F(QuendaDeviceTest, AnImageFileWithAnOversizedAddonEntryIsInvalid) {
  InstallFiles(0x300001);
  auto& board = StartBoard();
  EXPECT_FALSE(board.selection().imageFileValid);
  EXPECT_TRUE(Logged(0x80070046, "QvQuenda.qvi"));
  InstallFiles(0x300000);
  EXPECT_EQ(board.ParseQviFile(), QV_STATUS_SUCCESS);
}

TEST_F(QuendaDeviceTest, EachDifferingVersionFieldMarksItsImage) {
  InstallFiles();
  const struct {
    const char* attributes;
    uint8_t updateFlags;
    bool addonUpdate;
  } cases[] = {
      {"", 0, false},
      {"fpga=0x20004", 1, false},
      {"fpga=0x10005", 1, false},
      {"fpga=0x24005", 0, false},   // bit 14 is not compared
      {"fpga=0x80020005", 0, false},  // nor bit 31
      {"addon_fpga=0x30003", 0, true},
  };
  unsigned slot = 0;
  for (const auto& c : cases) {
    auto& board = static_cast<CQuendaDevice&>(Start(slot, c.attributes));
    // A system count checks the versions.
    board.RecheckFirmware();
    EXPECT_EQ(board.selection().updateFlags, c.updateFlags) << c.attributes;
    EXPECT_EQ(board.selection().addonUpdate, c.addonUpdate) << c.attributes;
    Remove(slot++);
  }
}

TEST_F(QuendaDeviceTest, CabledBoardsFormOneSystemAndAnUncabledOneItsOwn) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1, 2}, &error)) << error;
  for (unsigned slot = 0; slot < 4; ++slot) Start(slot);
  const size_t before = LoggedTexts().size();
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  EXPECT_EQ(count.Status, QV_STATUS_SUCCESS);
  ASSERT_EQ(count.Count, 2);
  const KERNEL_SYSTEM_RECORD* records = driver->systemTable();
  EXPECT_EQ(records[0].info.BoardCount, 3u);
  EXPECT_EQ(records[0].info.ChannelCount, 6u);
  EXPECT_EQ(records[0].info.TriggerEngineCount, 15u);
  EXPECT_STREQ(records[0].info.BoardName, "QvYarro M/S - 3");
  EXPECT_EQ(records[0].handle, 0x50000u);
  EXPECT_EQ(records[1].info.BoardCount, 1u);
  EXPECT_EQ(records[1].handle, 0x50003u);
  const auto texts = TextsSince(before);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "0,1,2"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Master / Slave system of 3 boards initialized"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "System 20240003 initialized"), texts.end());
  // The master's word carries the slaves' positions and the trigger mode; the slaves' the mode.
  EXPECT_EQ(CommandValues(0x810901, 0).back(), (0x3u | 3u << 9) << 2);
  EXPECT_EQ(CommandValues(0x810901, 2).back(), 3u << 9 << 2);
  EXPECT_EQ(CommandValues(0x810901, 3).back(), 0u);
}

TEST_F(QuendaDeviceTest, ChainsOfMixedModelsAreRefusedAndOtherFirmwareOnlyWarned) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
  ASSERT_TRUE(machine.cables().AddChain({2, 3}, &error)) << error;
  Start(0);
  Start(1, "model=2");
  Start(2);
  Start(3, "fpga=0x20006");
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  ASSERT_EQ(count.Count, 1);
  EXPECT_EQ(driver->systemTable()[0].info.BoardCount, 2u);
  EXPECT_EQ(driver->systemTable()[0].master, static_cast<CBoardDevice*>(buses[2]->top()));
  EXPECT_TRUE(Logged(0xC0070080, "Master/Slave descrepancy."));
  const auto ids = LoggedIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 0x80070044u), ids.end());
}

// The interrupt's tests: the service routine and the DPC run on the machine's threads beside the
// test (the suite's other tests run the device on the test's thread alone).
using QuendaDeviceInterruptTest = QuendaDeviceTest;

TEST_F(QuendaDeviceInterruptTest, AProcessingEndIsClaimedAndChangesNothing) {
  auto& board = StartBoard();
  constexpr uint32_t kMask = board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingEnd;
  board.EnableBoardInterruptMask(kMask);
  ASSERT_EQ(Control("raise 0x400000").rfind("ok", 0), 0u);
  ASSERT_TRUE(Reaches(board.dpcs, 1));
  // The DPC may run, and be counted, before the service routine that queued it has returned and
  // had its claim counted.
  EXPECT_TRUE(Reaches(board.claims, 1));
  // No cause was taken for an end: every mask bit stays, nothing latched.
  EXPECT_EQ(board.interruptMask() & kMask, kMask);
  EXPECT_EQ(board.interruptLatch(), 0u);
}

TEST_F(QuendaDeviceInterruptTest, AnEndOfAcquisitionMasksItsCausesAndLeavesTheDmaRunning) {
  auto& board = StartBoard();
  board.EnableBoardInterruptMask(board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingDone);
  Model()->log().Clear();
  ASSERT_EQ(Control("raise 0x200").rfind("ok", 0), 0u);
  ASSERT_TRUE(Reaches(board.dpcs, 1));
  EXPECT_EQ(board.interruptMask() & (board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingDone), 0u);
  for (const auto& write : Writes(CBoardHardware::kBarPlx)) EXPECT_NE(write.address, plx::kDmaCsr0);
}

// The last value a processor command was sent with (0xDEAD when it was not sent).
uint32_t Last(const std::vector<uint32_t>& values) { return values.empty() ? 0xDEAD : values.back(); }

TEST_F(QuendaDeviceTest, EachSampleRateRowSendsItsClockDividerPingPongAndDecimationWords) {
  auto& yarro = static_cast<CQuendaDevice&>(Start(0));
  auto& wenna = static_cast<CQuendaDevice&>(Start(1, "model=2"));
  const struct {
    unsigned slot;
    int64_t rate;
    uint32_t divider, pingPong, low, high, adcMode;
  } rows[] = {
      // A board of no system is its own clock master (0x20), internal clock (0x40).
      {0, 2'000'000'000, 0xFFF, 0, 0, 0, 0xBFFF},  {0, 1'000'000'000, 0xFFF, 8, 0, 0, 0x3FFF},
      {0, 500'000'000, 0xFFF, 8, 2, 0, 0x3FFF},    {0, 2'000, 0xFFF, 8, 500000 & 0x7FFF, 500000 >> 15, 0x3FFF},
      {1, 1'000'000'000, 0xEEF, 0, 0, 0, 0xBFFF},  {1, 250'000'000, 0xEEF, 8, 2, 0, 0x3FFF},
      {1, 1'000, 0xEEF, 8, 500000 & 0x7FFF, 500000 >> 15, 0x3FFF},
  };
  for (const auto& row : rows) {
    auto& board = row.slot ? wenna : yarro;
    ASSERT_EQ(board.SetSampleRate(row.rate, 0, false, false), QV_STATUS_SUCCESS) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x810601, row.slot)), 0x4E0u) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x810701, row.slot)), row.divider) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x812101, row.slot)), row.pingPong) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x814601, row.slot)), row.low) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x814701, row.slot)), row.high) << row.rate;
    EXPECT_EQ(Last(CommandValues(0x810DE0, row.slot)), row.adcMode) << row.rate;
    EXPECT_EQ(board.sampleRate(), row.rate);
  }
  // The same rate again writes nothing; the model's default; a rate of no row.
  const size_t sent = CommandValues(0x810601, 1).size();
  EXPECT_EQ(wenna.SetSampleRate(1'000, 0, false, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(0x810601, 1).size(), sent);
  EXPECT_EQ(wenna.SetSampleRate(-1, 0, false, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(wenna.sampleRate(), 500'000'000);
  EXPECT_EQ(yarro.SetSampleRate(-1, 0, false, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(yarro.sampleRate(), 1'000'000'000);
  EXPECT_EQ(Last(CommandValues(0x810601, 0)), 0x4E8u);  // the reference clock
  EXPECT_EQ(yarro.SetSampleRate(750'000'000, 0, false, false), QV_E_SAMPLE_RATE);
}

TEST_F(QuendaDeviceTest, TheExternalClockIsBoundedByTheModelAndTheRegistrySwitches) {
  auto& yarro = static_cast<CQuendaDevice&>(Start(0));
  auto& vanta = static_cast<CQuendaDevice&>(Start(1, "model=1"));
  bool pingPong = true;
  EXPECT_EQ(yarro.GetMaxExternalClock(0x2, &pingPong), 1'000'000'000);
  EXPECT_FALSE(pingPong);
  // Single-channel mode without over-clocking: half the ping-pong top rate, interleaved.
  EXPECT_EQ(yarro.GetMaxExternalClock(0x1, &pingPong), 1'000'000'000);
  EXPECT_TRUE(pingPong);
  // The one-input model over-clocks by default: its top rate, interleaved.
  EXPECT_EQ(vanta.GetMaxExternalClock(0x1, &pingPong), 1'000'000'000);
  EXPECT_TRUE(pingPong);
  SetParameter("ExtClkOverClocking", 0);
  SetParameter("ExtClkNoPingpong", 1);
  vanta.ReadParameters();
  EXPECT_EQ(vanta.GetMaxExternalClock(0x1, &pingPong), 500'000'000);
  EXPECT_FALSE(pingPong);
  // A count derives each board's model again: the registry's switch outlives it.
  for (const uint8_t mode : {0, 1}) {
    driver->CountSystems(mode);
    EXPECT_EQ(vanta.GetMaxExternalClock(0x1, &pingPong), 500'000'000) << int(mode);
  }
  // Outside 200 MHz up to the maximum: refused; inside: the external clock's word (a board alone
  // is its system's master).
  EXPECT_EQ(yarro.SetSampleRate(150'000'000, 0, true, false), QV_E_SAMPLE_RATE);
  EXPECT_EQ(yarro.SetSampleRate(1'100'000'000, 0, true, false), QV_E_SAMPLE_RATE);
  EXPECT_EQ(yarro.SetSampleRate(800'000'000, 0, true, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x810601, 0)), 0x4A8u);
}

TEST_F(QuendaDeviceTest, ChannelFrontEndsAreCheckedAndUnchangedWordsNotRewritten) {
  auto& board = StartBoard();
  const struct {
    int32_t range;
    uint32_t coupling, impedance;
    int32_t offset;
    QV_STATUS status;
  } cases[] = {{2000, 1, 1'000'000, 0, QV_E_IMPEDANCE}, {300, 1, 50, 0, QV_E_GAIN},
               {2000, 3, 50, 0, QV_E_COUPLING},     {1000, 1, 50, 1500, QV_E_DC_OFFSET},
               {1000, 2, 50, 500, QV_STATUS_SUCCESS}};
  for (const auto& c : cases) {
    EXPECT_EQ(board.SetupInputFrontEnd(1, c.range, c.coupling, c.impedance, c.offset, 0, 0), c.status) << c.range;
  }
  EXPECT_EQ(board.SetupInputFrontEnd(3, 1000, 1, 50, 0, 0, 0), QV_E_CHANNEL_INDEX);
  const size_t sent = CommandValues(0x2510000).size();
  EXPECT_EQ(board.SetupInputFrontEnd(1, 1000, 2, 50, 500, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(0x2510000).size(), sent);
  // Input 1, AC, the 1000 mV code, connected as the add-on's start left both inputs.
  EXPECT_EQ(Last(CommandValues(0x2510000)), 0x200u | 0x3 | 8);
  // Disconnecting an input needs the other one connected.
  EXPECT_EQ(board.SelectCalSource(2, 1, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.SelectCalSource(1, 1, 0), QV_E_CHANNEL_INDEX);
  EXPECT_EQ(board.SelectCalSource(1, 4, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x810401)), 79u);
  EXPECT_EQ(Last(CommandValues(0x2510000)), 0x200u | 0x2 | 8);
  // Connecting it again keeps the rest of the word.
  EXPECT_EQ(board.SelectCalSource(1, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x2510000)), 0x200u | 0x3 | 8);
}

TEST_F(QuendaDeviceTest, TriggerEnginesLevelsAndTheExternalTriggersDacs) {
  auto& board = StartBoard();
  QUENDA_ENGINE engines[5] = {};
  // Engine 1 on channel 1 (input 2) rising, engine 2 on channel 2 (input 1) falling, engine 3 on
  // channel 2 rising, engine 4 on channel 1.
  engines[1] = {1, 100, 1, {}, 50, 1, 2000, 1};
  engines[2] = {0, -100, 2, {}, 50, 1, 2000, 2};
  engines[3] = {1, 0, 2, {}, 50, 1, 2000, 3};
  engines[4] = {2, 50, 1, {}, 50, 1, 2000, 4};
  ASSERT_EQ(board.ConfigureTriggerEngines(engines), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x815601)), 0x1u | 0x10 | 0x4 | 0x2 | 0x22 | 0x40 | 0x100 | 0x80);
  EXPECT_EQ(Last(CommandValues(0x816001)), 0x8000u | 255);
  EXPECT_EQ(Last(CommandValues(0x816201)), 0x8000u | 0);
  EXPECT_EQ(Last(CommandValues(0x816401)), 0x8000u | 128);
  EXPECT_EQ(Last(CommandValues(0x816101)), 0x8000u | 10);  // DTriggerSensitivity
  engines[4].level = 101;
  EXPECT_EQ(board.ConfigureTriggerEngines(engines), QV_E_TRIGGER_LEVEL);
  engines[4] = {1, 0, 3, {}, 50, 1, 2000, 4};
  EXPECT_EQ(board.ConfigureTriggerEngines(engines), QV_E_TRIGGER_SOURCE);
  // The external trigger's level DACs: e = 500 mV x 40140800000 / 2225000000 = 9020, h = 10 x
  // 4014080000000 / 569600000000 = 70.
  ASSERT_EQ(board.ConfigureExtTrigger(true, 500, 1, 10000, 1'000'000, 2, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x810424)), 0u);  // 2048 - 9020 clamped
  EXPECT_EQ(Last(CommandValues(0x810824)), 0u);
  ASSERT_EQ(board.ConfigureExtTrigger(true, -50, 1, 2000, 50, 1, 0), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x810424)), 2048u + 902);
  EXPECT_EQ(Last(CommandValues(0x810824)), 2048u + 902 + 70);
  EXPECT_EQ(Last(CommandValues(0x812401)), 0xCu);
  EXPECT_EQ(Last(CommandValues(0x810501)), 0xC01u);
  ASSERT_EQ(board.ConfigureExtTrigger(true, -50, 0, 2000, 50, 1, 16), QV_STATUS_SUCCESS);
  EXPECT_EQ(Last(CommandValues(0x810424)), 2048u + 902 - 16);
  EXPECT_EQ(Last(CommandValues(0x810824)), 2048u + 902);
  // Levels at the ends of their type saturate both DACs as the range's ends do.
  for (const auto& [level, code] : {std::pair{INT32_MAX, 0u}, std::pair{INT32_MIN, 4095u}}) {
    ASSERT_EQ(board.ConfigureExtTrigger(true, level, 1, 2000, 50, 1, 0), QV_STATUS_SUCCESS) << level;
    EXPECT_EQ(Last(CommandValues(0x810424)), code) << level;
    EXPECT_EQ(Last(CommandValues(0x810824)), code) << level;
  }
  EXPECT_EQ(board.ConfigureExtTrigger(true, 0, 1, 4000, 50, 1, 0), QV_E_GAIN);
  EXPECT_EQ(board.ConfigureExtTrigger(true, 0, 1, 2000, 50, 3, 0), QV_E_COUPLING);
  EXPECT_EQ(board.ConfigureExtTrigger(true, 0, 1, 2000, 75, 1, 0), QV_E_IMPEDANCE);
}

// An acquisition record of the defaults with the given mode, sizes and count.
QVACQUISITIONCONFIG Acquisition(uint32_t mode, int64_t rate, int64_t segmentSize, int64_t depth, uint32_t count) {
  QVACQUISITIONCONFIG r{};
  r.Size = sizeof r;
  r.SampleRate = rate;
  r.Mode = mode;
  r.SegmentCount = count;
  r.SegmentSize = segmentSize;
  r.Depth = depth;
  r.TriggerTimeout = -1;
  return r;
}

TEST_F(QuendaDeviceTest, RecordsAreValidatedAndCoercedAgainstMemoryImagesAndModes) {
  InstallFiles();
  auto& board = static_cast<CQuendaDevice&>(Start(0, "image1=0x20205:0x2 image2=erased"));
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  const int64_t memory = driver->systemTable()[0].info.MaxMemory;
  // Dual mode: the guard (16 words of 8 samples... 16 samples) and the overhead of 8 + 112.
  const int64_t limit = memory / 2 - 16 - 120;
  const struct {
    uint32_t mode;
    int64_t segmentSize, depth;
    uint32_t count;
    QV_STATUS refused;
    int64_t coercedSize, coercedDepth;
    uint32_t coercedCount, coercedMode;
  } cases[] = {
      {0x2, limit + 1, limit + 100, 1, QV_E_SEGMENT_SIZE, limit, limit, 1, 0x2},
      {0x2 | QV_MODE_HW_AVERAGING, 1024, 1024, 5000, QV_E_SEGMENT_COUNT, 1024, 1024, 4096, 0x2 | QV_MODE_HW_AVERAGING},
      {0x2 | QV_MODE_FLASH_IMAGE_2, 1024, 1024, 1, QV_E_ACQUISITION_MODE, 1024, 1024, 1, 0x2},
      // The averaging image: no longer segment than 65344 / 2 in dual mode.
      {0x2 | QV_MODE_FLASH_IMAGE_1, 40000, 40000, 1, QV_E_SEGMENT_SIZE, 32672, 32672, 1, 0x2 | QV_MODE_FLASH_IMAGE_1},
  };
  for (const auto& c : cases) {
    QVACQUISITIONCONFIG r = Acquisition(c.mode, 1'000'000'000, c.segmentSize, c.depth, c.count);
    EXPECT_EQ(board.ValidateAcquisitionConfig(r, false), c.refused) << c.mode << " " << c.segmentSize;
    EXPECT_EQ(board.ValidateAcquisitionConfig(r, true), QV_STATUS_COERCED) << c.mode;
    EXPECT_EQ(r.SegmentSize, c.coercedSize) << c.mode;
    EXPECT_EQ(r.Depth, c.coercedDepth) << c.mode;
    EXPECT_EQ(r.SegmentCount, c.coercedCount) << c.mode;
    EXPECT_EQ(r.Mode, c.coercedMode) << c.mode;
  }
  QVACQUISITIONCONFIG zero = Acquisition(0x2, 1'000'000'000, 0, 0, 1);
  EXPECT_EQ(board.ValidateAcquisitionConfig(zero, true), QV_E_SEGMENT_SIZE);
  // After a commit of the driver's segment averaging (its sums are 4-byte samples) the memory
  // still holds 8-bit samples: the same limit.
  const QVACQUISITIONCONFIG averaging = Acquisition(0x2 | QV_MODE_HW_AVERAGING, 1'000'000'000, 1024, 1024, 4);
  ASSERT_EQ(board.ApplyAcquisitionConfig(&averaging), QV_STATUS_SUCCESS);
  ASSERT_EQ(board.model().sampleSize, 4u);
  QVACQUISITIONCONFIG over = Acquisition(0x2, 1'000'000'000, limit + 1, limit + 1, 1);
  EXPECT_EQ(board.ValidateAcquisitionConfig(over, false), QV_E_SEGMENT_SIZE);
  QVACQUISITIONCONFIG at = Acquisition(0x2, 1'000'000'000, limit, limit, 1);
  EXPECT_EQ(board.ValidateAcquisitionConfig(at, false), QV_STATUS_SUCCESS);
}

// Under the external clock the samples are the clock's own (decimation 1, whatever row ran
// before); the record's external-clock field is 500 in single mode where the external clock may
// not run at the interleaved top rate, else 1000.
TEST_F(QuendaDeviceTest, TheExternalClockRunsUndecimatedAndFillsItsField) {
  auto& yarro = static_cast<CQuendaDevice&>(Start(0));
  auto& wenna = static_cast<CQuendaDevice&>(Start(1, "model=2"));
  ASSERT_EQ(driver->CountSystems(1).Count, 2);
  const QVACQUISITIONCONFIG internal = Acquisition(0x2, 100'000'000, 8192, 8192, 1);
  ASSERT_EQ(yarro.ApplyAcquisitionConfig(&internal), QV_STATUS_SUCCESS);
  EXPECT_EQ(yarro.decimation(), 10u);
  const struct {
    CQuendaDevice* board;
    uint32_t mode;
    uint32_t field;
  } cases[] = {{&yarro, 0x1, 500}, {&yarro, 0x2, 1000}, {&wenna, 0x1, 1000}};
  for (const auto& c : cases) {
    QVACQUISITIONCONFIG r = Acquisition(c.mode, 400'000'000, 8192, 8192, 1);
    r.ExtClock = 1;
    ASSERT_EQ(c.board->ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS) << c.mode;
    EXPECT_EQ(c.board->decimation(), 1u);
    EXPECT_EQ(c.board->acquisition().ExtClockParam, c.field) << c.board->model().boardType << " mode " << c.mode;
  }
}

// The processing images' own rules: the decimating image's segment sizes (powers of two from 256
// to 8192 in dual mode) and the streaming image's segment count.
TEST_F(QuendaDeviceTest, TheDecimatingAndStreamingImagesTakeTheirOwnSegmentRules) {
  InstallFiles();
  auto& board = static_cast<CQuendaDevice&>(Start(0, "image1=0x20405:0x8 image2=0x20305:0x4"));
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  QVACQUISITIONCONFIG r = Acquisition(0x2 | QV_MODE_FLASH_IMAGE_1, 1'000'000'000, 128, 128, 1);
  EXPECT_EQ(board.ValidateAcquisitionConfig(r, false), QV_E_SEGMENT_SIZE);
  EXPECT_EQ(board.ValidateAcquisitionConfig(r, true), QV_STATUS_COERCED);
  EXPECT_EQ(r.SegmentSize, 8192);
  r = Acquisition(0x2 | QV_MODE_FLASH_IMAGE_1, 1'000'000'000, 4096, 4096, 1);
  EXPECT_EQ(board.ValidateAcquisitionConfig(r, false), QV_STATUS_SUCCESS);
  r = Acquisition(0x2 | QV_MODE_FLASH_IMAGE_2, 1'000'000'000, 1024, 1024, 0x1FFFFFF);
  EXPECT_EQ(board.ValidateAcquisitionConfig(r, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.ValidateAcquisitionConfig(r, true), QV_STATUS_SUCCESS);
  EXPECT_EQ(r.SegmentCount, 0x1FFFFFFu);
}

TEST_F(QuendaDeviceTest, AnotherImageMarksTheCalibrationsPendingAndSendsTheClockAgain) {
  InstallFiles();
  auto& board = static_cast<CQuendaDevice&>(Start(0, "image1=0x20205:0x2"));
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ASSERT_EQ(board.SetSampleRate(500'000'000, 0, false, false), QV_STATUS_SUCCESS);
  board.msCalibrationPending = board.timingCalibrationPending = false;
  const size_t sent = CommandValues(0x810601).size();
  ASSERT_EQ(board.SetSampleRate(500'000'000, 0, false, false), QV_STATUS_SUCCESS);
  ASSERT_EQ(CommandValues(0x810601).size(), sent) << "unchanged: nothing sent";
  ASSERT_EQ(board.SelectFirmwareImage(1), QV_STATUS_SUCCESS);
  EXPECT_TRUE(board.msCalibrationPending);
  EXPECT_TRUE(board.timingCalibrationPending);
  ASSERT_EQ(board.SetSampleRate(500'000'000, 0, false, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(0x810601).size(), sent + 1);
}

TEST_F(QuendaDeviceTest, TriggerTimeOutsCountCaptureWordsInSixtyFourBits) {
  Start(0);
  Start(1, "model=2");
  ASSERT_EQ(driver->CountSystems(1).Count, 2);
  const struct {
    unsigned slot;
    uint32_t mode;
    int64_t rate, timeout;
    uint32_t ticks;
  } cases[] = {
      {0, 0x1, 2'000'000'000, 100'000'000, 1'250'000'000},  // 10 s, 16 samples a tick
      {1, 0x1, 1'000, 20'000'000, 125},                      // 2 s
      {1, 0x2, 1'000, 20'000'000, 250},
      {0, 0x2, 1'000'000, 4'300'000'000, 53'750'000},        // 430 s: past 32 bits of 100 ns
      {0, 0x2, 1'000'000'000, 4'300'000'000, 0xFFFFFFFF},    // more ticks than 32 bits: for ever
  };
  for (const auto& c : cases) {
    auto& board = static_cast<CQuendaDevice&>(*static_cast<CBoardDevice*>(buses[c.slot]->top()));
    Model(c.slot)->log().Clear();
    const QVACQUISITIONCONFIG r = [&] {
      QVACQUISITIONCONFIG a = Acquisition(c.mode, c.rate, 8192, 8192, 1);
      a.TriggerTimeout = c.timeout;
      return a;
    }();
    ASSERT_EQ(board.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS) << c.rate;
    uint32_t written = 0xDEAD;
    for (const auto& w : Writes(2, c.slot)) {
      if (w.address == 0x30) written = static_cast<uint32_t>(w.value);
    }
    EXPECT_EQ(written, c.ticks) << c.rate << " " << c.timeout;
  }
}

TEST_F(QuendaDeviceTest, CountsAtTheEndsOfTheirTypesAreRefusedOrFitted) {
  InstallFiles();
  CBoardDevice& board = Start(0);
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ExpectExtremeCountsRefusedOrFitted(board, Acquisition(0x2, 1'000'000'000, 4096, 4096, 1));
}

TEST_F(QuendaDeviceTest, AChainsBoardsTakeTheComputedCaptureWordsAndTinyRecordsAreRefusedFirst) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
  auto& master = static_cast<CQuendaDevice&>(Start(0));
  auto& slave = static_cast<CQuendaDevice&>(Start(1));
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  // Single mode: 16 samples a word, a guard of 16 and the adjustment of 176.
  QVACQUISITIONCONFIG r = Acquisition(0x1, 500'000'000, 4096, 2048, 3);
  r.TriggerDelay = 64;
  r.TriggerHoldoff = 160;
  // As a commit does: the slave first, then the master, which writes every board's words.
  ASSERT_EQ(slave.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS);
  ASSERT_EQ(master.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS);
  for (unsigned slot : {0u, 1u}) {
    EXPECT_EQ(Last(CommandValues(0x210009, slot)), (4096u + 16 + 176) / 16) << slot;
    EXPECT_EQ(Last(CommandValues(0x21000A, slot)), (160u + 16) / 16) << slot;
    EXPECT_EQ(Last(CommandValues(0x21000B, slot)), (2048u + 176 + 64) / 16) << slot;
    EXPECT_EQ(Last(CommandValues(0x21000C, slot)), 3u) << slot;
  }
  for (unsigned slot : {0u, 1u}) Model(slot)->log().Clear();
  const size_t sent = CommandValues(0x210009, 0).size();
  QVACQUISITIONCONFIG tiny = Acquisition(0x1, 500'000'000, 8, 8, 1);
  EXPECT_EQ(master.ApplyAcquisitionConfig(&tiny), QV_E_SEGMENT_SIZE);
  tiny = Acquisition(0x1, 500'000'000, 4096, 4096, 0);
  EXPECT_EQ(master.ApplyAcquisitionConfig(&tiny), QV_E_SEGMENT_COUNT);
  EXPECT_EQ(CommandValues(0x210009, 0).size(), sent);
  EXPECT_EQ(master.model().sampleOffset, 127);
  master.SetDataFormat(2);
  EXPECT_EQ(master.model().sampleSize, 4u);
  EXPECT_EQ(master.model().sampleOffset, -1);
}

// ---- the front ends' calibration ----

QVACQUISITIONCONFIG Acquisition(uint32_t mode, int64_t rate, int64_t segmentSize, int64_t depth, uint32_t count);

}  // namespace

CQuendaDevice& QuendaDeviceTest::StartCalibrating(unsigned slot, const std::string& attributes, uint32_t mode,
                                                  int64_t rate) {
  auto& board = static_cast<CQuendaDevice&>(Start(slot, attributes));
  EXPECT_GE(driver->CountSystems(0).Count, 1u);
  EXPECT_EQ(board.ApplyChannelConfig(nullptr, 0), QV_STATUS_SUCCESS);
  const QVACQUISITIONCONFIG r = Acquisition(mode, rate, 8192, 8192, 1);
  EXPECT_EQ(board.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS);
  return board;
}

namespace {

// The codes the model's analog side needs on an input and range (docs/sim/Quenda.md, "Analog
// model"): the null amplifier, the front-end offset and the converter's gain.
struct IdealCodes {
  double null, offset, gain;
};
IdealCodes Ideal(const sim::quenda::Profile& profile, unsigned input, unsigned adc, unsigned range) {
  const auto& e = profile.errors[input - 1][range];
  const bool narrowPath = sim::quenda::kRangeCodes[range] & 0x40;
  return {narrowPath ? 0 : 2048 + e.nullUv / 50, 2048 + 16 * e.offsetCodes,
          128 + (1 - 1 / profile.errors[adc - 1][range].gain) / 0.001};
}

// The captures a model log's "capture" lines show.
size_t Captures(const std::vector<std::string>& log) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& t) { return t.rfind("arm ", 0) == 0; }));
}

TEST_F(QuendaDeviceTest, FrontEndCalibrationReachesTheModelsCodesOnEveryRangeDualAndInterleaved) {
  auto& board = StartCalibrating();
  sim::quenda::Profile profile;
  sim::quenda::SeedErrors(0, &profile);
  const struct {
    uint32_t mode;
    int64_t rate;
  } modes[] = {{0x2, 1'000'000'000}, {0x1, 2'000'000'000}};
  for (const auto& m : modes) {
    QVACQUISITIONCONFIG r = Acquisition(m.mode, m.rate, 8192, 8192, 1);
    ASSERT_EQ(board.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS);
    ASSERT_EQ(board.SetAcquisitionMode(m.mode), QV_STATUS_SUCCESS);
    const bool interleaved = m.mode == 0x1;
    for (unsigned range = 0; range < std::size(sim::quenda::kRangesMv); ++range) {
      // Dual: both inputs on 1000 mV, input 1 alone on the others (the searches are each
      // input's own); interleaved, channel 1's input alone (input 2) with both converters on it,
      // on the ranges of each path (null amplifier or not, the 10 V path).
      const int32_t mv = static_cast<int32_t>(sim::quenda::kRangesMv[range]);
      if (interleaved && mv != 10000 && mv != 400 && mv != 100) continue;
      const std::vector<uint32_t> inputs = interleaved ? std::vector<uint32_t>{2} : mv == 1000 ? std::vector<uint32_t>{1, 2}
                                                                                             : std::vector<uint32_t>{1};
      for (uint32_t input : inputs) ASSERT_EQ(board.SetupInputFrontEnd(input, mv, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
      ASSERT_EQ(board.CalibrateFrontEnds(), QV_STATUS_SUCCESS) << mv;
      for (uint32_t input : inputs) {
        const auto& entry = board.calibrationEntry(input, range);
        const IdealCodes ideal = Ideal(profile, input, input, range);
        EXPECT_NEAR(entry.null, ideal.null, 2) << mv << " mV input " << input;
        // Averages resolve a tenth of a code: 1.6 offset steps.
        EXPECT_NEAR(entry.offset, ideal.offset, 4) << mv << " mV input " << input;
        EXPECT_NEAR(entry.gain, ideal.gain, 2) << mv << " mV input " << input;
        // A quarter of the range is 1024 relative offset steps (64 codes) whatever the range.
        EXPECT_NEAR(entry.dcScale, 1024, 40) << mv << " mV input " << input;
        EXPECT_FALSE(board.input(input).calibrationPending);
      }
      if (interleaved) {
        // The other converter's gain: of the five codes around this one's, the nearest its error.
        const double own = board.calibrationEntry(2, range).gain;
        const double other = std::clamp(Ideal(profile, 2, 1, range).gain, own - 2, own + 2);
        EXPECT_NEAR(static_cast<double>(Last(CommandValues(0x8103E0)) >> 8 & 0xFF), other, 1) << mv;
      }
    }
  }
}

TEST_F(QuendaDeviceTest, TheSecondConverterMatchesTheFirstWhenItsCodeLiesInsideTheWindow) {
  // Interleaved on input 2, whose converter has no gain error (ideal code 128): the other
  // converter's errors put its ideal 1 or 2 codes away, inside the two codes either side of the
  // first converter's code that its search tries. Matching swings, it lands as far from the first
  // converter's code as the ideals lie apart, whatever code the first one found. (Seeded errors
  // mostly lie outside the window; the test above checks its nearer end for them.)
  const double gains[] = {1.001, 0.999, 1.002};
  for (unsigned slot = 0; slot < std::size(gains); ++slot) {
    const std::string error = "error1_1000=0:0:" + std::to_string(gains[slot]);
    auto& board = StartCalibrating(slot, "analog=ideal " + error);
    QVACQUISITIONCONFIG r = Acquisition(0x1, 2'000'000'000, 8192, 8192, 1);
    ASSERT_EQ(board.ApplyAcquisitionConfig(&r), QV_STATUS_SUCCESS);
    ASSERT_EQ(board.SetAcquisitionMode(0x1), QV_STATUS_SUCCESS);
    ASSERT_EQ(board.SetupInputFrontEnd(2, 1000, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
    ASSERT_EQ(board.CalibrateFrontEnds(), QV_STATUS_SUCCESS) << error;
    const double own = board.calibrationEntry(2, 3).gain;
    const double other = static_cast<double>(Last(CommandValues(0x8103E0, slot)) >> 8 & 0xFF);
    EXPECT_NEAR(other - own, (1 - 1 / gains[slot]) / 0.001, 0.5) << error;
    Remove(slot);
  }
}

TEST_F(QuendaDeviceTest, CachedCodesAreReusedOnlyWhenAllowedAndNeverCalibrateDcWritesTheOffsetAlone) {
  auto& board = StartCalibrating();
  auto calibrate = [&](int32_t mv, int32_t dcOffset = 0) {
    Model()->events().Clear();
    EXPECT_EQ(board.SetupInputFrontEnd(1, mv, 1, 50, dcOffset, 0, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(board.CalibrateFrontEnds(), QV_STATUS_SUCCESS);
    return Captures(ModelLog("capture"));
  };
  SetParameter("FastDcCal", 1);
  board.ReadParameters();
  // A cold board's codes are used, not kept: FastDcCal has nothing to reuse.
  EXPECT_GT(calibrate(1000), 20u);
  EXPECT_GT(calibrate(1000), 20u);
  // Warm (past NoCalibrationDelay's 20 minutes): kept, and reused without a capture.
  machine.clock().Advance(21 * 60 * sim::kSecond);
  EXPECT_GT(calibrate(1000), 20u);
  const int16_t offset = board.calibrationEntry(1, 3).offset;
  EXPECT_GT(calibrate(400), 20u) << "another range needs its own";
  EXPECT_EQ(calibrate(1000), 0u);
  EXPECT_EQ(board.calibrationEntry(1, 3).offset, offset);
  // Without FastDcCal a request calibrates again.
  DeleteParameter("FastDcCal");
  board.ReadParameters();
  EXPECT_GT(calibrate(1000), 20u);
  // NeverCalibrateDc: a new range only moves the front-end offset by its DC offset.
  SetParameter("NeverCalibrateDc", 1);
  board.ReadParameters();
  EXPECT_EQ(calibrate(2000, 500), 0u);
  EXPECT_EQ(CommandValues(0x810421).size(), 1u);
  DeleteParameter("NeverCalibrateDc");
}

TEST_F(QuendaDeviceTest, AnUnreachableCodeFailsWithItsChannelUnlessErrorsAreIgnored) {
  const struct {
    const char* error;
    QV_STATUS status;
    QV_STATUS ignored;  // with IgnoreCalibError: the calibration goes on to the end or a later step
  } cases[] = {
      // A null beyond the DAC: the calibration voltage seen through it is out of reach next.
      {"error1_1000=200000:0:1", QV_E_CAL_COARSE_OFFSET, QV_E_CAL_DAC_RANGE},
      {"error1_1000=0:40:1", QV_E_CAL_FINE_OFFSET, QV_STATUS_SUCCESS},  // an offset past 1536 + 1023
      {"error1_1000=0:0:1.2", QV_E_CAL_GAIN, QV_STATUS_SUCCESS},        // a gain the code cannot bring down
  };
  unsigned slot = 0;
  for (const auto& c : cases) {
    auto& board = StartCalibrating(slot, c.error);
    // Input 1 is channel 2 of the board.
    ASSERT_EQ(board.SetupInputFrontEnd(1, 1000, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
    const size_t logged = LoggedTexts().size();
    EXPECT_EQ(board.CalibrateFrontEnds(), -(2 << 16) + c.status) << c.error;
    const auto texts = TextsSince(logged);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.rfind(std::to_string(c.status) + ", Channel 2 ", 0) == 0;
    })) << c.error;
    SetParameter("IgnoreCalibError", 1);
    board.ReadParameters();
    ASSERT_EQ(board.SetupInputFrontEnd(1, 1000, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
    EXPECT_EQ(board.CalibrateFrontEnds(), c.ignored) << c.error;
    DeleteParameter("IgnoreCalibError");
    Remove(slot++);
  }
}

TEST_F(QuendaDeviceTest, APositionBeyondTheOffsetDacsReachFailsBothSearchesUnlessErrorsAreIgnored) {
  // 64 offset codes to a converter code: the DAC's span moves the average some 32 codes either
  // way, short of the 64 codes (a quarter of the range) that each position search looks for.
  auto& board = StartCalibrating(0, "analog=ideal offset_steps=64");
  // Both inputs ask for calibration (channel 1 is input 2).
  const std::vector<std::string> searches{"-206, Channel 1 Pos. code -4095", "-206, Channel 1 Neg. code 4095",
                                          "-206, Channel 2 Pos. code -4095", "-206, Channel 2 Neg. code 4095"};
  const auto logged = [&](size_t since) {
    std::vector<std::string> texts = TextsSince(since);
    std::erase_if(texts, [](const std::string& t) { return t.find("Pos. code") == t.npos && t.find("Neg. code") == t.npos; });
    return texts;
  };
  ASSERT_EQ(board.SetupInputFrontEnd(1, 1000, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
  size_t since = LoggedTexts().size();
  EXPECT_EQ(board.CalibrateFrontEnds(), -(2 << 16) + QV_E_CAL_POSITION);
  EXPECT_EQ(logged(since), searches);
  SetParameter("IgnoreCalibError", 1);
  board.ReadParameters();
  ASSERT_EQ(board.SetupInputFrontEnd(1, 1000, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
  since = LoggedTexts().size();
  EXPECT_EQ(board.CalibrateFrontEnds(), QV_STATUS_SUCCESS);
  EXPECT_EQ(logged(since), searches);
  // No scale: a DC offset moves nothing.
  EXPECT_EQ(board.calibrationEntry(1, 3).dcScale, 0);
  DeleteParameter("IgnoreCalibError");
}

TEST_F(QuendaDeviceTest, ADcOffsetBeyondTheDacIsReducedStoredAndLoggedOnce) {
  auto& board = StartCalibrating();
  ASSERT_EQ(board.SetupInputFrontEnd(1, 400, 1, 50, 0, 0, 1), QV_STATUS_SUCCESS);
  ASSERT_EQ(board.CalibrateFrontEnds(), QV_STATUS_SUCCESS);
  const auto& entry = board.calibrationEntry(1, 4);
  ASSERT_GT(entry.dcScale, 0);
  // 400 mV would need about 4096 codes above the offset: the DAC's top gives some 200 mV.
  const size_t logged = LoggedTexts().size();
  for (int k = 0; k < 2; ++k) EXPECT_EQ(board.WriteDcOffset(1, 400), QV_STATUS_SUCCESS);
  const int32_t attained = board.input(1).dcOffset;
  EXPECT_NEAR(attained, 100.0 * (4095 - entry.offset) / entry.dcScale, 1);
  EXPECT_LT(attained, 400);
  const auto texts = TextsSince(logged);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "to " + std::to_string(attained) + " mV on channel 2"), 1);
  EXPECT_EQ(Last(CommandValues(0x810421)) & 0xFFF, 4095u);
  // Reachable again: attained, and the next unreachable one is logged again.
  EXPECT_EQ(board.WriteDcOffset(1, 50), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.WriteDcOffset(1, -400), QV_STATUS_SUCCESS);
  EXPECT_EQ(TextsSince(logged).size(), texts.size() + 1);
  EXPECT_EQ(board.WriteDcOffset(1, 2500), QV_E_DC_OFFSET);
  EXPECT_EQ(board.input(1).dcOffset, 0);
}

TEST_F(QuendaDeviceTest, TheExternalTriggersDelayBecomesEveryBoardsAlignmentWord) {
  // Without interleaving the word counts half samples: a delay of d samples is 2d. A delay out of
  // the word's reach is logged and limited, or with NoAdjExtTrigFail not applied; either way it
  // was measured.
  const struct {
    const char* attributes;
    bool noAdjust;
    uint32_t word;        // the alignment word written last (0: only the start's clearing)
    const char* logged;   // the delay logged as out of reach
  } cases[] = {
      {"ext_delay=5", false, 64 - 10, nullptr},
      {"ext_delay=20", false, 64 - 31, "-40"},
      {"ext_delay=20", true, 0, "-40"},
  };
  unsigned slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attributes << " NoAdjExtTrigFail " << c.noAdjust);
    if (c.noAdjust) SetParameter("NoAdjExtTrigFail", 1);
    auto& board = StartCalibrating(slot, c.attributes);
    ASSERT_EQ(board.ConfigureExtTrigger(true, 0, 1, 2000, 50, 1, 0), QV_STATUS_SUCCESS);
    ASSERT_TRUE(board.timingCalibrationPending);
    const size_t logged = LoggedTexts().size();
    EXPECT_EQ(board.RunExtTriggerCalibration(), QV_STATUS_SUCCESS);
    EXPECT_EQ(Last(CommandValues(0x815501, slot)), c.word);
    const auto texts = TextsSince(logged);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c.logged ? c.logged : "-"), c.logged ? 1 : 0);
    EXPECT_FALSE(board.timingCalibrationPending);
    // The configuration's external trigger is back, and the calibration is not run again.
    EXPECT_EQ(board.appliedEngine(0).range, 2000u);
    Model(slot)->events().Clear();
    EXPECT_EQ(board.RunExtTriggerCalibration(), QV_STATUS_SUCCESS);
    EXPECT_TRUE(CommandValues(0x815501, slot).empty());
    DeleteParameter("NoAdjExtTrigFail");
    Remove(slot++);
  }
}

TEST_F(QuendaDeviceTest, TheClockOutputSelectionSetsItsClockWordBits) {
  auto& board = StartBoard();
  ASSERT_EQ(board.SetSampleRate(1'000'000'000, 0, false, false), QV_STATUS_SUCCESS);
  const struct {
    uint32_t selection, bits, kept;
  } cases[] = {{1, 0x800, 1}, {2, 2, 2}, {3, 1, 3}, {7, 3, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(board.SetClockOut(c.selection), QV_STATUS_SUCCESS);
    EXPECT_EQ(Last(CommandValues(0x810601)), 0x4E0u | c.bits) << c.selection;
    EXPECT_EQ(board.quendaSettings().clockOut, c.kept);
  }
}

TEST_F(QuendaDeviceTest, OnlyTheMasterTakesTheExternalTriggerAndEnginesRunOut) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
  auto& master = static_cast<CQuendaDevice&>(Start(0));
  auto& slave = static_cast<CQuendaDevice&>(Start(1));
  const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
  ASSERT_EQ(count.Count, 1) << count.Status;
  EXPECT_EQ(slave.ConfigureExtTrigger(true, 0, 1, 2000, 50, 1, 0), QV_E_NO_EXT_TRIGGER);
  EXPECT_EQ(slave.ConfigureExtTrigger(false, 0, 1, 2000, 50, 1, 0), QV_STATUS_SUCCESS);
  // Channel 3 is the second board's channel 1 (input 2); -2 its external trigger; five triggers on
  // channel 1 take the first board's four engines and find none for the fifth.
  QVTRIGGERCONFIG triggers[3] = {{sizeof(QVTRIGGERCONFIG), 1, 1, 10, 3, 1, 2000, 50, {}},
                                 {sizeof(QVTRIGGERCONFIG), 2, 1, 0, -1, 1, 10000, 1'000'000, {}},
                                 {sizeof(QVTRIGGERCONFIG), 3, 0, 20, 0, 1, 2000, 50, {}}};
  ASSERT_EQ(master.ApplyTriggerConfig(triggers, 3), QV_STATUS_SUCCESS);
  QVTRIGGERCONFIG read[3] = {};
  for (uint32_t i = 0; i < 3; ++i) read[i].TriggerIndex = i + 1;
  master.ReadTriggerConfig(read, 3);
  EXPECT_EQ(read[0].Source, 3);
  EXPECT_EQ(read[0].Level, 10);
  EXPECT_EQ(read[1].Source, -1);
  EXPECT_EQ(read[1].ExtRange, 10000u);
  EXPECT_EQ(read[2].Source, 0);
  EXPECT_EQ(read[2].Level, 20);
  EXPECT_EQ(slave.appliedEngine(1).input, 1);
  QVTRIGGERCONFIG many[5];
  for (uint32_t i = 0; i < 5; ++i) many[i] = {sizeof(QVTRIGGERCONFIG), i + 1, 1, 0, 1, 1, 2000, 50, {}};
  EXPECT_EQ(master.ApplyTriggerConfig(many, 4), QV_STATUS_SUCCESS);
  EXPECT_EQ(master.ApplyTriggerConfig(many, 5), QV_E_NO_FREE_ENGINE);
}

// The alignment reads 128 samples of the board's square wave from wherever the capture put them:
// from every start in a period both rising edges are there, a period apart.
TEST(QuendaMsEdgeTest, TwoEdgesOfTheSquareWaveLieInTheSearchWindowFromEveryStart) {
  for (int64_t start = 0; start < sim::quenda::kSquarePeriod; ++start) {
    std::vector<uint8_t> window(128);
    for (size_t i = 0; i < window.size(); ++i) window[i] = sim::quenda::SquareWave(start + static_cast<int64_t>(i));
    int32_t first = -1, second = -1;
    ASSERT_EQ(quenda::CQuendaDevice::FindEdges(window.data(), 128, &first, &second), QV_STATUS_SUCCESS) << start;
    EXPECT_EQ(second - first, sim::quenda::kSquarePeriod) << start;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
