// The high-speed board device in the test process on simulated Quenda boards: the model each
// identity record selects, the add-on's processor at bring-up, and the interrupt causes the
// service routine acts on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "BoardFixture.h"
#include "QvFirmwareTool.h"
#include "QvBoardRegisters.h"
#include "QvPlx9000.h"
#include "QvQuendaDevice.h"
#include "QvQuendaFamily.h"

namespace qv::kdrv::test {
namespace {

using quenda::CQuendaDevice;

// A board that counts the interrupts it claimed and the DPCs that ran.
class CountingDevice final : public CQuendaDevice {
 public:
  using CQuendaDevice::CQuendaDevice;
  bool InterruptService() override {
    const bool claimed = CQuendaDevice::InterruptService();
    if (claimed) ++claims;
    return claimed;
  }
  void InterruptDpc() override {
    CQuendaDevice::InterruptDpc();
    ++dpcs;
  }
  std::atomic<int> claims{0}, dpcs{0};
};

const BoardFamily& CountingFamily() {
  static const BoardFamily family = [] {
    BoardFamily f = quenda::kQuendaFamily;
    f.createDevice = &CreateBoardDevice<CountingDevice>;
    return f;
  }();
  return family;
}

class QuendaDeviceTest : public BoardTest {
 protected:
  QuendaDeviceTest() : BoardTest(CountingFamily(), "Quenda") {}
  CountingDevice& StartBoard(const std::string& attributes = "") {
    return static_cast<CountingDevice&>(Start(0, attributes));
  }
  // The shipped files with one 32-bit word of the image file changed.
  static void InstallFiles(size_t patchedWord = 0, uint32_t value = 0) {
    for (auto [name, bytes] : tools::firmware::HighSpeedFiles()) {
      if (patchedWord && name == "QvQuenda.qvi") std::memcpy(bytes.data() + 4 * patchedWord, &value, 4);
      InstallFile(name, bytes);
    }
  }
  // Waits (a bounded while) for the DPC thread to have run count DPCs.
  static bool DpcsRan(const CountingDevice& board, int count) {
    for (int i = 0; i < 10000 && board.dpcs < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return board.dpcs >= count;
  }
};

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
}

TEST_F(QuendaDeviceTest, AnImageFileWithAnOversizedAddonEntryIsInvalid) {
  // Header 144 bytes, entries of 56: the second (the add-on image's) size is word 13.
  InstallFiles((144 + 56 + 13 * 4) / 4, 0x300001);
  auto& board = StartBoard();
  EXPECT_FALSE(board.selection().imageFileValid);
  EXPECT_TRUE(Logged(0x80070046, "QvQuenda.qvi"));
  InstallFiles((144 + 56 + 13 * 4) / 4, 0x300000);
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

// The add-on flash's events since count of them.
std::vector<std::string> Since(const std::vector<std::string>& texts, size_t count) {
  return {texts.begin() + static_cast<ptrdiff_t>(std::min(count, texts.size())), texts.end()};
}

size_t Erases(const std::vector<std::string>& events) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("erase block ", 0) == 0 && e.find("done") == std::string::npos;
  }));
}

TEST_F(QuendaDeviceTest, AddonFlashWritesEraseEachTouchedBlockOnceAndKeepWhatTheyDoNotWrite) {
  auto& board = StartBoard();
  struct Case {
    uint32_t offset;
    uint32_t length;
    const char* erase;    // the one block erased
    const char* program;  // the one run programmed
  };
  const Case cases[] = {
      {0x3C0000, 8, "erase block 30", "program 0x3C0000 +131072"},
      {0x70000, 508, "erase block 3", "program 0x60000 +131072"},
  };
  for (const Case& c : cases) {
    const uint32_t block = c.offset & ~0x1FFFFu;
    std::vector<uint8_t> before(0x20000), after(0x20000);
    ASSERT_EQ(board.ReadAddonFlash(before.data(), block, 0x20000), QV_STATUS_SUCCESS);
    std::vector<uint8_t> data(before.begin() + (c.offset - block), before.begin() + (c.offset - block) + c.length);
    // The header keeps its signature: change only the bytes after the first 8 (or the version).
    for (size_t i = 0; i < data.size(); ++i) {
      if (i < 4 || i >= 8) data[i] = static_cast<uint8_t>(data[i] & (0xA5 + i));
    }
    const size_t count = ModelLog("addon-flash").size();
    EXPECT_EQ(board.WriteAddonFlash(data.data(), c.offset, c.length, 2), QV_STATUS_SUCCESS);
    const auto events = Since(ModelLog("addon-flash"), count);
    EXPECT_EQ(Erases(events), 1u) << c.erase;
    EXPECT_NE(std::find(events.begin(), events.end(), c.erase), events.end()) << c.erase;
    EXPECT_NE(std::find(events.begin(), events.end(), c.program), events.end()) << c.program;
    ASSERT_EQ(board.ReadAddonFlash(after.data(), block, 0x20000), QV_STATUS_SUCCESS);
    std::copy(data.begin(), data.end(), before.begin() + (c.offset - block));
    EXPECT_TRUE(before == after) << c.program;
  }
}

TEST_F(QuendaDeviceTest, AddonFlashWritesFailOnABoardWithoutProcessorOrAddonOrOnAStuckPart) {
  const uint8_t data[8] = {};
  auto& noProcessor = static_cast<CQuendaDevice&>(Start(0, "fpga=erased"));
  EXPECT_EQ(noProcessor.WriteAddonFlash(data, 0x70000, sizeof data, 0), QV_E_FLASH_BAD);
  auto& noAddon = static_cast<CQuendaDevice&>(Start(1, "addon=absent"));
  EXPECT_EQ(noAddon.WriteAddonFlash(data, 0x70000, sizeof data, 0), QV_E_ADDON_MISSING);
  EXPECT_TRUE(ModelLog("addon-flash", 1).empty());
  // A bit that will not program fails the write, and so does a part that stays busy, in bounded
  // virtual time.
  auto& board = static_cast<CQuendaDevice&>(Start(2));
  ASSERT_EQ(Control("addon-flash stuck 0x70004 0x01", 2).rfind("ok", 0), 0u);
  EXPECT_EQ(board.WriteAddonFlash(data, 0x70000, sizeof data, 2), QV_STATUS_UNNECESSARY);
  ASSERT_EQ(Control("addon-flash busy stuck", 2).rfind("ok", 0), 0u);
  const sim::Time start = Now();
  EXPECT_EQ(board.WriteAddonFlash(data, 0x70000, sizeof data, 2), QV_STATUS_UNNECESSARY);
  EXPECT_LT(Now() - start, 300 * sim::kSecond);
}

TEST_F(QuendaDeviceTest, AProcessingEndIsClaimedAndChangesNothing) {
  auto& board = StartBoard();
  constexpr uint32_t kMask = board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingEnd;
  board.EnableBoardInterruptMask(kMask);
  ASSERT_EQ(Control("raise 0x400000").rfind("ok", 0), 0u);
  ASSERT_TRUE(DpcsRan(board, 1));
  EXPECT_GE(board.claims, 1);
  // No cause was taken for an end: every mask bit stays, nothing latched.
  EXPECT_EQ(board.interruptMask() & kMask, kMask);
  EXPECT_EQ(board.interruptLatch(), 0u);
}

TEST_F(QuendaDeviceTest, AnEndOfAcquisitionMasksItsCausesAndLeavesTheDmaRunning) {
  auto& board = StartBoard();
  board.EnableBoardInterruptMask(board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingDone);
  Model()->log().Clear();
  ASSERT_EQ(Control("raise 0x200").rfind("ok", 0), 0u);
  ASSERT_TRUE(DpcsRan(board, 1));
  EXPECT_EQ(board.interruptMask() & (board::kCauseEnd | board::kCauseTrigger | board::kCauseProcessingDone), 0u);
  for (const auto& write : Writes(CBoardHardware::kBarPlx)) EXPECT_NE(write.address, plx::kDmaCsr0);
}

}  // namespace
}  // namespace qv::kdrv::test
