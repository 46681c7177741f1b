// The analog side of the first family's boards at register level, as docs/sim/Karst.md gives it:
// the calibration DACs, the reference source behind the calibration ADC, forced captures and their
// averages, a successive approximation as the driver runs it, the timing trims and the image spur.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "KarstFixture.h"

namespace qv::sim::karst::test {

class AnalogTest : public KarstTest {
 protected:
  using KarstTest::KarstTest;
  void SetDac(unsigned n, uint32_t code, uint32_t control = 0) {
    ASSERT_EQ(WriteNios(control << 16 | code, 0x810010 | n << 8), 1);
  }
  // The reference source as the calibration ADC reads it, in 10 uV (the driver's ReadCalAdc).
  int64_t ReadCalAdc() { return (static_cast<int64_t>(ReadNios(0x40011, kCmdCalAdc)) - 0x8000) * 300'000 / 0x8000 * 4; }
  // The driver's closed loop on DAC 15: the code whose measured voltage is within 183 of v.
  uint32_t SetCalSourceVoltage(int64_t v) {
    int64_t code = std::clamp<int64_t>(v * 2048 / 375'000, -2048, 2047) + 2048;
    SetDac(15, static_cast<uint32_t>(code));
    for (int i = 0; i < 32; ++i) {
      const int64_t d = v - ReadCalAdc();
      if (std::abs(d) <= 183) return static_cast<uint32_t>(code);
      code = std::clamp<int64_t>(code + (d * 2048 + (d > 0 ? 187'500 : -187'500)) / 375'000, 0, 4095);
      SetDac(15, static_cast<uint32_t>(code));
    }
    ADD_FAILURE() << "the reference did not reach " << v;
    return static_cast<uint32_t>(code);
  }
  // One forced capture of a 5120-sample segment, then n samples of a channel from its trigger on.
  std::vector<int16_t> Capture(unsigned channel, size_t n) {
    EXPECT_EQ(WriteNios(0, kCmdArm), 1);
    Advance(30 * kMicrosecond);
    SetReg(kRegStatus, kStatusWriteForceTrigger);
    Advance(100 * kMicrosecond);
    EXPECT_TRUE(Idle());
    SetupReadout(1, ReadNios(0, kCmdTriggerAddress) & 0x1FFFFFF, channel == 1 ? 2 : 1);
    std::vector<int16_t> samples;
    for (uint16_t s : ReadFifo(n)) samples.push_back(static_cast<int16_t>(s));
    return samples;
  }
  double Average(unsigned channel) {
    const auto samples = Capture(channel, 4096);
    double sum = 0;
    for (int16_t s : samples) sum += s;
    return sum / static_cast<double>(samples.size());
  }
  // A 12-bit successive approximation on a DAC: the bit is kept while keep() says so.
  template <class Keep>
  uint32_t Approximate(unsigned dac, Keep keep, uint32_t control = 0) {
    uint32_t result = 0;
    for (uint32_t bit = 2048; bit > 0; bit >>= 1) {
      SetDac(dac, result | bit, control);
      if (keep()) result |= bit;
    }
    SetDac(dac, result);
    return result;
  }
  // A timing trim as the driver writes it (register code | select, data bit-reversed).
  void SetTrim(uint8_t code, uint8_t select, uint32_t value) {
    uint32_t data = 0;
    for (int bit = 0; bit < 7; ++bit) data |= ((value >> bit) & 1) << (6 - bit);
    ASSERT_EQ(WriteNios(data, 0x810004 | uint32_t(code | select) << 8), 1);
  }
  // The image spur's power on a channel: a Hann-windowed 2048-point DFT of samples 512 on, at bins
  // 718 to 728 (1024 - 301, where the AC source's image lies).
  double Spur(unsigned channel = 1) {
    const auto x = Capture(channel, 4096);
    double best = 0;
    for (int bin = 718; bin <= 728; ++bin) {
      double re = 0, im = 0;
      for (int k = 0; k < 2048; ++k) {
        const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * k / 2048)) * x[512 + k];
        re += w * std::cos(2 * std::numbers::pi * bin * k / 2048);
        im -= w * std::sin(2 * std::numbers::pi * bin * k / 2048);
      }
      best = std::max(best, re * re + im * im);
    }
    return best;
  }
};

}  // namespace qv::sim::karst::test
