// The Medra calibration on the simulated Medra board's converters in the test process: each
// channel's main and second converter searched against the model's ideal, the order SendCalib
// writes them, the passes by rate, the direct input, a search that cannot succeed, the capture
// rate, and the timing calibration of both channels against the model's optimum.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "BoardFixture.h"
#include "KarstReferenceSource.h"
#include "QvDrvMessages.h"
#include "QvMedraDevice.h"
#include "QvMedraFamily.h"
#include "QvSimKarst.h"
#include "QvTimingFft.h"

namespace qv::kdrv::test {
namespace {

using medra::CMedraDevice;
using sim::karst::AnalogErrors;
using sim::karst::kPingPongConverters;

constexpr uint32_t kCmdCalDac = 0x810010, kCmdTrim = 0x810004;
constexpr int64_t k200 = 200'000'000;
constexpr uint32_t kClass200 = 2;

// A 14-bit code floored to its 16-bit step (-1.5 on average), the sample offset (-4) taken off.
constexpr double kAverageBias = 4 - 1.5;
double Gain(const AnalogErrors::Converter& c, int code) { return c.gain * (1 + (code - 2048) * AnalogErrors::kGainPerCode); }

class MedraCalibrationTest : public BoardTest {
 protected:
  explicit MedraCalibrationTest(const BoardFamily& family = medra::kMedraFamily) : BoardTest(family, "Medra") {}
  // A one-board system at a rate (dual channel); slots 0 to 5 are the model tests' boards with
  // the digital trigger.
  CMedraDevice& StartAt(unsigned slot, int64_t rate) {
    auto& board = static_cast<CMedraDevice&>(Start(slot));
    slot_ = slot;
    driver->CountSystems(0);
    QVACQUISITIONCONFIG r = {};
    r.Size = sizeof r;
    r.SampleRate = rate;
    r.Mode = 2;
    r.SegmentCount = 1;
    r.Depth = 4096;
    r.SegmentSize = 8192;
    r.TriggerTimeout = -1;
    EXPECT_EQ(board.ApplyAcquisitionConfig(&r), 1);
    Model(slot)->events().Clear();
    return board;
  }
  // The calibration DACs written since the log was cleared: "n=code" in order.
  std::vector<std::string> DacWrites() {
    std::vector<std::string> writes;
    for (const std::string& text : ModelLog("nios", slot_)) {
      std::istringstream words(text);
      std::string name, value;
      if (!(words >> name >> value)) continue;
      const uint32_t command = std::stoul(name, nullptr, 16);
      if ((command & 0xFFF0FF) == kCmdCalDac) {
        writes.push_back(std::to_string(command >> 8 & 0xF) + "=" + std::to_string(std::stoul(value, nullptr, 16) & 0xFFF));
      }
    }
    return writes;
  }
  size_t Captures() { return ModelLog("capture", slot_).size(); }
  size_t TrimWrites() {
    size_t n = 0;
    for (const std::string& text : ModelLog("nios", slot_)) {
      n += (std::stoul(text.substr(0, text.find(' ')), nullptr, 16) & 0xFF00FF) == kCmdTrim;
    }
    return n;
  }
  unsigned slot_ = 0;
};

TEST_F(MedraCalibrationTest, BothConvertersOfEachChannelMeetTheModelsIdealWhileInterleaved) {
  CMedraDevice& board = StartAt(0, k200);
  ASSERT_TRUE(board.IsPingPongActive());
  const struct {
    uint32_t range, impedance;
  } rows[] = {{1000, 50}, {2000, 50}, {400, 1'000'000}};
  const AnalogErrors errors;
  for (const auto& row : rows) {
    for (uint32_t channel : {1u, 2u}) {
      const auto& main = errors.pingPong[channel - 1][0];
      const auto& second = errors.pingPong[channel - 1][1];
      const int mainGainBefore = static_cast<int>(board.calDacCode(kPingPongConverters[channel - 1][0].gainDac));
      const int secondGainBefore = static_cast<int>(board.calDacCode(kPingPongConverters[channel - 1][1].gainDac));
      ASSERT_EQ(board.SetupChannelFrontEnd(channel, row.range, 0, row.impedance), 1) << row.range << " " << channel;
      const uint32_t index = board.GetInputRangeIndex(channel);
      const int16_t* refs = board.calibration().references[index];
      const int16_t* codes = board.calibration().frontEnd[channel][index];
      const double h = CBoardDevice::GetRangeHalfScale(index);
      // Offsets: each converter's sum at +-h/50 crosses 0 (the main's by pass 1, the second's
      // matched to it), each with its gain DAC as it was.
      const auto offset = [&](const AnalogErrors::Converter& c, int gainCode) {
        const double atInput = 32768 * Gain(c, gainCode) * (SourceVolts(refs[2]) + SourceVolts(refs[3])) / (2 * h);
        return 2048 + (-c.offset - kAverageBias - atInput) / AnalogErrors::kOffsetPerCode;
      };
      // Gains: the main converter's difference at +-0.9 h is the ADC's; the second's the main's.
      const double target = static_cast<double>((AdcReading(refs[0]) - AdcReading(refs[1])) * 32768 / static_cast<int64_t>(h));
      const double wanted = target * h / (32768 * (SourceVolts(refs[0]) - SourceVolts(refs[1])));
      const double mainGain = 2048 + (wanted / main.gain - 1) / AnalogErrors::kGainPerCode;
      const double secondGain = 2048 + (Gain(main, codes[kFeSecondGain]) / second.gain - 1) / AnalogErrors::kGainPerCode;
      const std::string where = std::to_string(row.range) + " mV " + std::to_string(row.impedance) + " Ohm channel " +
                                std::to_string(channel);
      EXPECT_NEAR(codes[kFeSecondOffset], offset(main, mainGainBefore), 1) << where << " main offset";
      EXPECT_NEAR(codes[kFeOffset], offset(second, secondGainBefore), 1.5) << where << " second offset";
      EXPECT_NEAR(codes[kFeSecondGain], mainGain, 1) << where << " main gain";
      EXPECT_NEAR(codes[kFeGain], secondGain, 1) << where << " second gain";
    }
  }
  // SendCalib: codes 0 to 3 onto DACs 6, 5, 2, 1 and 8, 7, 4, 3.
  const auto& fe = board.calibration().frontEnd;
  const uint32_t i1 = board.GetInputRangeIndex(1), i2 = board.GetInputRangeIndex(2);
  Model(slot_)->events().Clear();
  ASSERT_EQ(board.SendCalib(1), 1);
  ASSERT_EQ(board.SendCalib(2), 1);
  std::vector<std::string> expected;
  for (uint32_t k = 0; k < 4; ++k) expected.push_back(std::to_string("\x06\x05\x02\x01"[k]) + "=" + std::to_string(fe[1][i1][k]));
  for (uint32_t k = 0; k < 4; ++k) expected.push_back(std::to_string("\x08\x07\x04\x03"[k]) + "=" + std::to_string(fe[2][i2][k]));
  EXPECT_EQ(DacWrites(), expected);
  EXPECT_EQ(board.SendCalib(3), QV_E_CHANNEL_INDEX);
}

TEST_F(MedraCalibrationTest, OnlyTheMainConvertersAreSearchedOutOfPingPongAndTheDirectInputKeepsMidScaleGains) {
  CMedraDevice& board = StartAt(1, 50'000'000);
  ASSERT_FALSE(board.IsPingPongActive());
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  const int16_t* codes = board.calibration().frontEnd[1][board.GetInputRangeIndex(1)];
  EXPECT_EQ(codes[kFeOffset], 2048);
  EXPECT_EQ(codes[kFeGain], 2048);
  EXPECT_NE(codes[kFeSecondOffset], 2048);
  for (const std::string& write : DacWrites()) {
    if (write.starts_with("6=") || write.starts_with("2=")) {
      EXPECT_EQ(write.substr(2), "2048") << write;
    }
  }
  // The direct input: its gain codes both mid-scale.
  ASSERT_EQ(board.SetupChannelFrontEnd(2, 1000, 0x8, 50), 1);
  EXPECT_EQ(board.GetInputRangeIndex(2), 0u);
  EXPECT_EQ(board.calibration().frontEnd[2][0][kFeGain], 2048);
  EXPECT_EQ(board.calibration().frontEnd[2][0][kFeSecondGain], 2048);
}

TEST_F(MedraCalibrationTest, ASlowRateCapturesAt40MSsAndComesBack) {
  CMedraDevice& board = StartAt(2, 10'000'000);
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 2000, 0, 50), 1);
  const auto decimations = CommandValues(0x811101, slot_);
  ASSERT_GE(decimations.size(), 2u);
  EXPECT_EQ(decimations.front(), 1u) << "40 MHz undivided";
  EXPECT_EQ(decimations.back(), 4u);
  EXPECT_EQ(board.clock().rate, 10'000'000);
  EXPECT_FALSE(board.calibrating());
}

TEST_F(MedraCalibrationTest, AnUnreachableOffsetFailsWithTheChannelUnlessIgnored) {
  CMedraDevice& board = StartAt(3, 100'000'000);
  Control("analog offset 2 main 40000", slot_);
  EXPECT_EQ(board.SetupChannelFrontEnd(2, 1000, 0, 50), -(2 * 65536 + 203));
  EXPECT_TRUE(Logged(QVDRV_MSG_CALIBRATION_ERROR, "-203, Channel 2 code 0"));
  EXPECT_FALSE(board.calibrating());
  SetParameter("IgnoreCalibError", 1);
  board.ReadParameters();
  EXPECT_EQ(board.SetupChannelFrontEnd(2, 1000, 0, 50), 1);
  DeleteParameter("IgnoreCalibError");
}

// A timing channel's delay from its kept trims, in ps.
double Delay(const uint8_t* entry, uint32_t timingChannel) {
  return entry[timingChannel] * AnalogErrors::kCoarsePs + entry[4 + timingChannel] * AnalogErrors::kFinePs;
}

TEST_F(MedraCalibrationTest, TimingMatchesEachChannelsConvertersAndASecondCommitWritesTheStoredTrims) {
  CMedraDevice& board = StartAt(4, k200);
  ASSERT_EQ(board.CalibrateAll(), 1);
  const uint8_t* entry = board.calibration().timing[kClass200];
  const AnalogErrors errors;
  for (uint32_t channel : {1u, 2u}) {
    const auto& main = errors.pingPong[channel - 1][0];
    const auto& second = errors.pingPong[channel - 1][1];
    const uint32_t reference = kPingPongConverters[channel - 1][0].timingChannel;
    const uint32_t measured = kPingPongConverters[channel - 1][1].timingChannel;
    EXPECT_EQ(entry[reference], 5) << channel;
    const double mismatch = (Delay(entry, measured) + second.delay) - (Delay(entry, reference) + main.delay);
    EXPECT_LE(std::abs(mismatch), AnalogErrors::kFinePs) << channel;
  }
  EXPECT_EQ(board.lastTimingClass(), static_cast<int32_t>(kClass200));
  EXPECT_FALSE(board.calibrating());

  // The same rate class again: the four timing channels' stored trims, no capture.
  Model(slot_)->events().Clear();
  ASSERT_EQ(board.CalibrateTimingFft(), 1);
  EXPECT_EQ(Captures(), 0u);
  EXPECT_EQ(TrimWrites(), 8u);
}

TEST_F(MedraCalibrationTest, AMinimumAtCoarseZeroMovesTheReferenceToSix) {
  CMedraDevice& board = StartAt(5, k200);
  Control("analog delay 1 second 500", slot_);
  ASSERT_EQ(board.CalibrateTimingFft(), 1);
  const uint8_t* entry = board.calibration().timing[kClass200];
  EXPECT_EQ(entry[1], 6) << "timing channel 1, channel 1's reference";
  const double mismatch = (Delay(entry, 0) + 500) - Delay(entry, 1);
  EXPECT_LE(std::abs(mismatch), AnalogErrors::kFinePs);
}

// The search leaves each channel's image spur at least 100 times below the one at equal trims
// (docs/sim/Medra.md).
TEST_F(MedraCalibrationTest, TheSearchLowersEachChannelsImageSpurByTheModelsFactor) {
  CMedraDevice& board = StartAt(1, k200);
  ASSERT_EQ(board.SetupForFftCalib(true), 1);
  for (uint32_t channel : {1u, 2u}) {
    SCOPED_TRACE(channel);
    for (const auto& converter : kPingPongConverters[channel - 1]) {
      ASSERT_EQ(board.SetTimingTrim(converter.timingChannel, 5, false, false), 1);
      ASSERT_EQ(board.SetTimingTrim(converter.timingChannel, 5, false, true), 1);
    }
    int32_t bin = CTimingFft::kUnknownBin;
    int64_t equalTrims = 0, matched = 0;
    ASSERT_EQ(board.SelectCalSource(channel, 3), 1);
    ASSERT_EQ(board.MeasureSpurPower(channel, &bin, &equalTrims), 1);
    EXPECT_EQ(bin, 1024 - 301);
    ASSERT_EQ(board.CalibrateTimingChannelFft(channel), 1);
    ASSERT_EQ(board.SelectCalSource(channel, 3), 1);
    ASSERT_EQ(board.MeasureSpurPower(channel, &bin, &matched), 1);
    EXPECT_GE(equalTrims, 100 * std::max<int64_t>(matched, 1));
    ASSERT_EQ(board.SelectCalSource(channel, 0), 1);
  }
  EXPECT_EQ(board.SetupForFftCalib(false), 1);
  EXPECT_FALSE(board.calibrating());
}

// A Medra board whose clock refuses 10 MS/s on request: the calibration capture's restore fails.
class RestoreFailingDevice : public CMedraDevice {
 public:
  using CMedraDevice::CMedraDevice;
  QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) override {
    if (refuse10MSs && rate == 10'000'000) return QV_E_SAMPLE_RATE;
    return CMedraDevice::SetSampleRate(rate, rateHigh, external, referenceClock);
  }
  bool refuse10MSs = false;
};

class MedraRestoreTest : public MedraCalibrationTest {
 protected:
  MedraRestoreTest() : MedraCalibrationTest(FamilyMaking<RestoreFailingDevice>(medra::kMedraFamily)) {}
};

// A re-apply that fails leaves the calibration flag set: later front-end set-ups calibrate
// nothing until a calibration runs through and clears it.
TEST_F(MedraRestoreTest, AFailingReapplyKeepsTheFlagUntilACalibrationRunsThrough) {
  auto& board = static_cast<RestoreFailingDevice&>(StartAt(0, 10'000'000));
  board.refuse10MSs = true;
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 2000, 0, 50), QV_E_SAMPLE_RATE);
  EXPECT_TRUE(board.calibrating());
  Model(0)->events().Clear();
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  EXPECT_EQ(Captures(), 0u) << "calibrated nothing";
  board.refuse10MSs = false;
  ASSERT_EQ(board.CalibrateFrontEnd(1), 1);
  EXPECT_GT(Captures(), 0u);
  EXPECT_FALSE(board.calibrating());
}

}  // namespace
}  // namespace qv::kdrv::test
