// The Karst timing calibration on the simulated board's interleave model in the test process: the
// driver's transform against a floating-point one, the trim registers, the second converter's
// match and the delay search against the model's ideal, the stored trims' reuse and the failures.
#include <cmath>
#include <complex>
#include <numbers>

#include "BoardFixture.h"
#include "QvKarstDevice.h"
#include "QvSimKarst.h"
#include "QvTimingFft.h"

namespace qv::kdrv::test {
namespace {

using karst::CKarstDevice;
using sim::karst::AnalogErrors;

constexpr uint32_t kCmdTrim = 0x810004;
constexpr int64_t k400 = 400'000'000, k200 = 200'000'000;
constexpr uint32_t kClass400 = 2, kClass200 = 3;
// The image of the model's timing signal (bin 301).
constexpr int32_t kImageBin = 1024 - static_cast<int32_t>(AnalogErrors::kSignalBin);

uint32_t Reversed(uint32_t value) {
  uint32_t r = 0;
  for (int bit = 0; bit < 7; ++bit) r |= ((value >> bit) & 1) << (6 - bit);
  return r;
}

// The delay of converter A (timing channel 0) against B's (timing channel 3 and the skew), in ps.
double DelayMismatch(const uint8_t* entry, double skew = AnalogErrors{}.skew) {
  const auto delay = [](uint32_t coarse, uint32_t fine) { return coarse * AnalogErrors::kCoarsePs + fine * AnalogErrors::kFinePs; };
  return delay(entry[0], entry[4]) - (delay(entry[3], entry[7]) + skew);
}

class KarstTimingTest : public BoardTest {
 protected:
  // A one-board system committed at a rate (single channel when interleaved).
  CKarstDevice& StartAt(int64_t rate) {
    auto& board = static_cast<CKarstDevice&>(Start());
    driver->CountSystems(0);
    Commit(board, rate);
    return board;
  }
  void Commit(CKarstDevice& board, int64_t rate) {
    QVACQUISITIONCONFIG r = {};
    r.Size = sizeof r;
    r.SampleRate = rate;
    r.Mode = rate > 210'000'000 ? 1 : 2;
    r.SegmentCount = 1;
    r.Depth = 4096;
    r.SegmentSize = 8192;
    r.TriggerTimeout = -1;
    ASSERT_EQ(board.ApplyAcquisitionConfig(&r), 1);
    Model()->events().Clear();
  }
  uint64_t Acquisitions() { return std::stoull(Control("acquisitions").substr(3)); }
  // The trim registers written since the log was cleared: (register select, value).
  std::vector<std::pair<uint32_t, uint32_t>> TrimWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const std::string& text : ModelLog("nios")) {
      const uint32_t command = std::stoul(text.substr(0, text.find(' ')), nullptr, 16);
      if ((command & 0xFF00FF) == kCmdTrim) writes.emplace_back(command >> 8 & 0xFF, std::stoul(text.substr(text.find(' ') + 1), nullptr, 16));
    }
    return writes;
  }
  std::vector<uint32_t> DacWrites(uint32_t dac) { return CommandValues(0x810010 | dac << 8); }
  const uint8_t* Entry(const CKarstDevice& board, uint32_t rateClass) { return board.calibration().timing[rateClass]; }
};

TEST_F(KarstTimingTest, TheIntegerTransformOfACapturedRecordMatchesAFloatingPointDft) {
  CKarstDevice& board = StartAt(k400);
  ASSERT_EQ(board.SetupForFftCalib(true), 1);
  ASSERT_EQ(board.RunCalibrationCapture(), 1);
  std::vector<uint16_t> record(4096);
  ASSERT_EQ(board.ReadCalibrationRecord(1, record.data(), 4096), 1);
  ASSERT_EQ(board.SetupForFftCalib(false), 1);

  std::vector<int64_t> re(CTimingFft::kPoints), im(CTimingFft::kPoints);
  CTimingFft fft(re.data(), im.data());
  fft.Transform(record.data());
  // The windowed samples as the driver forms them, transformed in floating point.
  std::vector<double> windowed(CTimingFft::kPoints);
  for (uint32_t n = 0; n < CTimingFft::kPoints; ++n) {
    windowed[n] = static_cast<double>(int64_t{static_cast<int16_t>(record[512 + n])} * CTimingFft::HannWindow()[n] / 8192);
  }
  double worst = 0;
  for (uint32_t k = 0; k <= 1024; ++k) {
    std::complex<double> sum = 0;
    for (uint32_t n = 0; n < CTimingFft::kPoints; ++n) {
      sum += windowed[n] * std::polar(1.0, -2 * std::numbers::pi * ((uint64_t{k} * n) % CTimingFft::kPoints) / CTimingFft::kPoints);
    }
    // The driver's twiddles run the other way (its sine table's sign): the conjugate.
    const std::complex<double> driver(static_cast<double>(fft.Real(k)), -static_cast<double>(fft.Imaginary(k)));
    // Truncations in eleven stages: a few hundred on any bin, 1e-3 of the strong ones.
    worst = std::max(worst, std::abs(driver - sum) / (400 + 1e-3 * std::abs(sum)));
  }
  EXPECT_LE(worst, 1.0);
}

TEST_F(KarstTimingTest, ASpectrumWithoutPowerSearchesTheWindowBelowBin1024) {
  std::vector<int64_t> re(CTimingFft::kPoints), im(CTimingFft::kPoints);
  CTimingFft fft(re.data(), im.data());
  EXPECT_EQ(fft.FindImageBin(), 1024);
  EXPECT_EQ(fft.ImagePower(1024), 0);
  // Only bins 1019..1024 count: the real part of 1018 and 1025 does not (1025's imaginary part
  // is bin 1023's mirror).
  re[1018] = re[1025] = 1000;
  EXPECT_EQ(fft.ImagePower(1024), 0);
  re[1019] = 7;
  im[1029] = 3;  // the mirror of bin 1019
  EXPECT_EQ(fft.ImagePower(1024), 49 + 2 * 9);
}

TEST_F(KarstTimingTest, TrimsAreClampedReversedAndKeptByTheirFlags) {
  // The board defaults leave timing channels 1 and 2 at 0, coarse, fine and fine/coarse.
  auto& board = static_cast<CKarstDevice&>(Start());
  for (uint32_t select : {0x04u, 0x34u, 0x2Cu, 0x02u, 0x32u, 0x2Au}) {
    EXPECT_EQ(CommandValues(kCmdTrim | select << 8), std::vector<uint32_t>{0}) << std::hex << select;
  }
  driver->CountSystems(0);
  Commit(board, k400);
  ASSERT_EQ(board.SetTimingTrim(2, 70, false, false), 1);
  ASSERT_EQ(board.SetTimingTrim(2, 70, true, false), 1);
  ASSERT_EQ(board.SetTimingTrim(1, 9, false, true), 1);
  EXPECT_EQ(TrimWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x02, 0x7E}, {0x2A, 0x31}, {0x34, Reversed(9)}}));
  EXPECT_EQ(Entry(board, kClass400)[2], 63);
  EXPECT_EQ(Entry(board, kClass400)[5], 9);
  for (uint32_t code : {1u, 3u, 5u, 7u}) EXPECT_EQ(board.WriteTimingTrim(code, 1, false, false), QV_E_FW_DELAY_EDGE) << code;
  EXPECT_EQ(board.SetTimingTrim(4, 1, false, false), QV_E_FW_DELAY_EDGE);
  Model()->events().Clear();
  EXPECT_EQ(board.WriteTimingTrim(0x28, 3, false, false), 1);
  EXPECT_EQ(TrimWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x00, Reversed(3)}}));
}

TEST_F(KarstTimingTest, TheSecondConverterAndTheEvenDelayMeetTheModelsIdeal) {
  CKarstDevice& board = StartAt(k400);
  ASSERT_EQ(board.SetupForFftCalib(true), 1);
  EXPECT_TRUE(board.calibrating());
  EXPECT_EQ(board.GetInputRangeIndex(1), 11u);

  uint64_t before = Acquisitions();
  ASSERT_EQ(board.CalibrateSecondAD_AcMethod(), 1);
  EXPECT_EQ(Acquisitions() - before, 24u);
  // B's offset (DAC 8) meets A's as channel 1's calibration left it. B's gain (DAC 3) ends where
  // its variance passes A's by 1/7000 of their sum (the match's margin): 1.43e-4 above A's gain.
  const AnalogErrors e;
  const double offsetA = e.offset[0] + (board.calDacCode(5) - 2048.0) * AnalogErrors::kOffsetPerCode;
  const double gainA = e.gain[0] * (1 + (board.calDacCode(1) - 2048.0) * AnalogErrors::kGainPerCode);
  const double margin = std::sqrt((1 + 1 / 7000.0) / (1 - 1 / 7000.0));
  EXPECT_NEAR(board.calDacCode(8), 2048 + (offsetA - e.offset[1]) / AnalogErrors::kOffsetPerCode, 2);
  EXPECT_NEAR(board.calDacCode(3), 2048 + (gainA * margin / e.gain[1] - 1) / AnalogErrors::kGainPerCode, 2);
  EXPECT_EQ(board.calibrationSettings().pingPongOffset, static_cast<int32_t>(board.calDacCode(8)));
  EXPECT_EQ(board.calibrationSettings().gainDelta,
            static_cast<int32_t>(board.calDacCode(3)) - board.calibration().frontEnd[1][11][kFeGain]);

  // The image with both converters' trims equal, then after the search.
  for (uint32_t channel : {0u, 3u}) {
    board.SetTimingTrim(channel, 5, false, false);
    board.SetTimingTrim(channel, 5, false, true);
  }
  int32_t bin = CTimingFft::kUnknownBin;
  int64_t equalTrims = 0, matched = 0;
  ASSERT_EQ(board.MeasureSpurPower(1, &bin, &equalTrims), 1);
  EXPECT_EQ(bin, kImageBin);
  before = Acquisitions();
  ASSERT_EQ(board.CalibrateTimingChannelFft(), 1);
  EXPECT_EQ(Acquisitions() - before, 11u + 740u);
  const uint8_t* entry = Entry(board, kClass400);
  EXPECT_GE(entry[0], 1);
  EXPECT_LE(entry[0], 10);
  EXPECT_LE(std::abs(DelayMismatch(entry)), AnalogErrors::kFinePs) << int{entry[0]} << "/" << int{entry[4]};
  EXPECT_EQ(entry[3], 5);
  EXPECT_EQ(entry[7], 5);
  ASSERT_EQ(board.SelectCalSource(1, 3), 1);
  ASSERT_EQ(board.MeasureSpurPower(1, &bin, &matched), 1);
  EXPECT_GE(equalTrims, 100 * std::max<int64_t>(matched, 1)) << "docs/sim/Karst.md: the image falls 100-fold at the optimum";

  ASSERT_EQ(board.SetupForFftCalib(false), 1);
  EXPECT_FALSE(board.calibrating());
  EXPECT_EQ(board.channel(1).range, 2000u);
  EXPECT_EQ(board.channel(1).coupling & kCouplingAcFlag, 0u) << "the front end as it was";
  EXPECT_EQ(board.acquisition().Mode & 0xF, 1u);
  EXPECT_EQ(board.acquisition().SegmentSize, 8192);
}

TEST_F(KarstTimingTest, ACoarseMinimumAtZeroMovesTheOddConverterLater) {
  CKarstDevice& board = StartAt(k400);
  Control("analog skew -500");
  ASSERT_EQ(board.CalibrateTimingFft(), 1);
  const uint8_t* entry = Entry(board, kClass400);
  EXPECT_EQ(entry[3], 6);
  EXPECT_LE(entry[0], 1);
  EXPECT_LE(std::abs(DelayMismatch(entry, -500)), AnalogErrors::kFinePs) << int{entry[0]} << "/" << int{entry[4]};
}

TEST_F(KarstTimingTest, AStoredCalibrationIsWrittenAgainWithoutCapturing) {
  CKarstDevice& board = StartAt(k400);
  ASSERT_EQ(board.CalibrateAll(), 1);
  EXPECT_EQ(board.lastTimingClass(), static_cast<int32_t>(kClass400));
  EXPECT_EQ(board.lastCalibratedIndex(2), -1) << "only channel 1 while interleaved";
  const uint8_t* entry = Entry(board, kClass400);
  const std::vector<uint8_t> stored(entry, entry + 8);

  Model()->events().Clear();
  const uint64_t before = Acquisitions();
  ASSERT_EQ(board.CalibrateAll(), 1);
  EXPECT_EQ(Acquisitions(), before);
  const CALIBRATION_SETTINGS& settings = board.calibrationSettings();
  ASSERT_FALSE(DacWrites(3).empty());
  EXPECT_EQ(static_cast<int32_t>(DacWrites(3).front()), board.calibration().frontEnd[1][11][kFeGain] + settings.gainDelta);
  ASSERT_FALSE(DacWrites(8).empty());
  EXPECT_EQ(static_cast<int32_t>(DacWrites(8).front()), settings.pingPongOffset);
  EXPECT_EQ(TrimWrites(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x00, Reversed(stored[0])},
                                                                      {0x30, Reversed(stored[4])},
                                                                      {0x06, Reversed(stored[3])},
                                                                      {0x36, Reversed(stored[7])}}));

  // Not interleaved: the stored trims of that class, no second converter.
  Commit(board, k200);
  ASSERT_EQ(board.CalibrateTimingFft(), 1);
  EXPECT_EQ(board.lastTimingClass(), static_cast<int32_t>(kClass200));
  EXPECT_TRUE(DacWrites(3).empty());
  EXPECT_TRUE(DacWrites(8).empty());
  EXPECT_EQ(TrimWrites().size(), 4u);
  EXPECT_EQ(Acquisitions(), before);
}

TEST_F(KarstTimingTest, NeverMeasuredOrNeverCalibratedTimingAndItsFailures) {
  CKarstDevice& board = StartAt(k400);
  // The pair never measured: FastAcCal and the warm-up do not make stored trims reusable.
  SetParameter("FastAcCal", 1);
  board.ReadParameters();
  for (uint32_t channel : {0u, 3u}) {
    board.SetTimingTrim(channel, 4, false, false);
    board.SetTimingTrim(channel, 4, false, true);
  }
  machine.clock().Advance(21LL * 60 * 10'000'000);
  EXPECT_FALSE(board.IsTimingCalReusable());

  // NeverCalibrateAc: the stored bytes as they are, 0xFF as 63.
  board.InvalidateCalibration();
  SetParameter("NeverCalibrateAc", 1);
  board.ReadParameters();
  Model()->events().Clear();
  ASSERT_EQ(board.CalibrateTimingFft(), 1);
  EXPECT_EQ(TrimWrites().front(), (std::pair<uint32_t, uint32_t>{0x00, 0x7E}));
  SetParameter("NeverCalibrateAc", 0);
  board.ReadParameters();

  // The DC method refuses interleaved converters: the trims are reset.
  SetParameter("MatchGainDc", 1);
  board.ReadParameters();
  EXPECT_EQ(board.CalibrateAll(), QV_E_GAIN);
  EXPECT_EQ(std::vector<uint8_t>(Entry(board, kClass400), Entry(board, kClass400) + 8), std::vector<uint8_t>(8, 5));
  EXPECT_FALSE(board.calibrating());
  SetParameter("MatchGainDc", 0);
  board.ReadParameters();

  // A capture that never ends: given up after 10,000 polls of 100 us.
  board.InvalidateCalibration();
  Control("capture busy stuck");
  const sim::Time start = Now();
  EXPECT_EQ(board.CalibrateAll(), QV_E_CAL_BUSY_TIMEOUT);
  EXPECT_GE(Now() - start, 10'000 * 100 * sim::kMicrosecond);
  EXPECT_LT(Now() - start, 2 * 10'000 * 100 * sim::kMicrosecond) << "the restore calibrates nothing";
  EXPECT_EQ(std::vector<uint8_t>(Entry(board, kClass400), Entry(board, kClass400) + 8), std::vector<uint8_t>(8, 5));
  EXPECT_EQ(board.lastTimingClass(), -1);
  EXPECT_FALSE(board.calibrating());
}

}  // namespace
}  // namespace qv::kdrv::test
