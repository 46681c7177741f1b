// The Quenda board's analog model at register level: the driver's calibration loops, written from
// their description (reference, calibration voltage, the null-amplifier, offset and gain searches),
// end where docs/sim/Quenda.md puts the ideal codes.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "QuendaFixture.h"

namespace qv::sim::quenda::test {
namespace {

constexpr uint32_t kRange1000 = 8;

class QuendaAnalog : public QuendaTest {
 protected:
  void SetUp() override {
    // Input 1 on 1000 mV: null 3000 uV, offset 5 codes, gain 1.04.
    Start("slot 0 Quenda trigger_period=0 analog=ideal error1_1000=3000:5:1.04\n");
    PowerUp();
    SetMode(true);
    SetWindow(1024, 1024, 1);
    ConnectInputs();
    SetInput(kChannelConnected);
  }
  void SetInput(uint32_t routing) { ASSERT_EQ(WriteNios(kChannelInput[0] | kRange1000 | routing, kCmdChannelWord), 1); }
  void Dac(unsigned command, uint32_t code) { ASSERT_EQ(WriteNios(5u << 16 | (code & 0xFFFF), command), 1); }
  void Gain(uint32_t code) { ASSERT_EQ(WriteNios(code << 8 | 0xFF, kFrontEndCommand | 0x300), 1); }

  // The reference loop: the passes it took (0 when it failed); reference_ in uV.
  int SetCalReference(int64_t mV) {
    const int64_t h = mV >= 7002 ? 3500 : mV / 2, v = h * 2000;
    const int64_t target = std::max<int64_t>(v * 10000 / 21021, 200000);
    int64_t code = std::min<int64_t>(v * 39'976'960'000 / 103'843'740'000'000, 4095), previous = -1;
    for (int pass = 1; pass <= 32; ++pass) {
      Dac(0x810823, static_cast<uint32_t>(code));
      EXPECT_EQ(WriteNios(kReferenceStart, kCmdReference), 1);
      uint32_t reading = 0;
      for (int ms = 0; ms <= 300 && reading == 0; ++ms, Advance(kMillisecond)) reading = ReadNios(0x10011, kCmdReference);
      if (reading == 0) return 0;
      reference_ = reading * 5'000'000.0 / 65536;
      if (reference_ >= target) return pass;
      previous = code;
      code = std::min<int64_t>(std::lround(code * target / reference_), 4095);
      if (code == previous) code = std::min<int64_t>(code + 1, 4095);
      if (code == previous) return 0;
    }
    return 0;
  }
  double FullScale() const { return reference_ * 1'051'050 / 1'000'000; }
  // The calibration ADC: 64 readings averaged, in uV.
  double MeasureCalVoltage() {
    WriteAddon(kPortCalAdcControl, 1);
    WriteAddon(kPortCalAdcControl, 0);
    for (int ms = 0; ms < 1000 && !(ReadAddon(kPortCalAdcData) & kCalAdcReady); ++ms) Advance(kMillisecond);
    int64_t sum = 0, n = 0;
    for (int i = 0; i < 64; ++i) {
      WriteAddon(kPortCalAdcControl, 2);
      WriteAddon(kPortCalAdcControl, 0);
      const uint32_t reading = ReadAddon(kPortCalAdcData);
      if (!(reading & kCalAdcValid)) continue;
      sum += static_cast<int16_t>((reading & 0xFFF) << 4) >> 4;
      ++n;
    }
    return std::round(sum * reference_ * 10000 / (n * 20'480'000.0));
  }
  // The calibration-voltage loop; the steps it took (-1 on failure), the measured value in uV.
  int SetCalibrationVoltage(double mV, double* measured) {
    double b = 2 * FullScale();
    const double a = std::clamp(mV * 1000, -b, b);
    int64_t code = std::clamp<int64_t>(std::lround(2048 - a * 2048 / b), 0, 4095);
    Dac(0x810423, static_cast<uint32_t>(code));
    double value = MeasureCalVoltage();
    b *= 2;
    int64_t lastStep = 0;
    for (int step = 1; step <= 32; ++step) {
      const double error = value - a;
      int64_t delta = static_cast<int64_t>(error * 4096 / b);
      if (delta == 0) delta = error > 0 ? 1 : -1;
      const int64_t next = std::clamp<int64_t>(code + delta, 0, 4095);
      if (next == code) return -1;
      Dac(0x810423, static_cast<uint32_t>(next));
      const double nextValue = MeasureCalVoltage();
      if (std::abs(nextValue - a) > std::abs(error) && (nextValue - a) * error < 0) b *= 2;
      if (lastStep + delta == 0 && std::abs(delta) == 1) {
        if (std::abs(nextValue - a) > std::abs(error)) {
          Dac(0x810423, static_cast<uint32_t>(code));
          value = MeasureCalVoltage();
        } else {
          value = nextValue;
        }
        *measured = value;
        return std::abs(value - a) <= reference_ * 50 / 10000 ? step : -1;
      }
      lastStep = delta;
      code = next;
      value = nextValue;
    }
    return -1;
  }
  // Input 1's channel average x 10 (odd and even samples together), minus the offset 127.
  double ChannelAverage() {
    EXPECT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(kMicrosecond);
    ForceTrigger();
    Advance(100 * kMicrosecond);
    SetupReadout(1, 0, 2, true);
    const auto bytes = ReadFifo(8192);
    double sum = 0;
    for (size_t i = 512; i < bytes.size(); ++i) sum += bytes[i];
    return sum * 10 / static_cast<double>(bytes.size() - 512) - 1270;
  }
  double CalVoltageState() {
    std::istringstream in(Control("analog state").substr(Control("analog state").find("calibration=") + 12));
    double uv;
    in >> uv;
    return uv;
  }

  double reference_ = 0;
};

TEST_F(QuendaAnalog, TheReferenceAndCalibrationVoltageLoopsConvergeForEveryRange) {
  for (int64_t range : {100, 200, 400, 1000, 2000, 4000, 7002, 10000}) {
    SCOPED_TRACE(range);
    const int passes = SetCalReference(range);
    EXPECT_GT(passes, 0);
    EXPECT_LE(passes, 32);
    const double t = std::min<double>(range / 2.0, (FullScale() + 500) / 1000) * 9 / 10;
    double measured = 0;
    for (double mV : {t, -t, 0.0}) {
      EXPECT_GT(SetCalibrationVoltage(mV, &measured), 0) << mV;
      EXPECT_NEAR(measured, mV * 1000, reference_ * 50 / 10000) << mV;
    }
  }
}

TEST_F(QuendaAnalog, TheNullOffsetAndGainSearchesEndWithinAStepOfTheModelsIdealCodes) {
  ASSERT_GT(SetCalReference(400), 0);
  Dac(0x810421, 2048);  // front-end offset
  Gain(127);
  double measured = 0;
  ASSERT_GT(SetCalibrationVoltage(0, &measured), 0);
  SetInput(0);  // the input takes the calibration voltage: the ADC reads it through the null amplifier
  // Null amplifier (DAC 0): the reading falls as the code rises.
  uint32_t null = 0;
  for (uint32_t bit = 2048; bit; bit >>= 1) {
    Dac(0x810420, null | bit);
    if (MeasureCalVoltage() > 0) null |= bit;
  }
  const double nullIdeal = 2048 + (3000 + CalVoltageState()) / 50;
  EXPECT_NEAR(null, nullIdeal, 1.5);
  Dac(0x810420, null);
  // Front-end offset (DAC 2): 1536 + x, the average falls as the code rises.
  uint32_t x = 0;
  for (uint32_t bit = 512; bit; bit >>= 1) {
    Dac(0x810421, 1536 + (x | bit));
    if (ChannelAverage() > 0) x |= bit;
  }
  const double gain127 = 1.04 * (1 - (127 - 128) * 0.001);
  const double offsetIdeal = 2048 + 16 * (5 + gain127 * 256 * CalVoltageState() / 1'000'000);
  EXPECT_NEAR(1536 + x, offsetIdeal, 2.5);
  Dac(0x810421, 1536 + x);
  // Gain (register 0x300): at +t the average falls as the code rises; the ideal makes it 128 x V / (range / 2).
  ASSERT_GT(SetCalReference(1000), 0);
  const double t = std::min(500.0, (FullScale() + 500) / 1000) * 9 / 10;
  ASSERT_GT(SetCalibrationVoltage(t, &measured), 0);
  const double expected = 128 * measured / (1000 * 50);
  uint32_t gain = 0;
  for (uint32_t bit = 128; bit; bit >>= 1) {
    Gain(gain | bit);
    if (expected < ChannelAverage()) gain |= bit;
  }
  const double gainIdeal = 128 + (1 - 1 / 1.04) / 0.001;
  EXPECT_NEAR(gain, gainIdeal, 2);
}

// The calibration path's square wave passes the input's front end: its offset error (5 codes) less
// the offset DAC (2) from mid-scale in 16ths moves the levels 48 and 208, clamped to a byte.
TEST_F(QuendaAnalog, TheSquareWaveMovesWithTheFrontEndOffset) {
  SetInput(kChannelAcOrCalPath);
  ASSERT_EQ(WriteNios(kCalSourceSkew, kCmdCalSource), 1);
  const struct {
    uint32_t code;
    uint8_t low, high;
  } cases[] = {{2048, 53, 213}, {2048 + 16 * 5, 48, 208}, {2048 - 16 * 64, 117, 255}, {4095, 0, 85}};
  for (const auto& c : cases) {
    Dac(0x810421, c.code);
    ASSERT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(kMicrosecond);
    ForceTrigger();
    Advance(100 * kMicrosecond);
    SetupReadout(1, 0, 2, true);
    const auto bytes = ReadFifo(512);
    const auto [low, high] = std::minmax_element(bytes.begin(), bytes.end());
    EXPECT_EQ(*low, c.low) << c.code;
    EXPECT_EQ(*high, c.high) << c.code;
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == c.low || b == c.high; })) << c.code;
  }
}

}  // namespace
}  // namespace qv::sim::quenda::test
