// Signal generators against their formulas at chosen instants, the parameter rules of the channel
// key, and the noise table.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "FakeRegistry.h"
#include "QvDemoSignals.h"

namespace qv::demo {
namespace {

using test::FakeRegistry;
constexpr double kPi = std::numbers::pi;
const std::string kKey = "SOFTWARE\\Test\\Chan01";

std::unique_ptr<Signal> Load(FakeRegistry& reg, int32_t type) {
  reg.Key(kKey);
  return CreateSignal({kKey, type}, reg);
}

TEST(Signals, DefaultsOfAnEmptyChannelKey) {
  FakeRegistry reg;
  auto sine = Load(reg, kSine);
  EXPECT_NEAR(sine->ValueAt(0.25e-6), 0.435, 1e-12);  // 1 MHz, 0.87 V peak to peak
  EXPECT_EQ(sine->LoadFromRegistry(reg), 1);           // opened, no main parameter found
  auto square = Load(reg, kSquare);
  EXPECT_NEAR(square->ValueAt(0.25e-6), 0.425, 1e-12);
  EXPECT_NEAR(square->ValueAt(0.75e-6), -0.425, 1e-12);
  auto triangle = Load(reg, kTriangle);
  EXPECT_NEAR(triangle->ValueAt(0.05e-6), 0.5, 1e-9);  // 10 MHz peak at the end of the rise
  EXPECT_DOUBLE_EQ(sine->noiseAmplitude(), 0);
}

TEST(Signals, SineWithModulationAndTwoTonesFollowTheirFormulas) {
  FakeRegistry reg;
  reg.SetDword(kKey, "Amplitude", 2000);
  reg.SetDword(kKey, "Frequency", 1000);
  reg.SetDword(kKey, "Phase", 90);
  reg.SetDword(kKey, "Offset", static_cast<uint32_t>(-500));
  reg.SetDword(kKey, "ModFrequency", 10);
  reg.SetDword(kKey, "ModAmplitude", 300);
  auto sine = Load(reg, kSine);
  for (double t : {0.0, 1.3e-4, 0.0217}) {
    const double expected =
        1.0 * std::sin(t * (2 * kPi * 1000 + 300 * std::sin(2 * kPi * 10 * t)) + kPi / 2) - 0.5;
    EXPECT_NEAR(sine->ValueAt(t), expected, 1e-12) << t;
  }

  FakeRegistry two;
  two.SetDword(kKey, "Amplitude", 4000);
  two.SetDword(kKey, "Frequency", 2000000);  // no Frequency2: both tones at 2 MHz
  auto tones = Load(two, kTwoTone);
  EXPECT_NEAR(tones->ValueAt(0.125e-6), 2.0, 1e-12);  // peak 2A = half the peak to peak
  two.SetDword(kKey, "Frequency2", 3000000);
  tones = Load(two, kTwoTone);
  const double t = 0.1e-6;
  EXPECT_NEAR(tones->ValueAt(t), std::sin(2 * kPi * 2e6 * t) + std::sin(2 * kPi * 3e6 * t), 1e-12);
}

TEST(Signals, TriangleSlopesPhaseAndDuty) {
  FakeRegistry reg;
  reg.SetDword(kKey, "Amplitude", 2000);
  reg.SetDword(kKey, "Frequency", 1000);  // P = 1 ms
  reg.SetDword(kKey, "Duty", 25);
  auto tri = Load(reg, kTriangle);
  EXPECT_NEAR(tri->ValueAt(0), -1.0, 1e-12);
  EXPECT_NEAR(tri->ValueAt(0.125e-3), 0.0, 1e-9);    // half way up
  EXPECT_NEAR(tri->ValueAt(0.25e-3), 1.0, 1e-9);     // top at R
  EXPECT_NEAR(tri->ValueAt(0.625e-3), 0.0, 1e-9);    // half way down
  EXPECT_NEAR(tri->ValueAt(-0.875e-3), 0.0, 1e-9);   // negative time wraps
  reg.SetDword(kKey, "Phase", 360);                  // read as 0
  reg.SetDword(kKey, "Frequency", 0);                // read as 1 MHz
  reg.SetDword(kKey, "Duty", 0);                     // read as 1 percent
  tri = Load(reg, kTriangle);
  EXPECT_NEAR(tri->ValueAt(0.01e-6), 1.0, 1e-9);
}

TEST(Signals, SquareEdgesAndRinging) {
  FakeRegistry reg;
  reg.SetDword(kKey, "Amplitude", 2000);   // Vh 1, Vl -1
  reg.SetDword(kKey, "Frequency", 1000);   // P = 1 ms, H = 0.5 ms
  reg.SetDword(kKey, "RiseTime", 10000);   // 10 us
  reg.SetDword(kKey, "FallTime", 10000);
  reg.SetDword(kKey, "HighRing", 50000);   // 50 us
  auto sq = Load(reg, kSquare);
  const double r = 10e-6, kr = 2 * r / kPi;
  EXPECT_DOUBLE_EQ(sq->ValueAt(0), -1.0);     // u = 0: the low level
  EXPECT_NEAR(sq->ValueAt(r), 1.0, 1e-12);    // the edge ends at the high level
  EXPECT_DOUBLE_EQ(sq->ValueAt(0.5e-3), 1.0);  // u = H: the high level
  const double u = 3.3e-5;
  EXPECT_NEAR(sq->ValueAt(u), 1 - kr * std::sin(kPi * u / r) / u * std::exp((r - u) / 50e-6) * u / (u + 4 * r), 1e-12);
  const double m = 0.5e-3 + 4e-6;
  EXPECT_NEAR(sq->ValueAt(m), -1 + kr * std::sin(kPi * 4e-6 / r) / 4e-6, 1e-9);
  // No low ring time: the low part is the plain level, also right at the end of the edge.
  EXPECT_DOUBLE_EQ(sq->ValueAt(0.5e-3 + r), -1.0);
  EXPECT_DOUBLE_EQ(sq->ValueAt(0.7e-3), -1.0);

  reg.SetDword(kKey, "RiseTime", 400000);  // more than H / 2: the rise time is H / 2
  reg.SetDword(kKey, "Duty", 150);         // read as 99 percent
  reg.SetDword(kKey, "Frequency", 0);      // no period: the default 1 MHz
  sq = Load(reg, kSquare);
  EXPECT_NEAR(sq->ValueAt(0.495e-6), 1.0, 1e-9);  // the edge ends at H / 2
  EXPECT_TRUE(std::isfinite(sq->ValueAt(0.9e-6)));
}

TEST(Signals, NoiseTableBoundsAndSilence) {
  FakeRegistry reg;
  reg.SetDword(kKey, "Noise", 100);
  auto sine = Load(reg, kSine);
  EXPECT_DOUBLE_EQ(sine->noiseAmplitude(), 0.1);
  uint32_t index = 5;
  EXPECT_DOUBLE_EQ(ValueWithNoise(*sine, *SilentNoise(), 1e-7, index), sine->ValueAt(1e-7));
  EXPECT_EQ(index, 6u);
  Rand15 random(1234);
  auto noise = DrawNoise(sine->noiseAmplitude(), random);
  double lo = 1, hi = -1;
  for (double v : *noise) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_GE(lo, -0.1);
  EXPECT_LE(hi, 0.1);
  EXPECT_LT(lo, -0.09);
  EXPECT_GT(hi, 0.09);
  index = kNoiseTableSize + 3;  // the index wraps over the table
  EXPECT_DOUBLE_EQ(ValueWithNoise(*sine, *noise, 0, index), sine->ValueAt(0) + (*noise)[3]);
}

}  // namespace
}  // namespace qv::demo
