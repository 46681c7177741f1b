// The eight-channel board device in the test process on simulated Ferrox boards: Parameters
// values, the model each capability set makes, the sample clock and channel mode, and the capture
// window of a committed acquisition.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "QvFerroxDevice.h"
#include "QvFerroxFamily.h"

namespace qv::kdrv::test {
namespace {

using ferrox::CFerroxDevice;

// Command codes whose data words the tests read back with CommandValues, so a check sees what the
// simulated board was sent and not just what the device object remembers.
constexpr uint32_t kCmdClockWord = 0x2410000, kCmdChannelMode = 0x814501;

class FerroxDeviceTest : public BoardTest {
 protected:
  FerroxDeviceTest() : BoardTest(ferrox::kFerroxFamily, "Ferrox") {}
  // The cast is unchecked. It holds because the fixture is built with kFerroxFamily, whose boards
  // are CFerroxDevice objects.
  CFerroxDevice& StartBoard(const std::string& attributes = "") { return static_cast<CFerroxDevice&>(Start(0, attributes)); }
  static std::string Name(const CFerroxDevice& board) {
    QVSYSTEMINFO info{};
    info.BoardCount = 1;
    board.GetBoardName(info);
    return info.BoardName;
  }
};

TEST_F(FerroxDeviceTest, ParametersAreBoundedAndAbsentOnesKeepTheirDefaults) {
  auto& board = StartBoard();
  SetParameter("DTriggerSensitivity", 1000);
  SetParameter("NoCalibrationDelay", 5000);
  SetParameter("ZeroTrigAddrOffset", 1);
  // The board was started before the values were set, so they have to be read again: 1000 is cut
  // to 255 and 5000 to 1440, while parameters that were not set keep their defaults.
  board.ReadParameters();
  EXPECT_EQ(board.settings().dTriggerSensitivity, 255);
  EXPECT_EQ(board.ferroxSettings().noCalibrationDelay, 1440u);
  EXPECT_TRUE(board.settings().zeroTrigAddrOffset);
  EXPECT_FALSE(board.settings().zeroTrigAddress);
  EXPECT_EQ(board.ferroxSettings().clockOut, 1u);
  EXPECT_EQ(board.ferroxSettings().adcOffsetAdjust, 17u);
  EXPECT_EQ(board.GetTrigAddrOffset(), 0);
}

TEST_F(FerroxDeviceTest, TheCapabilityWordsMakeTheBoardTypeAndName) {
  const struct {
    const char* attributes;
    uint32_t boardType;
    const char* name;
    uint32_t engines;
  } cases[] = {
      {"", 169, "QVLYRA89", 17},
      {"bits=12 channels=2 maxrate=20", 65, "QVLYND21", 5},
      {"bits=14 channels=8 maxrate=100", 167, "QVLYRA87", 17},
      {"bits=12 channels=1 maxrate=10", 176, "QVLYND10", 3},
      {"device=0x422 channels=4 maxrate=50", 148, "RUNAVG2", 9},
      // A processor that never starts: the largest model is assumed.
      {"fpga=erased", 169, "QVLYRA89", 17},
  };
  // Each case in a slot of its own: the slot's flash and EEPROM are made at its first start.
  unsigned slot = 0;
  for (const auto& c : cases) {
    auto& board = static_cast<CFerroxDevice&>(Start(slot, c.attributes));
    EXPECT_EQ(board.model().boardType, c.boardType) << c.attributes;
    EXPECT_EQ(Name(board), c.name) << c.attributes;
    // Two engines for each channel and one external engine: 8 channels give 17, 1 channel gives 3.
    // What this compares is the board's channel count.
    EXPECT_EQ(2 * board.channels() + 1, c.engines) << c.attributes;
    Remove(slot++);
  }
}

TEST_F(FerroxDeviceTest, RangesTheBoardCannotHaveAreAFatalConfiguration) {
  auto& board = StartBoard();
  // A board with readable ranges is the baseline; without it the flag checked after the restart
  // would prove nothing.
  ASSERT_FALSE(board.fatalConfiguration());
  // Neither range list readable: a board without ranges.
  ASSERT_EQ(Control("nios fail 0x2800000").substr(0, 2), "ok");
  ASSERT_EQ(Control("nios fail 0x2700000").substr(0, 2), "ok");
  // Taken before the restart, so that only texts logged by the second start are searched.
  const size_t before = LoggedTexts().size();
  // The ranges are read while the board starts, so the failing commands take effect only through a
  // restart.
  Restart(board);
  EXPECT_TRUE(board.fatalConfiguration());
  EXPECT_FALSE(board.modelRecognised());
  const auto texts = TextsSince(before);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Fatal Bad Hardware Configuration"), texts.end());
}

TEST_F(FerroxDeviceTest, RatesComeFromTheBoardsTableAndARepeatedRateWritesNothing) {
  auto& board = StartBoard("maxrate=100 extclock=100000000");
  ASSERT_EQ(board.rateTable().size(), 17u);
  EXPECT_EQ(board.SetSampleRate(1000, 0, false, false), QV_STATUS_SUCCESS);
  // The clock stays at the board's 100 MHz and the decimation makes the low rate: 100,000,000 /
  // 100,000 = 1000 samples a second.
  EXPECT_EQ(board.clockWord(), 100u);
  EXPECT_EQ(board.decimation(), 100000u);
  // A rate that is not in the table is refused, not rounded to a neighbour.
  EXPECT_EQ(board.SetSampleRate(3'000'000, 0, false, false), QV_E_SAMPLE_RATE);
  // With the external clock selected the lower limit is exact: 1,999,999 Hz is refused and
  // 2,000,000 Hz is taken.
  EXPECT_EQ(board.SetSampleRate(1'999'999, 0, true, false), QV_E_EXT_CLOCK_FREQUENCY);
  EXPECT_EQ(board.SetSampleRate(2'000'000, 0, true, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.clockWord(), 0x82u);
  // Counted after the first successful call, so an equal count below shows that the same rate sent
  // no second clock word.
  const size_t words = CommandValues(kCmdClockWord).size();
  EXPECT_EQ(board.SetSampleRate(2'000'000, 0, true, false), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(kCmdClockWord).size(), words);
}

TEST_F(FerroxDeviceTest, TheChannelModeIsBoundedByTheBoardsChannels) {
  auto& board = StartBoard("channels=4");
  EXPECT_EQ(board.SetChannelMode(-1), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.activeChannels(), 4u);
  // Four active channels are sent as 1; a started eight-channel board sends 0.
  EXPECT_EQ(CommandValues(kCmdChannelMode).back(), 1u);
  EXPECT_EQ(board.SetChannelMode(8), QV_E_ACQUISITION_MODE);
  // Being within the channel count is not enough: 3 is refused on a board of four channels.
  EXPECT_EQ(board.SetChannelMode(3), QV_E_ACQUISITION_MODE);
  EXPECT_EQ(board.SetChannelMode(2), QV_STATUS_SUCCESS);
  // Mode 2 of four channels: channels 1 and 3 carry data.
  EXPECT_EQ(board.MapChannelNumber(3), 3);
  EXPECT_EQ(board.MapChannelNumber(2), QV_E_CHANNEL_INDEX);
  // Numbers that name no channel are not errors here: 0 stays 0, and -5 becomes -1, the number
  // that trigger rows use for the external source.
  EXPECT_EQ(board.MapChannelNumber(0), 0);
  EXPECT_EQ(board.MapChannelNumber(-5), -1);
}

// One segment whose size equals its depth, with the other fields zero. The window checks below
// start from these 8192 samples.
QVACQUISITIONCONFIG Acquisition(int64_t rate, uint32_t mode, int64_t timeout) {
  QVACQUISITIONCONFIG a{};
  a.Size = sizeof a;
  a.SampleRate = rate;
  a.Mode = mode;
  a.SegmentCount = 1;
  a.Depth = a.SegmentSize = 8192;
  a.TriggerTimeout = timeout;
  return a;
}

TEST_F(FerroxDeviceTest, TheCommitWritesTheAdjustedWindowInSlots) {
  auto& board = StartBoard();
  const QVACQUISITIONCONFIG a = Acquisition(125'000'000, 8, -1);
  ASSERT_EQ(board.CommitAcquisition(&a), QV_STATUS_SUCCESS);
  // Mode 8 at 125 MS/s: padding 31, the trigger-address lead of 2 samples added back.
  EXPECT_EQ(board.GetTrigAddrOffset(), -2);
  // 8192 + 31 = 8223 for the depth; the segment also takes the lead of 2, giving 8225. In mode 8 a
  // slot is one sample, so the registers get the same numbers.
  EXPECT_EQ(board.captureWindow().depth, 8223);
  EXPECT_EQ(board.captureWindow().segmentSize, 8225);
  EXPECT_EQ(CommandValues(0x210009).back(), 8225u);
  EXPECT_EQ(CommandValues(0x21000B).back(), 8223u);
  EXPECT_EQ(CommandValues(0x21000C).back(), 1u);
  // Mode 1: slots of 8 samples, padding 80, no lead.
  const QVACQUISITIONCONFIG single = Acquisition(125'000'000, 1, -1);
  ASSERT_EQ(board.CommitAcquisition(&single), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.captureWindow().segmentSize, 8272);
  // The window is kept in samples and written in slots: 8192 + 80 = 8272 samples, and 8272 / 8 =
  // 1034.
  EXPECT_EQ(CommandValues(0x210009).back(), 8272u / 8);
}

TEST_F(FerroxDeviceTest, TheTriggerTimeoutUsesItsWhole64BitValue) {
  auto& board = StartBoard();
  // The timeout counts units of 100 ns. 4,300,000,000 is just above 2^32, so a value cut to 32
  // bits would leave 5,032,704, about half a second instead of 430 s. 0xFFFFFFFF stands both for
  // no timeout (0 or -1) and for a result too large: 430 s at 125 MS/s would be 53,750,000,000
  // ticks.
  const struct {
    int64_t rate;
    int64_t timeout;
    uint32_t ticks;
  } cases[] = {
      {1'000'000, 4'300'000'000, 430'000'000},  // 430 s at 1 MS/s, 8 channels: 8 samples a tick
      {1'000'000, 0, 0xFFFFFFFF},
      {1'000'000, -1, 0xFFFFFFFF},
      {125'000'000, 4'300'000'000, 0xFFFFFFFF},  // more ticks than 32 bits hold
  };
  for (const auto& c : cases) {
    const QVACQUISITIONCONFIG a = Acquisition(c.rate, 8, c.timeout);
    ASSERT_EQ(board.CommitAcquisition(&a), QV_STATUS_SUCCESS);
    EXPECT_EQ(board.triggerTimeoutTicks(), c.ticks) << c.rate << " " << c.timeout;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
