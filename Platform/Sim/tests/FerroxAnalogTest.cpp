// The Ferrox board's analog side at register level, written from docs/sim/Ferrox.md: searches over
// a position's calibration DACs, the calibration source's trim loop with the reference and the
// measurement ports, and the knobs that make them fail.
#include <cmath>

#include "FerroxFixture.h"

namespace qv::sim::ferrox::test {
namespace {

constexpr uint16_t kSourceZero = kDacSourceZero, kSourceCoarse = kDacSourceCoarse, kSourceFine = kDacSourceFine;
constexpr uint16_t kSourceGain = kDacSourceGain;
constexpr uint16_t kCoarse1 = 0x420, kFine1 = 0x820, kGain1 = 0x424;  // position 1's DACs
constexpr uint32_t kSourceFrontEnd = kFrontEndFilterOff;               // disconnected: the source

class FerroxAnalog : public FerroxTest {
 protected:
  void SetUp() override {
    Start("slot 0 Ferrox seed=11\n");
    PowerUp();
    Configure(0, 4096, 4096, 1);  // mode 8: 4096 samples of each position
  }
  int Dac(uint16_t dac, uint32_t code, uint32_t settle = 0) { return WriteNios(settle << 16 | code, 0x810000 + dac); }
  double Mean() { return CaptureMean(0x03, 4096); }  // position 1
  // A 12-bit successive approximation: a bit is kept while keep(mean) says so.
  template <class Keep>
  uint32_t Search(uint16_t dac, Keep keep) {
    uint32_t result = 0;
    for (uint32_t bit = 2048; bit > 0; bit >>= 1) {
      EXPECT_EQ(Dac(dac, result | bit), 1);
      if (keep()) result |= bit;
    }
    EXPECT_EQ(Dac(dac, result), 1);
    return result;
  }
  double Ideal(const std::string& which) {
    const std::string reply = Control("analog ideal 1");
    return std::stod(reply.substr(reply.find(which + "=") + which.size() + 1));
  }

  // The reference converter as the driver reads it: started, polled; its reading (0: not ready
  // within the time).
  uint32_t Reference(Time within = 300 * kMillisecond) {
    EXPECT_EQ(WriteNios(31, kCmdReferenceStart), 1);
    for (Time waited = 0; waited <= within; waited += kMillisecond) {
      if (const uint32_t reading = ReadNios(0x10011, kCmdReferenceRead)) return reading;
      Advance(kMillisecond);
    }
    return 0;
  }
  struct Measurement {
    bool ready = false;
    unsigned valid = 0;
    double microvolts = 0;
  };
  // Ports 30 and 31 as the driver reads them: 64 samples, the mean rounded half away from zero.
  Measurement Measure(uint32_t reference) {
    Measurement m;
    WriteAddon(kPortControlWord, kControlMeasure);
    WriteAddon(kPortControlWord, 0);
    for (Time waited = 0; waited <= kSecond && !m.ready; waited += kMillisecond) {
      m.ready = ReadAddon(kPortMeasurement) & kMeasurementReady;
      if (!m.ready) Advance(kMillisecond);
    }
    if (!m.ready) return m;
    int64_t sum = 0;
    for (int i = 0; i < 64; ++i) {
      WriteAddon(kPortControlWord, kControlNextSample);
      WriteAddon(kPortControlWord, 0);
      const uint32_t word = ReadAddon(kPortMeasurement);
      if (!(word & kMeasurementValid)) continue;
      sum += static_cast<int32_t>(word << 20) >> 20;
      ++m.valid;
    }
    const double mean = m.valid ? std::round(static_cast<double>(sum) / m.valid) : 0;
    m.microvolts = reference * 5'000'000.0 / 65536 * 5000 / 10000 * mean * 2 / 4096 * 10000 / 5000;
    return m;
  }

  struct Trim {
    unsigned steps = 0;
    bool reached = false, stuck = false;
  };
  // The source set for a range and impedance and trimmed to the target as the driver does it,
  // on the standard variant: the level DACs, the reference, then the zero DAC's damped steps.
  Trim TrimSource(double rangeMv, double z, double targetUv) {
    const double v = rangeMv * (z + 50) / z;
    const double q = v < 800 ? 16 : 28;
    const double e = std::min(v * 32 / q, 8000.0);
    const double k = std::round(e * 40'960'000 / 128'955'000), f = std::round(e * 40'960'000 / 103'957'500);
    const double zero = std::min(std::round((k * 128'955'000 - f * 103'957'500) / (e * 20'000)), 4095.0);
    EXPECT_EQ(Dac(kSourceZero, 2048), 1);
    EXPECT_EQ(Dac(kSourceCoarse, static_cast<uint32_t>(k)), 1);
    EXPECT_EQ(Dac(kSourceFine, static_cast<uint32_t>(f)), 1);
    EXPECT_EQ(Dac(kSourceGain, static_cast<uint32_t>(std::min(std::round(e * 20'232'156 / 50'000'000), 4095.0)), 1), 1);
    const uint32_t reference = Reference();
    EXPECT_NE(reference, 0u);
    const double level = e * 500;
    const double t = std::clamp(targetUv * (z + 50) / z, -q * level / 32, q * level / 32), h = t * z / (z + 50);
    double code = std::clamp(std::round(zero - t * 2048 / level + 2048), 0.0, 4095.0);
    EXPECT_EQ(Dac(kSourceZero, static_cast<uint32_t>(code)), 1);
    double measured = Measure(reference).microvolts;
    Trim trim;
    while (std::abs(measured - h) > level * 3 / 8192) {
      if (trim.steps == 32) return trim;
      double step = std::trunc((measured - h) * q * (z + 50) * 4096 / z / 32 / (2 * level));
      if (step == 0) step = measured > h ? 1 : -1;
      const double next = std::clamp(code + step, 0.0, 4095.0);
      if (next == code) {
        trim.stuck = true;
        return trim;
      }
      code = next;
      EXPECT_EQ(Dac(kSourceZero, static_cast<uint32_t>(code)), 1);
      measured = Measure(reference).microvolts;
      ++trim.steps;
    }
    trim.reached = true;
    return trim;
  }
};

TEST_F(FerroxAnalog, OffsetAndGainSearchesEndAtInteriorCodesWithinOneCodeOfTheIdeal) {
  ASSERT_EQ(WriteFrontEnd(1, 0, true, kSourceFrontEnd), 1);  // 2000 mV, 50 Ohm, the source
  ASSERT_EQ(Dac(kSourceGain, 1850), 1);
  ASSERT_EQ(Dac(kSourceCoarse, 0), 1);
  ASSERT_EQ(Dac(kSourceFine, 0), 1);
  // Offset: the coarse DAC (bit kept while the mean is negative), then the fine one (0 or below).
  ASSERT_EQ(Dac(kFine1, 2048), 1);
  const uint32_t coarse = Search(kCoarse1, [&] { return Mean() < 0; });
  EXPECT_NEAR(coarse, Ideal("coarse"), 1);
  EXPECT_EQ(Dac(kCoarse1, coarse), 1);
  const uint32_t fine = Search(kFine1, [&] { return Mean() <= 0; });
  EXPECT_NEAR(fine, Ideal("fine"), 1);
  EXPECT_GT(fine, 0u);
  EXPECT_LT(fine, 4095u);
  EXPECT_NEAR(Mean(), 0, 0.5);
  // Gain: the channel's span between the source at +-0.9375 of half scale against the span the
  // measurement converter reads (x 2 x 32768 / (range x 1000 uV)).
  const uint32_t reference = Reference();
  const auto spanAt = [&](uint32_t zeroCode) {
    EXPECT_EQ(Dac(kSourceZero, zeroCode), 1);
    return std::pair{Mean(), Measure(reference).microvolts};
  };
  const uint32_t gain = Search(kGain1, [&] {
    const auto [high, highUv] = spanAt(368);
    const auto [low, lowUv] = spanAt(3728);
    EXPECT_NEAR(highUv, 937'500, 50'000);
    EXPECT_LT(high, 32764) << "clipped";
    return high - low < (highUv - lowUv) * 2 * 32768 / (2000 * 1000);
  });
  EXPECT_NEAR(gain, Ideal("gain"), 1);
  EXPECT_GT(gain, 0u);
  EXPECT_LT(gain, 4095u);
}

TEST_F(FerroxAnalog, TheSourceTrimReachesItsToleranceWithin32StepsForEveryRangeAndImpedance) {
  struct List {
    bool ohm50;
    std::vector<double> ranges;
  } lists[] = {{true, {2000, 1000, 500, 200, 100}}, {false, {20000, 10000, 4000, 2000, 1000, 400, 200}}};
  for (const auto& list : lists) {
    for (uint32_t index = 0; index < list.ranges.size(); ++index) {
      const double range = list.ranges[index], z = list.ohm50 ? 50 : 1'000'000;
      SCOPED_TRACE(std::to_string(range) + (list.ohm50 ? " mV 50 Ohm" : " mV 1 MOhm"));
      ASSERT_EQ(WriteFrontEnd(1, index, list.ohm50, kSourceFrontEnd), 1);
      for (const double target : {range * 120'000 / 256, 0.0, -range * 120'000 / 256}) {
        SCOPED_TRACE(target);
        const Trim trim = TrimSource(range, z, target);
        EXPECT_TRUE(trim.reached) << trim.steps << (trim.stuck ? " stuck" : "");
      }
    }
  }
}

TEST_F(FerroxAnalog, KnobsMakeTheCalibrationFailAsTheDriverReportsIt) {
  ASSERT_EQ(WriteFrontEnd(1, 0, true, kSourceFrontEnd), 1);
  // The reference never ready (-209), the measurement never ready (-208), too few valid samples
  // (-210).
  ASSERT_EQ(Control("analog reference never"), "ok");
  EXPECT_EQ(Reference(), 0u);
  ASSERT_EQ(Control("analog reference normal"), "ok");
  const uint32_t reference = Reference();
  ASSERT_NE(reference, 0u);
  ASSERT_EQ(Control("analog measurement never"), "ok");
  EXPECT_FALSE(Measure(reference).ready);
  ASSERT_EQ(Control("analog measurement normal"), "ok");
  ASSERT_EQ(Control("analog valid-every 40"), "ok");
  EXPECT_EQ(Measure(reference).valid, 1u);
  ASSERT_EQ(Control("analog valid-every 1"), "ok");
  EXPECT_EQ(Measure(reference).valid, 64u);
  // A trim DAC without effect walks to its limit (-207); a source that cannot reach the level
  // never comes within the tolerance (-200).
  ASSERT_EQ(Control("analog trim-dead on"), "ok");
  EXPECT_TRUE(TrimSource(2000, 50, 937'500).stuck);
  ASSERT_EQ(Control("analog trim-dead off"), "ok");
  ASSERT_EQ(Control("analog source-unreachable on"), "ok");
  const Trim unreachable = TrimSource(2000, 50, 937'500);
  EXPECT_FALSE(unreachable.reached);
  ASSERT_EQ(Control("analog source-unreachable off"), "ok");
  EXPECT_TRUE(TrimSource(2000, 50, 937'500).reached);
  // The position scale out of reach (-206): the coarse DAC's top half moves the code by less
  // than half scale (16384 codes).
  ASSERT_EQ(Dac(kSourceZero, 2048), 1);
  ASSERT_EQ(Control("analog scale-unreachable 1"), "ok");
  ASSERT_EQ(Dac(kCoarse1, 2048), 1);
  const double middle = Mean();
  ASSERT_EQ(Dac(kCoarse1, 4095), 1);
  EXPECT_LT(Mean() - middle, 16384);
  // Offset beyond the coarse DAC (-203): the mean stays beyond 0x4000 at its lowest code.
  ASSERT_EQ(Control("analog offset-unreachable 1"), "ok");
  ASSERT_EQ(Dac(kCoarse1, 0), 1);
  EXPECT_GT(Mean(), 0x4000);
  // Gain at a limit (-205): the span stays short of the ideal at the gain DAC's top.
  ASSERT_EQ(Control("analog gain-limit 1"), "ok");
  EXPECT_EQ(Ideal("gain") > 4095, true);
}

}  // namespace
}  // namespace qv::sim::ferrox::test
