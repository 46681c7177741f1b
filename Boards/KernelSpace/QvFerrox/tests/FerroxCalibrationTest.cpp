// The eight-channel board's calibration in the test process on the Ferrox model's analog side:
// the searches against the model's ideal codes for every range of the profile, the failures the
// model's knobs cause, the ignore mask, the warm-up and FastDcCal, the saved block, the sine source.
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "QvDrvMessages.h"
#include "QvFerroxDevice.h"
#include "QvFerroxFamily.h"

namespace qv::kdrv::test {
namespace {

using ferrox::CFerroxDevice;

constexpr uint32_t kCmdFrontEndSettings = 0x2510000, kCmdSourceSelect = 0x812404;
constexpr sim::Time kMinute = 60 * sim::kSecond;

class FerroxCalibrationTest : public BoardTest {
 protected:
  FerroxCalibrationTest() : BoardTest(ferrox::kFerroxFamily, "Ferrox") {}
  CFerroxDevice& StartBoard(const std::string& attributes = "", unsigned slot = 0) {
    return static_cast<CFerroxDevice&>(Start(slot, attributes));
  }
  static QVCHANNELCONFIG Channel(uint32_t index, uint32_t range, uint32_t impedance = 50) {
    return {sizeof(QVCHANNELCONFIG), index, 1, range, impedance, 0, 0, 0};
  }
  // The system's channels committed (those whose setting changed are calibrated).
  static QV_STATUS Commit(CFerroxDevice& board, std::vector<QVCHANNELCONFIG> rows) {
    return static_cast<CBoardDevice&>(board).ApplyChannelConfig(rows.data(), static_cast<uint32_t>(rows.size()));
  }
  // The model's ideal code of a kind ("coarse", "fine", "gain") for position 1.
  double Ideal(const std::string& kind, unsigned slot = 0) {
    const std::string reply = Control("analog ideal 1", slot);
    return std::stod(reply.substr(reply.find(kind + "=") + kind.size() + 1));
  }
  size_t Captures(unsigned slot = 0) {
    size_t arms = 0;
    for (const std::string& text : ModelLog("capture", slot)) arms += text.rfind("arm ", 0) == 0;
    return arms;
  }
};

TEST_F(FerroxCalibrationTest, EveryRangeAndImpedanceOfTheProfileEndsWithinOneCodeOfTheIdeal) {
  // A slot's flash is made for the variant of its first start: the second variant has its own.
  const struct {
    unsigned slot;
    const char* attributes;
    uint32_t impedance;
    std::vector<uint32_t> ranges;
  } boards[] = {
      {0, "channels=1", 50, {2000, 1000, 500, 200, 100}},
      {0, "channels=1", 1'000'000, {20000, 10000, 4000, 2000, 1000, 400, 200}},
      {1, "channels=1 device=0x402 bits=12", 50, {2000, 100}},
  };
  for (const auto& b : boards) {
    const unsigned slot = b.slot;
    CFerroxDevice& board = StartBoard(b.attributes, slot);
    for (uint32_t range : b.ranges) {
      SCOPED_TRACE(std::string(b.attributes) + " " + std::to_string(range) + " mV at " + std::to_string(b.impedance));
      ASSERT_EQ(Commit(board, {Channel(1, range, b.impedance)}), QV_STATUS_SUCCESS);
      const ferrox::FERROX_CAL_ENTRY& entry = board.calEntry(1);
      // The model's ideal is worked out in floating point for the source as the calibration left
      // it; a tenth of a code covers its rounding at the smallest ranges.
      constexpr double kOneCode = 1.1;
      EXPECT_NEAR(entry.gain, Ideal("gain", slot), kOneCode);
      if (board.secondVariant()) {
        // Its half scale is 512 coarse steps of 32 codes; the position search leaves the coarse
        // DAC at the offset's code.
        EXPECT_NEAR(entry.scale, 512, 1);
      } else {
        EXPECT_NEAR(entry.coarse, Ideal("coarse", slot), kOneCode);
        // The mean less the data format's offset is brought to 0: a fine step is a quarter code.
        EXPECT_NEAR(entry.fine, Ideal("fine", slot) + 4 * board.model().sampleOffset, kOneCode);
      }
      EXPECT_FALSE(board.frontEndState(1).calibrationNeeded);
    }
    Remove(slot);
  }
}

TEST_F(FerroxCalibrationTest, TheModelsFaultsGiveTheirStatusWithTheChannel) {
  // The second variant in a slot of its own (a slot's flash is made for its first variant).
  const struct {
    unsigned slot;
    const char* attributes;
    const char* knob;
    QV_STATUS status;
  } cases[] = {
      {0, "", "analog offset-unreachable 1", QV_E_CAL_COARSE_OFFSET - 65536},
      {0, "", "analog gain-limit 1", QV_E_CAL_GAIN - 65536},
      {0, "", "analog fine-dead 1", QV_E_CAL_FINE_OFFSET - 65536},
      {1, "device=0x402", "analog scale-unreachable 1", QV_E_CAL_POSITION - 65536},
      {0, "", "analog trim-dead on", QV_E_CAL_DAC_RANGE},
      {0, "", "analog reference never", QV_E_CAL_REFERENCE_ADC},
      {0, "", "analog measurement never", QV_E_CAL_CAPTURE},
      {0, "", "analog valid-every 40", QV_E_CAL_ADC},
      {0, "", "capture busy stuck", QV_E_CAL_BUSY_TIMEOUT},
  };
  for (const auto& c : cases) {
    const unsigned slot = c.slot;
    CFerroxDevice& board = StartBoard(std::string("channels=1 ") + c.attributes, slot);
    ASSERT_EQ(Control(c.knob, slot), "ok") << c.knob;
    EXPECT_EQ(board.CalibrateAll(), c.status) << c.knob;
    EXPECT_FALSE(board.frontEndState(1).calibrationNeeded) << c.knob;
    Remove(slot);
  }
}

TEST_F(FerroxCalibrationTest, AnIgnoredChannelsFailureIsLoggedButDoesNotFailTheBoard) {
  for (const uint32_t ignored : {0u, 3u}) {
    SetParameter("IgnoreCalibError", ignored);
    CFerroxDevice& board = StartBoard("channels=2");
    board.ReadParameters();
    // Channel 2 sits at position 5.
    ASSERT_EQ(Control("analog offset-unreachable 5"), "ok");
    const size_t logged = LoggedTexts().size();
    const QV_STATUS failure = QV_E_CAL_COARSE_OFFSET - 2 * 65536;
    EXPECT_EQ(Commit(board, {Channel(1, 1000), Channel(2, 1000)}), ignored ? QV_STATUS_SUCCESS : failure) << ignored;
    const std::string text = std::to_string(failure) + " (channel 2, reason 203)";
    EXPECT_EQ(TextsSince(logged), std::vector<std::string>{text}) << ignored;
    Remove(0);
  }
  DeleteParameter("IgnoreCalibError");
}

TEST_F(FerroxCalibrationTest, NeverCalibrateDcWritesTheFrontEndAndCalibratesNothing) {
  SetParameter("NeverCalibrateDc", 1);
  CFerroxDevice& board = StartBoard("channels=1");
  board.ReadParameters();
  Model()->events().Clear();
  ASSERT_EQ(Commit(board, {Channel(1, 500)}), QV_STATUS_SUCCESS);
  EXPECT_EQ(CommandValues(kCmdFrontEndSettings).size(), 1u);
  EXPECT_EQ(Captures(), 0u);
  DeleteParameter("NeverCalibrateDc");
}

TEST_F(FerroxCalibrationTest, CodesFoundInTheWarmUpAreUsedButNeitherReusedNorSaved) {
  SetParameter("FastDcCal", 1);
  CFerroxDevice& board = StartBoard("channels=1");
  board.ReadParameters();
  // 10 minutes: calibrated, not reusable.
  machine.clock().Advance(10 * kMinute - Now());
  Model()->events().Clear();
  ASSERT_EQ(Commit(board, {Channel(1, 1000)}), QV_STATUS_SUCCESS);
  EXPECT_FALSE(board.calEntry(1).valid);
  EXPECT_EQ(board.SaveCalibration(0x80000000), QV_E_CAL_INCOMPLETE);
  ASSERT_EQ(Commit(board, {Channel(1, 500)}), QV_STATUS_SUCCESS);
  Model()->events().Clear();
  ASSERT_EQ(Commit(board, {Channel(1, 1000)}), QV_STATUS_SUCCESS);
  EXPECT_GT(Captures(), 0u) << "calibrated again";
  // 25 minutes: what is calibrated now is reused without a capture.
  machine.clock().Advance(25 * kMinute - Now());
  ASSERT_EQ(Commit(board, {Channel(1, 500)}), QV_STATUS_SUCCESS);
  const ferrox::FERROX_CAL_ENTRY found = board.calEntry(1);
  EXPECT_TRUE(found.valid);
  ASSERT_EQ(Commit(board, {Channel(1, 1000)}), QV_STATUS_SUCCESS);
  Model()->events().Clear();
  ASSERT_EQ(Commit(board, {Channel(1, 500)}), QV_STATUS_SUCCESS);
  EXPECT_EQ(Captures(), 0u) << "reused";
  EXPECT_EQ(CommandValues(0x810000 + 0x420).back() & 0xFFF, found.coarse);
  EXPECT_EQ(CommandValues(0x810000 + 0x424).back() & 0xFFF, found.gain);

  // Saved as block 1 with the valid bits of the word and the block's old bits (erased: all ones);
  // the add-on's initialisation reads it back.
  const uint32_t word = 0x80000000, old = 0xFFFFFFFF, index = board.CalEntryIndex(1);
  ASSERT_EQ(board.SaveCalibration(word), QV_STATUS_SUCCESS);
  ASSERT_EQ(board.InitAddon(true), QV_STATUS_SUCCESS);
  EXPECT_EQ(board.storedCalibration().validBits, (word | (~(old << 1) & (word << 1) & old)) & 0xAAAAAAAAu);
  const ferrox::FERROX_CAL_ENTRY& stored = board.storedCalibration().entries[0][index];
  EXPECT_EQ(stored.coarse, found.coarse);
  EXPECT_EQ(stored.fine, found.fine);
  EXPECT_EQ(stored.gain, found.gain);
  DeleteParameter("FastDcCal");
}

TEST_F(FerroxCalibrationTest, ASearchEndingAtALimitTakesTheSavedCodes) {
  CFerroxDevice& board = StartBoard("channels=1");
  // After the warm-up: the codes found are saved as block 1, which the add-on's initialisation
  // reads back as the stored copy.
  machine.clock().Advance(25 * kMinute - Now());
  ASSERT_EQ(Commit(board, {Channel(1, 1000)}), QV_STATUS_SUCCESS);
  const ferrox::FERROX_CAL_ENTRY found = board.calEntry(1);
  ASSERT_EQ(board.SaveCalibration(0x80000000), QV_STATUS_SUCCESS);
  ASSERT_EQ(board.InitAddon(true), QV_STATUS_SUCCESS);
  ASSERT_EQ(Commit(board, {Channel(1, 1000)}), QV_STATUS_SUCCESS);
  // A fine DAC without effect, then a gain out of reach: each search ends at a limit and the
  // saved codes are written in its place.
  const struct {
    const char* knob;
    uint32_t dac, code;
  } cases[] = {{"analog fine-dead 1", 0x820, found.fine}, {"analog gain-limit 1", 0x424, found.gain}};
  for (const auto& c : cases) {
    ASSERT_EQ(Control(c.knob), "ok");
    Model()->events().Clear();
    EXPECT_EQ(board.CalibrateAll(), QV_STATUS_SUCCESS) << c.knob;
    EXPECT_EQ(CommandValues(0x810000 + c.dac).back() & 0xFFF, c.code) << c.knob;
  }
  EXPECT_EQ(CommandValues(0x810000 + 0x420).back() & 0xFFF, found.coarse);
}

TEST_F(FerroxCalibrationTest, TheSecondVariantMovesOnlyTheCoarseDacForANewDcOffset) {
  CFerroxDevice& board = StartBoard("channels=1 device=0x402 input1=dc:0", 2);
  QVCHANNELCONFIG row = Channel(1, 1000);
  ASSERT_EQ(Commit(board, {row}), QV_STATUS_SUCCESS);
  auto mean = [&] {
    int64_t value = 0;
    EXPECT_EQ(board.PrepareCalibration(true), QV_STATUS_SUCCESS);
    EXPECT_EQ(board.MeasureChannelMeanForced(1, &value), QV_STATUS_SUCCESS);
    EXPECT_EQ(board.PrepareCalibration(false), QV_STATUS_SUCCESS);
    return static_cast<double>(value) / CFerroxDevice::kMeanScale;
  };
  const double before = mean();
  Model(2)->events().Clear();
  row.DcOffset = 250;
  ASSERT_EQ(Commit(board, {row}), QV_STATUS_SUCCESS);
  EXPECT_TRUE(CommandValues(kCmdFrontEndSettings, 2).empty()) << "no front-end word";
  EXPECT_EQ(CommandValues(0x810000 + 0x420, 2).size(), 1u) << "the coarse DAC once";
  EXPECT_EQ(Captures(2), 0u) << "nothing calibrated";
  // A quarter of the range is 16384 codes.
  EXPECT_NEAR(before - mean(), 16384, 16384 * 0.02);
}

TEST_F(FerroxCalibrationTest, TheSineSourceTakesItsCodeByFrequency) {
  CFerroxDevice& board = StartBoard();
  const struct {
    uint32_t hz;
    QV_STATUS status;
    std::vector<uint32_t> codes;
  } cases[] = {{1'000'000, 1, {2, 10, 2}}, {50'000, 1, {4, 12, 4}}, {500'000, QV_E_CALIBRATION_MODE, {}}};
  for (const auto& c : cases) {
    const size_t before = CommandValues(kCmdSourceSelect).size();
    EXPECT_EQ(board.SelectCalSource(2, c.hz), c.status) << c.hz;
    const std::vector<uint32_t> all = CommandValues(kCmdSourceSelect);
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<ptrdiff_t>(before), all.end()), c.codes) << c.hz;
  }
}

}  // namespace
}  // namespace qv::kdrv::test
