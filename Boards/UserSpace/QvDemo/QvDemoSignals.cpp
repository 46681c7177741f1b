#include "QvDemoSignals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::demo {
namespace {

constexpr double kPi = std::numbers::pi;

// Reads a REG_DWORD as an unsigned or a signed number; false when missing.
bool ReadUnsigned(const RegKeyView& key, const char* name, double& value) {
  auto v = QueryDword(key, name);
  if (v) value = static_cast<double>(*v);
  return v.has_value();
}

bool ReadSigned(const RegKeyView& key, const char* name, double& value) {
  auto v = QueryDword(key, name);
  if (v) value = static_cast<double>(static_cast<int32_t>(*v));
  return v.has_value();
}

// Duty in percent: 0 reads as 1, above 99 as 99.
bool ReadDuty(const RegKeyView& key, double& duty) {
  auto v = QueryDword(key, "Duty");
  if (v) duty = std::clamp<uint32_t>(*v, 1, 99);
  return v.has_value();
}

class SineWave final : public Signal {
 public:
  using Signal::Signal;
  double ValueAt(double t) const override {
    return amplitude_ * std::sin(t * (omega_ + modAmplitude_ * std::sin(modOmega_ * t)) + phi_) +
           volts_;
  }

 private:
  bool Read(const RegKeyView& key) override {
    bool found = ReadUnsigned(key, "Amplitude", amplitudeMv_);
    found |= ReadUnsigned(key, "Frequency", frequency_);
    ReadUnsigned(key, "ModFrequency", modFrequency_);
    ReadUnsigned(key, "ModAmplitude", modAmplitude_);
    return found;
  }
  void Derive() override {
    amplitude_ = amplitudeMv_ / 2000;
    omega_ = 2 * kPi * frequency_;
    phi_ = phase_ * kPi / 180;
    modOmega_ = 2 * kPi * modFrequency_;
    volts_ = offset_ / 1000;
  }

  double amplitudeMv_ = 870, frequency_ = 1e6, modFrequency_ = 0, modAmplitude_ = 0;
  double amplitude_ = 0, omega_ = 0, phi_ = 0, modOmega_ = 0, volts_ = 0;
};

class TwoTone final : public Signal {
 public:
  using Signal::Signal;
  double ValueAt(double t) const override {
    return amplitude_ * (std::sin(omega1_ * t + phi_) + std::sin(omega2_ * t)) + volts_;
  }

 private:
  bool Read(const RegKeyView& key) override {
    bool found = ReadSigned(key, "Amplitude", amplitudeMv_);
    found |= ReadUnsigned(key, "Frequency", frequency1_);
    frequency2_ = frequency1_;
    ReadUnsigned(key, "Frequency2", frequency2_);
    return found;
  }
  void Derive() override {
    amplitude_ = amplitudeMv_ / 4000;
    omega1_ = 2 * kPi * frequency1_;
    omega2_ = 2 * kPi * frequency2_;
    phi_ = phase_ * kPi / 180;
    volts_ = offset_ / 1000;
  }

  double amplitudeMv_ = 870, frequency1_ = 1e6, frequency2_ = 1e6;
  double amplitude_ = 0, omega1_ = 0, omega2_ = 0, phi_ = 0, volts_ = 0;
};

class TriangleWave final : public Signal {
 public:
  using Signal::Signal;
  double ValueAt(double t) const override {
    const double x = t + delay_;
    double u = x - period_ * std::floor(x / period_);
    if (u < 0) u += period_;
    if (u < riseTime_) return volts_ + u * risingSlope_ - amplitude_;
    return u * fallingSlope_ + fallingIntercept_ + volts_;
  }

 private:
  bool Read(const RegKeyView& key) override {
    bool found = ReadSigned(key, "Amplitude", amplitudeMv_);
    found |= ReadUnsigned(key, "Frequency", frequency_);
    if (frequency_ == 0) frequency_ = 1e6;
    found |= ReadDuty(key, duty_);
    return found;
  }
  void Derive() override {
    amplitude_ = amplitudeMv_ / 2000;
    period_ = 1 / frequency_;
    delay_ = period_ * phase_ / 360;
    riseTime_ = period_ * duty_ / 100;
    risingSlope_ = 2 * amplitude_ / riseTime_;
    fallingSlope_ = 2 * amplitude_ / (riseTime_ - period_);
    fallingIntercept_ = amplitude_ - riseTime_ * fallingSlope_;
    volts_ = offset_ / 1000;
  }

  double amplitudeMv_ = 1000, frequency_ = 10e6, duty_ = 50;
  double amplitude_ = 0, period_ = 0, delay_ = 0, riseTime_ = 0, risingSlope_ = 0,
         fallingSlope_ = 0, fallingIntercept_ = 0, volts_ = 0;
};

class SquareWave final : public Signal {
 public:
  using Signal::Signal;
  double ValueAt(double t) const override {
    const double x = t + delay_;
    double n = std::trunc(x / period_);
    if (n < 0) n -= 1;
    double u = x - period_ * n;
    if (u < 0) u += period_;
    if (u < highTime_) {
      if (u == 0) return low_;
      const double edge = riseFactor_ * std::sin(piOverRise_ * u) / u;
      if (u < rise_) return high_ - edge;
      if (highRing_ == 0) return high_;
      return high_ - edge * std::exp((rise_ - u) / highRing_) * u / (u + 4 * rise_);
    }
    const double m = u - highTime_;
    if (m == 0) return high_;
    const double edge = fallFactor_ * std::sin(piOverFall_ * m) / m;
    if (m < fall_) return low_ + edge;
    if (lowRing_ == 0) return low_;
    return low_ + edge * std::exp((fall_ - m) / lowRing_) * m / (m + 4 * fall_);
  }

 private:
  bool Read(const RegKeyView& key) override {
    bool found = ReadSigned(key, "Amplitude", amplitudeMv_);
    found |= ReadUnsigned(key, "Frequency", frequency_);
    if (frequency_ == 0) frequency_ = 1e6;  // no period otherwise
    found |= ReadDuty(key, duty_);
    ReadUnsigned(key, "RiseTime", riseNs_);
    ReadUnsigned(key, "FallTime", fallNs_);
    ReadUnsigned(key, "HighRing", highRingNs_);
    ReadUnsigned(key, "LowRing", lowRingNs_);
    return found;
  }
  void Derive() override {
    const double a = amplitudeMv_ / 2000;
    period_ = 1 / frequency_;
    highTime_ = period_ * duty_ / 100;
    const double lowTime = period_ - highTime_;
    delay_ = period_ * phase_ / 360;
    high_ = offset_ / 1000 + a;
    low_ = offset_ / 1000 - a;
    const double swing = high_ - low_;
    rise_ = std::min(std::max(highTime_ / 1000, riseNs_ * 1e-9), highTime_ / 2);
    fall_ = std::min(std::max(lowTime / 1000, fallNs_ * 1e-9), lowTime / 2);
    highRing_ = std::min(highTime_ / 3, highRingNs_ * 1e-9);
    lowRing_ = std::min(lowTime / 3, lowRingNs_ * 1e-9);
    piOverRise_ = kPi / rise_;
    piOverFall_ = kPi / fall_;
    riseFactor_ = swing * rise_ / kPi;
    fallFactor_ = swing * fall_ / kPi;
  }

  double amplitudeMv_ = 850, frequency_ = 1e6, duty_ = 50;
  double riseNs_ = 0, fallNs_ = 0, highRingNs_ = 0, lowRingNs_ = 0;
  double period_ = 1e-6, highTime_ = 5e-7, delay_ = 0, rise_ = 0, fall_ = 0, highRing_ = 0,
         lowRing_ = 0, piOverRise_ = 0, piOverFall_ = 0, riseFactor_ = 0, fallFactor_ = 0,
         high_ = 0.85, low_ = -0.85;
};

}  // namespace

bool Signal::ReadCommon(const RegKeyView& key) {
  bool found = false;
  if (auto phase = QueryDword(key, "Phase")) {
    phase_ = *phase > 359 ? 0 : *phase;
    found = true;
  }
  double noiseMv = 0;
  if (ReadUnsigned(key, "Noise", noiseMv)) {
    noiseAmplitude_ = noiseMv / 1000;
    found = true;
  }
  found |= ReadSigned(key, "Offset", offset_);
  return found;
}

int Signal::LoadFromRegistry(const RegSource& registry) {
  int result = 0;
  if (auto key = registry.OpenMachineKey(keyPath_)) {
    const bool common = ReadCommon(*key);
    const bool own = Read(*key);
    result = (common || own) ? 0 : 1;
  }
  Derive();
  return result;
}

const std::shared_ptr<const NoiseTable>& SilentNoise() {
  static const std::shared_ptr<const NoiseTable> silent = std::make_shared<const NoiseTable>();
  return silent;
}

std::shared_ptr<const NoiseTable> DrawNoise(double amplitude, Rand15& random) {
  auto table = std::make_shared<NoiseTable>();
  constexpr double kMid = Rand15::kMax / 2.0;
  for (double& v : *table) v = (random.Next() - kMid) / kMid * amplitude;
  return table;
}

std::unique_ptr<Signal> CreateSignal(const ChannelEntry& channel, const RegSource& registry) {
  std::unique_ptr<Signal> signal;
  switch (channel.signalType) {
    case kSquare: signal = std::make_unique<SquareWave>(channel.keyPath); break;
    case kTriangle: signal = std::make_unique<TriangleWave>(channel.keyPath); break;
    case kTwoTone: signal = std::make_unique<TwoTone>(channel.keyPath); break;
    default: signal = std::make_unique<SineWave>(channel.keyPath); break;
  }
  signal->LoadFromRegistry(registry);
  return signal;
}

}  // namespace qv::demo
