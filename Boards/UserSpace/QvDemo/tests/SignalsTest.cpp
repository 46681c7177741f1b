// Signal generators against their formulas at chosen instants, blocks against the formulas at
// random instants, the parameter rules of the channel key, the noise table and the conversion
// into sample codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "FakeRegistry.h"
#include "QvDemoNumeric.h"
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

// Blocks against the formula: a block value may differ from ValueAt(t) by what the signal does
// over 16 rounding steps of t (the sample's time, and the phases derived from it, carry about
// that much rounding), and by 1e-12 V. Each case states a bound of the signal's rate of change
// (V/s), plus its growth with |t| for the modulated sine.
TEST(Signals, BlocksFollowTheFormulasAtRandomInstants) {
  struct Generator {
    const char* what;
    int32_t type;
    std::vector<std::pair<const char*, uint32_t>> values;
    double slope, slopePerSecond = 0;
  } generators[] = {
      {"default sine", kSine, {}, 0.435 * 2 * kPi * 1e6},
      {"sine with phase, offset and modulation", kSine,
       {{"Amplitude", 1800}, {"Frequency", 1234567}, {"Phase", 33}, {"Offset", static_cast<uint32_t>(-250)},
        {"ModFrequency", 1000}, {"ModAmplitude", 70000}},
       0.9 * (2 * kPi * 1234567 + 70000), 0.9 * 70000 * 2 * kPi * 1000},
      {"sine at the highest frequency", kSine, {{"Frequency", 0xFFFFFFFF}}, 0.435 * 2 * kPi * 0xFFFFFFFF},
      {"two tones", kTwoTone, {{"Amplitude", 1400}, {"Frequency", 9000}, {"Frequency2", 11000}, {"Phase", 270}},
       0.35 * 2 * kPi * 20000},
      {"triangle with duty and phase", kTriangle,
       {{"Amplitude", 1600}, {"Frequency", 5000}, {"Duty", 20}, {"Phase", 90}}, 1.6 / 40e-6},
      {"default triangle", kTriangle, {}, 1.0 / 50e-9},
      {"square as shipped: edges and ringing", kSquare,
       {{"Amplitude", 1000}, {"Frequency", 25000}, {"Duty", 30}, {"RiseTime", 200}, {"FallTime", 200},
        {"HighRing", 2000}, {"LowRing", 2000}},
       2 * kPi * 1.0 / 200e-9},
      {"square ringing on the high part only", kSquare,
       {{"Frequency", 1000000}, {"RiseTime", 20}, {"FallTime", 5}, {"HighRing", 100}}, 2 * kPi * 1.7 / 5e-9},
      {"default square", kSquare, {}, 2 * kPi * 1.7 / 0.5e-9},
  };
  struct Span {
    double from, to;  // seconds
  } spans[] = {{0, 1e-3}, {-2, 2}, {99.5, 100.5}};
  std::mt19937_64 random(21);
  for (const Generator& g : generators) {
    SCOPED_TRACE(g.what);
    FakeRegistry reg;
    for (const auto& [name, value] : g.values) reg.SetDword(kKey, name, value);
    auto signal = Load(reg, g.type);
    for (const Span& span : spans) {
      for (double dt : {1e-9, 1e-8, 1e-6}) {
        const double t0 = std::uniform_real_distribution<double>(span.from, span.to)(random);
        std::vector<double> block(kSignalBlock * 2 + 37);  // three calls, the last one short
        signal->Fill(t0, dt, block);
        for (size_t i = 0; i < block.size(); ++i) {
          const double t = t0 + static_cast<double>(i) * dt;
          const double steps = 16 * (std::nextafter(std::fabs(t), INFINITY) - std::fabs(t));
          EXPECT_NEAR(block[i], signal->ValueAt(t), 1e-12 + (g.slope + g.slopePerSecond * std::fabs(t)) * steps)
              << "t " << t;
        }
        if (HasFailure()) return;
      }
    }
  }
}

TEST(Signals, AddNoiseWrapsOverTheTableAndThe32BitIndex) {
  Rand15 random(99);
  auto noise = DrawNoise(0.1, random);
  for (uint32_t index : {0u, kNoiseTableSize - 5, 0xFFFFFFFFu - 700}) {
    std::vector<double> values(1500, 1.0);
    AddNoise(*noise, index, values);
    uint32_t at = index;
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_DOUBLE_EQ(values[i], 1.0 + (*noise)[at++ % kNoiseTableSize]) << index << " + " << i;
    }
  }
}

// The conversion of every sample width against the per-sample rule: the input through the
// divider, NaN read as the offset, limited to the range, scaled, truncated with saturation.
TEST(Signals, EncodeConvertsLimitsAndMasksLikeTheSampleRule) {
  struct Coding {
    const char* what;
    SampleCoding coding;
  } codings[] = {
      {"12-bit, 50 Ohm, default offset", {1, -1, 1, 0, -32767.0, -16, 12, 0xFFF0}},
      {"14-bit, 1 MOhm, DC offset", {2 * 1e6 / (1e6 + 50), -0.3, 0.7, 0.2, -32767.0 / 0.5, -4, 14, 0xFFFC}},
      {"16-bit, resolution beyond 16 bits", {1, -0.1, 0.1, 0, 3e9 / 0.1, 5, 16, 0xFFFF}},
      {"16-bit, no gain", {1, -1, 1, 0, 0, -1, 16, 0xFFFF}},
      {"8-bit, default", {1, -1, 1, 0, 127.0, 127, 8, 0xFFFF}},
      {"8-bit, resolution near 2^31", {1, -1, 1, 0, 2147483000.0, -100, 8, 0xFFFF}},
  };
  std::vector<double> volts = {0, 0.5, -0.5, 1, -1, 0.99999, -0.99999, 3, -3, 1e300, -1e300,
                               std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 0.1, -0.05};
  std::mt19937_64 random(5);
  for (int i = 0; i < 600; ++i) volts.push_back(std::uniform_real_distribution<double>(-1.5, 1.5)(random));
  for (const Coding& c : codings) {
    SCOPED_TRACE(c.what);
    const SampleCoding& k = c.coding;
    std::vector<uint8_t> out(volts.size() * k.sampleBytes());
    k.Encode(volts, out.data());
    for (size_t i = 0; i < volts.size(); ++i) {
      double v = k.divider * volts[i];
      if (std::isnan(v)) v = k.offsetVolts;
      const double x = (std::clamp(v, k.lo, k.hi) - k.offsetVolts) * k.gain;
      if (k.sampleBits == 8) {
        EXPECT_EQ(out[i], static_cast<uint8_t>(SaturatingTrunc<int32_t>(k.zeroCode - x))) << volts[i];
      } else {
        const int32_t code = std::clamp<int32_t>(k.zeroCode - SaturatingTrunc<int16_t>(x), -32768, 32767);
        const uint16_t word = static_cast<uint16_t>(out[2 * i] | out[2 * i + 1] << 8);
        EXPECT_EQ(word, static_cast<uint16_t>(code) & k.mask) << volts[i];
      }
    }
  }
}

}  // namespace
}  // namespace qv::demo
