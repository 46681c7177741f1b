// The Karst front-end calibration on the simulated board's analog model in the test process: the
// offset, gain and midpoint searches against the model's errors, the DACs SendCalib writes, the
// DC-offset DAC, the cached codes' reuse and a search that cannot succeed.
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "BoardFixture.h"
#include "KarstReferenceSource.h"
#include "QvDrvMessages.h"
#include "QvKarstDevice.h"
#include "QvSimKarst.h"

namespace qv::kdrv::test {
namespace {

using karst::CKarstDevice;
using sim::karst::AnalogErrors;

constexpr uint32_t kCmdCalDac = 0x810010;
constexpr int kOffsetDac[2] = {5, 7}, kGainDac[2] = {1, 3};

// A 12-bit code floored to its 16-bit step (uniform noise makes that -7.5 on average), with the
// driver's sample offset (-16) taken off.
constexpr double kAverageBias = 16 - 7.5;
double Gain(unsigned converter, int code) {
  return AnalogErrors{}.gain[converter] * (1 + (code - 2048) * AnalogErrors::kGainPerCode);
}

// The uptime the calibrations' warm-up compares.
struct UptimeProbe : CKarstDevice {
  using CBoardDevice::UptimeMinutes;
};

class KarstCalibrationTest : public BoardTest {
 protected:
  // A one-board system (its front ends came up before it, uncalibrated).
  CKarstDevice& StartSystem() {
    auto& board = static_cast<CKarstDevice&>(Start());
    driver->CountSystems(0);
    Model()->events().Clear();
    return board;
  }
  // The calibration DACs written since the log was cleared: "n=code" in order.
  std::vector<std::string> DacWrites() {
    std::vector<std::string> writes;
    for (const std::string& text : ModelLog("nios")) {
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
  size_t Captures() { return ModelLog("capture").size(); }
};

TEST_F(KarstCalibrationTest, EveryReferenceRowComesWithinTheAdcsToleranceOfItsVoltages) {
  CKarstDevice& board = StartSystem();
  ASSERT_EQ(board.MeasureCalibReferences(-1), 1);
  for (uint32_t index = 0; index < 16; ++index) {
    const int64_t h = CBoardDevice::GetRangeHalfScale(index);
    const bool tenVolts = index / 2 == 7;
    const int64_t full = std::min<int64_t>(h * 9 / 10, tenVolts ? 200'000 : 220'000);
    const int64_t targets[6] = {full, -full, h / 50, -h / 50, h / 2, -h / 2};
    for (unsigned k = 0; k < (tenVolts ? 4u : 6u); ++k) {
      EXPECT_LE(std::abs(AdcReading(board.calibration().references[index][k]) - targets[k]), 183) << index << " " << k;
    }
    if (tenVolts) {
      EXPECT_EQ(board.calibration().references[index][4], 2048);
    }
  }
  EXPECT_EQ(board.MeasureCalibReferences(16), QV_E_MISC);
}

TEST_F(KarstCalibrationTest, OffsetGainAndSpanCodesMeetTheModelsIdealInEveryRange) {
  CKarstDevice& board = StartSystem();
  const struct {
    uint32_t range, impedance;
  } rows[] = {{100, 50}, {1000, 50}, {2000, 50}, {10000, 50}, {100, 1'000'000}, {1000, 1'000'000}, {2000, 1'000'000}};
  for (const auto& row : rows) {
    for (uint32_t channel : {1u, 2u}) {
      const unsigned converter = channel - 1;
      const int gainBefore = static_cast<int>(board.calDacCode(kGainDac[converter]));
      ASSERT_EQ(board.SetupChannelFrontEnd(channel, row.range, 0, row.impedance), 1) << row.range << " " << channel;
      const uint32_t index = board.GetInputRangeIndex(channel);
      const int16_t* refs = board.calibration().references[index];
      const int16_t* codes = board.calibration().frontEnd[channel][index];
      const double h = CBoardDevice::GetRangeHalfScale(index);
      // Offset: the sum of the averages at +-h/50 crosses 0 (the gain DAC as it was).
      const double atInput = 32768 * Gain(converter, gainBefore) * (SourceVolts(refs[2]) + SourceVolts(refs[3])) / (2 * h);
      const double offset = 2048 + (-AnalogErrors{}.offset[converter] - kAverageBias - atInput) / AnalogErrors::kOffsetPerCode;
      // Gain: the averages at +-0.9 h differ by the ADC's difference in full-scale codes.
      const double target = static_cast<double>((AdcReading(refs[0]) - AdcReading(refs[1])) * 32768 / static_cast<int64_t>(h));
      const double wanted = target * h / (32768 * (SourceVolts(refs[0]) - SourceVolts(refs[1])));
      const double gain = 2048 + (wanted / AnalogErrors{}.gain[converter] - 1) / AnalogErrors::kGainPerCode;
      // Span: half the DC-offset DAC's distance between +h/2 and -h/2.
      const double span = 2048 * (SourceVolts(refs[5]) - SourceVolts(refs[4])) / (2 * AnalogErrors::kDcSpan * h);
      const std::string where = std::to_string(row.range) + " mV " + std::to_string(row.impedance) + " Ohm channel " +
                                std::to_string(channel);
      EXPECT_NEAR(codes[kFeOffset], offset, 1) << where;
      // On the 10 V range a gain step moves the averages' difference by about one code only.
      EXPECT_NEAR(codes[kFeGain], gain, row.range == 10000 ? 2 : 1) << where;
      EXPECT_NEAR(codes[kFeSpan], span, 1) << where;
      EXPECT_EQ(board.lastCalibratedIndex(channel), static_cast<int32_t>(index));
    }
  }
}

TEST_F(KarstCalibrationTest, SendCalibWritesOffsetThenGainAndTheDcOffsetFollowsTheSpan) {
  CKarstDevice& board = StartSystem();
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  ASSERT_EQ(board.SetupChannelFrontEnd(2, 1000, 0, 50), 1);
  const auto& fe = board.calibration().frontEnd;
  Model()->events().Clear();
  ASSERT_EQ(board.SendCalib(1), 1);
  ASSERT_EQ(board.SendCalib(2), 1);
  EXPECT_EQ(DacWrites(), (std::vector<std::string>{"5=" + std::to_string(fe[1][9][kFeOffset]), "1=" + std::to_string(fe[1][9][kFeGain]),
                                                   "7=" + std::to_string(fe[2][9][kFeOffset]), "3=" + std::to_string(fe[2][9][kFeGain])}));
  EXPECT_EQ(board.SendCalib(3), QV_E_CHANNEL_INDEX);

  // 1000 mV at 50 Ohm: steps of 250; the offset is kept within twice that.
  CAL_BLOCK& block = const_cast<CAL_BLOCK&>(board.calibration());
  block.frontEnd[1][9][kFeSpan] = 1000;
  const struct {
    int32_t offset, kept;
    uint32_t code;
  } rows[] = {{100, 100, 2448}, {600, 500, 4048}, {0, 0, 2048}, {-600, -500, 48}};
  for (const auto& row : rows) {
    ASSERT_EQ(board.SetChannelDcOffset(1, row.offset), 1);
    EXPECT_EQ(board.dcOffset(1), row.kept) << row.offset;
    EXPECT_EQ(board.calDacCode(9), row.code) << row.offset;
  }
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 10000, 0, 50, 300), 1);
  EXPECT_EQ(board.dcOffset(1), 0) << "none on the 10 V range";
  EXPECT_EQ(board.WriteCalDac(16, 0), QV_E_FW_DAC_ADDRESS);
  // A DAC whose ready bit never comes: given up after 4 s (the clock moved on meanwhile, as the
  // polls alone would take seconds of host time to get there).
  Control("nios fail 0x800B08");
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    machine.clock().Advance(5 * sim::kSecond);
  });
  EXPECT_EQ(board.WriteCalDac(5, 2048), QV_E_TIMEOUT);
  later.join();
}

TEST_F(KarstCalibrationTest, CachedCodesAreReusedAfterWarmUpOrForTheLastCalibratedRange) {
  CKarstDevice& board = StartSystem();
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 2000, 0, 50), 1);
  ASSERT_GT(Captures(), 0u);
  // 19 minutes of uptime: only the last calibrated range is reused.
  machine.clock().Advance(19LL * 60 * 10'000'000 - Now());
  Model()->events().Clear();
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 2000, 0, 50), 1);
  EXPECT_EQ(Captures(), 0u) << "the last calibrated range";
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  EXPECT_GT(Captures(), 0u) << "another range before the warm-up";

  // With FastDcCal, 21 minutes reuse any range that has codes.
  SetParameter("FastDcCal", 1);
  board.ReadParameters();
  machine.clock().Advance(2LL * 60 * 10'000'000);
  Model()->events().Clear();
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 2000, 0, 50), 1);
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
  EXPECT_EQ(Captures(), 0u);
  EXPECT_EQ(DacWrites().front(), "5=" + std::to_string(board.calibration().frontEnd[1][11][kFeOffset]));
  // A range never calibrated has no codes to reuse.
  ASSERT_EQ(board.SetupChannelFrontEnd(1, 100, 0, 50), 1);
  EXPECT_GT(Captures(), 0u);

  // Uptime counts at most 2880 minutes (the warm-up's comparison); the longest delay, 1440, is
  // passed.
  SetParameter("NoCalibrationDelay", 1440);
  board.ReadParameters();
  machine.clock().Advance(3000LL * 60 * 10'000'000 - Now());
  EXPECT_EQ(UptimeProbe::UptimeMinutes(), 2880u);
  EXPECT_TRUE(board.IsFrontEndCalReusable(1));
}

TEST_F(KarstCalibrationTest, AnOffsetBeyondItsDacFailsWithTheChannelUnlessIgnored) {
  CKarstDevice& board = StartSystem();
  // The search ends at either end of the DAC.
  for (const auto& [lie, code] : {std::pair{"on", "0"}, {"low", "4095"}}) {
    SCOPED_TRACE(lie);
    Control(std::string("analog lie ") + lie);
    EXPECT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), -65739);
    EXPECT_TRUE(Logged(QVDRV_MSG_CALIBRATION_ERROR, std::string("-203, Channel 1 code ") + code));
    EXPECT_EQ(board.lastCalibratedIndex(1), -1);
  }
  EXPECT_TRUE(Logged(QVDRV_MSG_CALIBRATION_ERROR, "-65739 (channel 1)"));
  SetParameter("IgnoreCalibError", 1);
  board.ReadParameters();
  EXPECT_EQ(board.SetupChannelFrontEnd(1, 1000, 0, 50), 1);
}

}  // namespace
}  // namespace qv::kdrv::test
