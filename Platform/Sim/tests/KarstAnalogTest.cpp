// The Karst board's analog side at register level, written from docs/sim/Karst.md: the reference
// source behind the calibration ADC, the converters the driver's successive approximations trim,
// and the interleaved converters' image spur.
#include <cmath>
#include <numbers>
#include <vector>

#include "KarstAnalogFixture.h"

namespace qv::sim::karst::test {
namespace {

constexpr uint32_t kSourceWordChannel1 = 0x8000 | 0x8 | 0x1;

class KarstAnalog : public AnalogTest {
 protected:
  void SetUp() override {
    Start("slot 0 Karst dma_rate=0 trigger_period=0 seed=4\n");
    PowerUp();
  }
};

TEST_F(KarstAnalog, TheReferenceReachesItsTargetsAndTheFrontEndSearchesConvergeOnTheIdealCodes) {
  // 2000 mV (h = 100,000), DC, 50 Ohm on channel 1; the DC reference routed to it; 100 MS/s dual.
  const double h = 100'000;
  ASSERT_EQ(WriteNios(0x8000 | 0x78 | 0x1, 0x810108), 1);
  ASSERT_EQ(WriteNios(kSourceWordChannel1, 0x810B08), 1);
  ASSERT_EQ(WriteNios(0x88E1, kCmdClockWord), 1);
  ASSERT_EQ(WriteNios(0, kCmdChannelMode), 1);
  SetWindow(5120, 4608, 1, true);
  SetDac(9, 2048);
  // The reference table's codes: +-h/50 and +-0.9 h, each within the loop's 183.
  const uint32_t small[2] = {SetCalSourceVoltage(2'000), SetCalSourceVoltage(-2'000)};
  const uint32_t large[2] = {SetCalSourceVoltage(90'000), SetCalSourceVoltage(-90'000)};
  const AnalogErrors model;
  auto volts = [&](uint32_t code) { return (code - 2048.0) * 375'000 / 2048 * (1 + model.referenceGain) + model.referenceOffset; };
  // Offset: keep a bit while e(+h/50) + e(-h/50) < 0. Ideal: the code at which that sum crosses 0.
  const uint32_t offset = Approximate(5, [&] {
    SetDac(15, small[0]);
    const double a = Average(1);
    SetDac(15, small[1]);
    return a + Average(1) < 0;
  });
  const double idealOffset =
      2048 + (-32768 * model.gain[0] * (volts(small[0]) + volts(small[1])) / (2 * h) - model.offset[0]) / AnalogErrors::kOffsetPerCode;
  EXPECT_NEAR(offset, idealOffset, 1.5);
  // Gain: keep a bit while the span at +-0.9 h stays below (V1 - V2) x 32768 / h.
  SetDac(15, large[0]);
  const int64_t v1 = ReadCalAdc();
  SetDac(15, large[1]);
  const double target = static_cast<double>(v1 - ReadCalAdc()) * 32768 / h;
  const uint32_t gain = Approximate(1, [&] {
    SetDac(15, large[0]);
    const double a = Average(1);
    SetDac(15, large[1]);
    return a - Average(1) < target;
  }, 9);
  // Ideal: the gain whose span between the true voltages is the target (the ADC's reading of them).
  const double idealGain = target * h / (32768 * (volts(large[0]) - volts(large[1])));
  EXPECT_NEAR(gain, 2048 + (idealGain / model.gain[0] - 1) / AnalogErrors::kGainPerCode, 1.5);
  // The DC-offset DAC's midpoints: the average rises with DAC 9 and reaches 0 at -+h/2 x 2048 / 0.75.
  SetDac(15, SetCalSourceVoltage(50'000));
  const uint32_t d = Approximate(9, [&] { return Average(1) < 0; });
  EXPECT_NEAR(d, 2048 - 2048 * 0.5 / AnalogErrors::kDcSpan, 4);
}

TEST_F(KarstAnalog, TheCalibrationAdcSettlesAndABoardThatLiesEndsItsOffsetSearchAtTheEdge) {
  SetDac(15, 2048 + 1024);
  const int64_t first = ReadCalAdc(), second = ReadCalAdc();
  EXPECT_LE(std::abs(first - second), 50);
  EXPECT_NEAR(static_cast<double>(first), 1024 * 375'000 / 2048 * 1.012 + 700, 40);
  // Channel 2 on the reference, channel 1 on the test pattern.
  ASSERT_EQ(WriteNios(0x8000 | 0x8 | 0x10, 0x810B08), 1);
  SetWindow(5120, 4608, 1, true);
  const auto pattern = Capture(1, 4);
  EXPECT_EQ(static_cast<uint16_t>(pattern[1] - pattern[0]), 16u);  // the ramp
  ASSERT_EQ(Control("analog lie on"), "ok");
  ASSERT_EQ(WriteNios(kSourceWordChannel1, 0x810B08), 1);
  SetDac(15, 2048);
  EXPECT_EQ(Approximate(5, [&] { return Average(1) < 0; }), 0u);
}

// The interleaved converters at 400 MS/s on the AC source: the odd converter's offset rises with
// DAC 8, and the image spur at bin 1024 - 301 shrinks as converter A's delay approaches B's.
class KarstInterleave : public KarstAnalog {
 protected:
  void SetUp() override {
    KarstAnalog::SetUp();
    ASSERT_EQ(WriteNios(0x8000 | 0x78 | 0x2 | 0x1, 0x810108), 1);  // 2000 mV AC
    ASSERT_EQ(WriteNios(kSourceWordChannel1, 0x810B08), 1);
    ASSERT_EQ(WriteNios(0xD0C1, kCmdClockWord), 1);  // 400 MS/s interleaved, the AC source
    ASSERT_EQ(WriteNios(0, kCmdChannelMode), 1);
    SetWindow(5120, 4608, 1, false);
    SetDac(5, 1898);  // converter A's offset taken back (600 / 4)
    SetDac(9, 2048);
    SetDac(1, 2681);  // and its gain (1 / 0.97)
    SetDac(3, 2048);
  }
};

TEST_F(KarstInterleave, TheOddOffsetFollowsDacEightAndTheSpurShrinksAsTheDelaysMeet) {
  // DAC 8: keep a bit while the even mean - the odd mean >= 0; ideal where B's offset is 0.
  const uint32_t dac8 = Approximate(8, [&] {
    const auto x = Capture(1, 4096);
    double even = 0, odd = 0;
    for (size_t i = 0; i < x.size(); i += 2) even += x[i], odd += x[i + 1];
    return even - odd >= 0;
  }, 9);
  EXPECT_NEAR(dac8, 2048 + 900 / AnalogErrors::kOffsetPerCode, 2);
  // DAC 3: keep a bit while e - o >= -(e + o) / 7000 of the variances; ideal where B's gain is A's.
  const uint32_t dac3 = Approximate(3, [&] {
    const auto x = Capture(1, 4096);
    double even = 0, odd = 0;
    for (size_t i = 0; i < x.size(); i += 2) even += double(x[i]) * x[i], odd += double(x[i + 1]) * x[i + 1];
    return even - odd >= -(even + odd) / 7000;
  }, 9);
  EXPECT_NEAR(dac3, 2048 + (1 / 1.03 - 1) / AnalogErrors::kGainPerCode, 3);
  // B: coarse 5, fine 5 and the skew of -180 ps: 345 ps. A at coarse 2 meets it with fine 29.
  SetTrim(6, 0x00, 5);
  SetTrim(6, 0x30, 5);
  SetTrim(0, 0x00, 2);
  std::vector<double> spurs;
  for (uint32_t fine : {0u, 14u, 26u, 29u}) {
    SetTrim(0, 0x30, fine);
    spurs.push_back(Spur());
  }
  EXPECT_GT(spurs[0], spurs[1]);
  EXPECT_GT(spurs[1], spurs[2]);
  EXPECT_GT(spurs[2], 100 * spurs[3]);
}

// The driver's coarse search (timing channel 0's coarse trim 0..10 at fine 5, B at 5/5) finds its
// minimum inside 1..10 with the board's skew, and at 0 with a skew of -500 ps.
TEST_F(KarstInterleave, TheCoarseMinimumLiesWhereTheSkewPutsIt) {
  SetDac(8, 2273);
  SetDac(3, 1452);
  for (const auto& [skew, expected] : {std::pair{"-180", 3u}, std::pair{"-500", 0u}}) {
    ASSERT_EQ(Control(std::string("analog skew ") + skew), "ok");
    SetTrim(6, 0x00, 5);
    SetTrim(6, 0x30, 5);
    SetTrim(0, 0x30, 5);
    uint32_t best = 0;
    double lowest = 0;
    for (uint32_t coarse = 0; coarse <= 10; ++coarse) {
      SetTrim(0, 0x00, coarse);
      const double spur = Spur();
      if (coarse == 0 || spur < lowest) lowest = spur, best = coarse;
    }
    EXPECT_EQ(best, expected) << skew;
  }
}

}  // namespace
}  // namespace qv::sim::karst::test
