// A board's bring-up, its registry values and the add-on board's initialisation.
#include <algorithm>

#include "BoardFixture.h"
#include "QvDrvMessages.h"
#include "QvRegKey.h"

namespace qv::kdrv::test {
namespace {

using Texts = std::vector<std::string>;

// For tests that read what the very first start logs: the level has to be in the family already,
// because the registry's level is not read until a count.
class BringUpTest : public BoardTest {
 protected:
  BringUpTest() : BoardTest(LoggingFamily()) {}
};

bool Contains(const Texts& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(BoardTest, BoardOptionsAndParametersAreCappedOrDefaulted) {
  // No maker's key: the defaults.
  CBoardDevice& board = Start();
  // These are the values that must differ from the ones set below, or the second half of the test
  // would prove nothing.
  EXPECT_EQ(board.settings().clockSkew, 6);
  EXPECT_EQ(board.settings().pulseOut, 0u);
  EXPECT_TRUE(board.settings().slaveOption);
  EXPECT_EQ(board.settings().extTrigEnable, 0u);
  EXPECT_EQ(board.settings().dTriggerSensitivity, 128);
  // The numbers lie beyond their ranges and are cut to the upper limit, not refused: 100 becomes
  // 48, 9 becomes 5, 7 becomes 3 and the sensitivity of 1000 becomes 255.
  SetBoardOption("ClockSkew", 100);
  SetBoardOption("PulseOut", 9);
  SetBoardOption("ExtTrigEnable", 7);
  SetBoardOption("SlaveOption", 0);
  SetParameter("DTriggerSensitivity", 1000);
  Restart(board);
  // The restart and the count both run before the settings are compared, so this test does not
  // tell which of the two reads which key.
  driver->CountSystems(0);
  EXPECT_EQ(board.settings().clockSkew, 48);
  EXPECT_EQ(board.settings().pulseOut, 5u);
  EXPECT_FALSE(board.settings().slaveOption);
  EXPECT_EQ(board.settings().extTrigEnable, 3u);
  EXPECT_EQ(board.settings().dTriggerSensitivity, 255);
}

TEST_F(BoardTest, AParameterDeletedSinceTheLastReadFallsBackToItsDefault) {
  CBoardDevice& board = Start();
  SetParameter("SkipCheckFirmware", 1);
  SetParameter("ZeroDepthAdjust", 1);
  SetParameter("DTriggerSensitivity", 40);
  SetParameter("OffsetHwAverage", 9);
  SetParameter("DebugTrickle", 3);
  board.ReadParameters();
  // Checks that the values were taken in before they are deleted; otherwise the defaults found
  // afterwards could simply never have changed.
  ASSERT_TRUE(board.skipCheckFirmware);
  ASSERT_EQ(board.settings().offsetHwAverage, 9);
  for (const char* name : {"SkipCheckFirmware", "ZeroDepthAdjust", "DTriggerSensitivity", "OffsetHwAverage", "DebugTrickle"}) {
    DeleteParameter(name);
  }
  // Reading again must reset a setting whose value is gone, not leave the number from the last
  // read.
  board.ReadParameters();
  EXPECT_FALSE(board.skipCheckFirmware);
  EXPECT_FALSE(board.settings().zeroDepthAdjust);
  EXPECT_EQ(board.settings().dTriggerSensitivity, kDefaultTriggerSensitivity);
  EXPECT_EQ(board.settings().offsetHwAverage, kDefaultOffsetHwAverage);
  EXPECT_EQ(board.settings().debugTrickle, 0);
}

// Nothing is written before the first count reads the level; the start's refusal of a firmware
// file (here: no image file) is held until then.
TEST_F(BoardTest, EventLogLevelZeroSilencesTheDriverFromTheNextCountOn) {
  CBoardDevice& board = Start();
  EXPECT_TRUE(LoggedTexts().empty());
  // Reads the level and lets out the entry held since the start, which is why the file's refusal
  // stands before the system's text.
  driver->CountSystems(0);
  const Texts first{"QvKarst.qvi", "System 20230000 initialized"};
  EXPECT_EQ(LoggedTexts(), first);
  EXPECT_EQ(LoggedIds().front(), QVDRV_MSG_QVI_OPEN_FAILED);
  SetParameter("EventLogLevel", 0);
  // This count takes in level 0, so neither the restart nor the next count adds to the log.
  driver->CountSystems(1);
  Restart(board);
  driver->CountSystems(0);
  EXPECT_EQ(LoggedTexts(), first);
}

TEST_F(BringUpTest, EachAddonTestThatFailsIsLoggedAndMarksTheAddon) {
  const struct Row {
    std::vector<std::string> knobs;
    const char* text;
    bool dataTestRuns;
  } rows[] = {
      {{"addon spi-fail 1"}, "AddonInit: Spi chip select #1 test error.", false},
      {{"addon spi-fail 2"}, "AddonInit: Spi chip select #2 test error.", false},
      {{"addon spi-fail 3"}, "AddonInit: Spi chip select #3 test error.", false},
      {{"addon spi-fail 4"}, "AddonInit: Spi chip select #4 test error.", false},
      {{"addon spi-fail 5"}, "AddonInit: Spi chip select #5 test error.", false},
      {{"addon spi-fail 6"}, "AddonInit: Spi chip select #6 test error.", false},
      {{"addon spi-test 62"}, "AddonInit: QVTB_ADDON_SPI_TEST_RD error.", false},
      {{"addon spi-data bad"}, "AddonInit: Spi data test error.", true},
      // The interface test's failure is logged and the tests go on.
      {{"addon scratch2 bad"}, "AddonInit: QVTB_ADDON_HIO_TEST error", true},
  };
  unsigned slot = 0;
  for (const Row& row : rows) {
    // Each row gets a new board in its own slot, so a fault switched on for one row does not reach
    // the next.
    CBoardDevice& board = Start(slot, "");
    // The faults are set after the start, so that the bring-up runs without them and
    // LoadBoardOptions is the call that meets them.
    for (const auto& knob : row.knobs) ASSERT_EQ(Control(knob, slot), "ok") << knob;
    // Drops the commands of the bring-up, which would otherwise be taken for the data test below.
    Model(slot)->events().Clear();
    const size_t before = LoggedTexts().size();
    EXPECT_EQ(board.LoadBoardOptions(true), QV_E_ADDON_INIT) << row.text;
    EXPECT_EQ(TextsSince(before), Texts{row.text});
    EXPECT_TRUE(board.selection().addonUpdate) << row.text;
    // Command 0x812001 in the model's log tells whether the data test was reached. A chip select's
    // failure ends the tests before it, while the interface test's failure does not, though both
    // return the same error.
    EXPECT_EQ(CommandValues(0x812001, slot).empty(), !row.dataTestRuns) << row.text;
    ++slot;
  }
}

TEST_F(BringUpTest, AnAddonThatNeverConfiguresTimesOutAfterFourSeconds) {
  CBoardDevice& board = Start();
  ASSERT_EQ(Control("addon-fpga never on"), "ok");
  // The start left the add-on configured, so it is reset with the fault on to make it configure
  // anew.
  board.ResetAddonBoard();
  const size_t before = LoggedTexts().size();
  const sim::Time start = Now();
  EXPECT_EQ(board.LoadBoardOptions(true), QV_E_ADDON_INIT);
  // The time is the manual clock's and covers the whole call, so it would also show a second wait
  // added to the timeout.
  EXPECT_NEAR(static_cast<double>(Now() - start), 4.0 * sim::kSecond, 0.1 * sim::kSecond);
  EXPECT_EQ(TextsSince(before), Texts{"AddonInit: QVTB_ADDON_STAT_CONFIG_DONE Timeout"});
  EXPECT_TRUE(board.selection().addonUpdate);
}

TEST_F(BringUpTest, BoardsThatDoNotComeUpStayVisibleButFormNoSystem) {
  const struct Row {
    const char* attributes;
    Texts texts;  // among those the start logs
    QV_STATUS countStatus;
  } rows[] = {
      // The processor does not start: image 0 marked, the count answers -63 until it is updated.
      {"fpga=damaged", {"NiosInit error: timeout"}, QV_E_FIRMWARE_VERSION},
      {"eeprom=erased", {"DeviceInitialize Error"}, QV_STATUS_SUCCESS},
      {"addon=absent", {"Addon board not connected."}, QV_STATUS_SUCCESS},
  };
  unsigned slot = 0;
  for (const Row& row : rows) {
    const size_t before = LoggedTexts().size();
    CBoardDevice& board = Start(slot, row.attributes);
    const Texts texts = TextsSince(before);
    // Looks for the texts among the others, since a start logs more than the row names.
    for (const auto& text : row.texts) EXPECT_TRUE(Contains(texts, text)) << row.attributes << ": " << text;
    EXPECT_TRUE(Contains(texts, "QvKarst Device Started")) << row.attributes;
    // Each row finds number 0 although the slot moves on, because the board before it has been
    // removed.
    EXPECT_EQ(board.name().ToAnsi(), "\\Device\\QvKarstDevice0");
    // No system is formed in any row, but the damaged image alone turns the count's status into an
    // error.
    const QVDRV_SYSTEM_COUNT_OUT count = driver->CountSystems(0);
    EXPECT_EQ(count.Status, row.countStatus) << row.attributes;
    EXPECT_EQ(count.Count, 0) << row.attributes;
    // Must come last in the pass: a board left in place would be part of the next row's count and
    // would keep its device name.
    Remove(slot++);
  }
}

TEST_F(BoardTest, ARestartedBoardWithoutBusMasteringSaysSo) {
  // With the files in place no refusal of a missing one is logged, which would upset the exact
  // number of entries below.
  InstallFirmwareFiles();
  // The value 3 sets bits 0 and 1 of the PCI command register, I/O and memory access, and leaves
  // bit 2, bus mastering, clear.
  CBoardDevice& board = Start(0, "command=3");
  // The first count reads the log level and writes what the start held back, so the entries after
  // it are the restart's alone.
  driver->CountSystems(0);
  const size_t before = LoggedTexts().size();
  Restart(board);
  const auto ids = LoggedIds();
  ASSERT_EQ(ids.size(), before + 2);
  EXPECT_EQ(ids[before], QVDRV_MSG_NO_BUS_MASTER);
  EXPECT_EQ(LoggedTexts().back(), "QvKarst Device Started");
  EXPECT_FALSE(board.busMasterAvailable());
}

}  // namespace
}  // namespace qv::kdrv::test
