#include "QvDemoSignals.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qv::demo {
namespace {

constexpr double kPi = std::numbers::pi;

// The functions that run a block's passes are built per instruction set on x86-64 (the
// baseline, AVX2 with FMA, AVX-512), and the loader picks the best one the processor runs. The
// passes themselves are inline, so that each build vectorises them for its own instruction set.
// Sanitizer builds keep the baseline only: the loader runs the picking function before the
// sanitizer's runtime is ready, and clang instruments it.
#if defined(__x86_64__) && !defined(QV_ADDRESS_SANITIZER) && !defined(QV_THREAD_SANITIZER)
#define QVDEMO_BLOCK_FUNCTION __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QVDEMO_BLOCK_FUNCTION
#endif

// ---- Vector passes ------------------------------------------------------------------------------
// Loops of plain arithmetic and selections, so that the compiler vectorises them. The C
// library's sin and exp are scalar calls; these reduce the argument themselves and evaluate a
// polynomial.

// Block indices count in 32 bits, whose conversion to double vectorises.
using BlockIndex = int32_t;

// The integer nearest to x, for |x| < 2^51: adding 1.5 x 2^52 leaves no fraction bits. Unlike
// nearbyint, it vectorises without SSE4.1.
constexpr double kRoundingShift = 0x1.8p52;
inline double RoundNearest(double x) { return (x + kRoundingShift) - kRoundingShift; }
inline double Floor(double x) {
  const double r = RoundNearest(x);
  return r > x ? r - 1 : r;
}

// The fraction of x, the turns of a phase: in [0, 1] (1 only for a negative x that rounds up).
double Turns(double x) { return x - std::floor(x); }

// (-1)^k / (2k + 1)!: the Taylor series of sin, whose first omitted term is below 2e-18 on
// [-pi/2, pi/2].
constexpr std::array<double, 11> kSinSeries = [] {
  std::array<double, 11> c{};
  double factorial = 1;
  for (int k = 0; k < 11; ++k) {
    if (k > 0) factorial *= (2.0 * k) * (2.0 * k + 1);
    c[k] = (k % 2 ? -1.0 : 1.0) / factorial;
  }
  return c;
}();

// 1 / k!: the Taylor series of exp, whose first omitted term is below 1e-17 on [-ln2/2, ln2/2].
constexpr std::array<double, 14> kExpSeries = [] {
  std::array<double, 14> c{};
  double factorial = 1;
  for (int k = 0; k < 14; ++k) {
    if (k > 0) factorial *= k;
    c[k] = 1 / factorial;
  }
  return c;
}();

// x[i] = sin(2 pi x[i]), x in turns. The turns are reduced to [-1/2, 1/2] and reflected into
// [-1/4, 1/4] (sin(2 pi x) = sin(2 pi (1/2 - x))), where the series holds. Beyond 2^51 turns
// only whole turns are left, and the value is 0 as it is for every integer.
inline void SinOfTurns(double* x, BlockIndex n) {
  for (BlockIndex i = 0; i < n; ++i) {
    double a = x[i] - RoundNearest(x[i]);
    a = a < -0.5 ? -0.5 : (a > 0.5 ? 0.5 : a);
    const double half = a < 0 ? -0.5 : 0.5;
    a = std::fabs(a) > 0.25 ? half - a : a;
    const double y = a * (2 * kPi);
    const double y2 = y * y;
    double p = kSinSeries[10];
    for (int k = 9; k >= 1; --k) p = p * y2 + kSinSeries[k];
    x[i] = y + y * y2 * p;
  }
}

// x[i] = exp(x[i]) for x <= 0 (positive x read as 0); below -708, where the result leaves the
// normal range, 0. exp(x) = 2^k exp(r) with r = x - k ln 2, ln 2 split so that k ln2_hi is exact.
inline void ExpOfNonPositive(double* x, BlockIndex n) {
  constexpr double kLog2e = std::numbers::log2e;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kLowest = -708;
  constexpr uint64_t kShiftBits = std::bit_cast<uint64_t>(kRoundingShift);
  for (BlockIndex i = 0; i < n; ++i) {
    const double v = x[i] > 0 ? 0 : x[i];
    const double a = v < kLowest ? kLowest : v;
    const double shifted = a * kLog2e + kRoundingShift;  // k in the low bits
    const double k = shifted - kRoundingShift;
    const double r = (a - k * kLn2Hi) - k * kLn2Lo;
    double p = kExpSeries[13];
    for (int j = 12; j >= 0; --j) p = p * r + kExpSeries[j];
    const uint64_t exponent = (std::bit_cast<uint64_t>(shifted) - kShiftBits + 1023) << 52;
    const double value = p * std::bit_cast<double>(exponent);
    x[i] = v < kLowest ? 0 : value;
  }
}

// out[i] = start + i x step.
inline void Ramp(double start, double step, double* out, BlockIndex n) {
  for (BlockIndex i = 0; i < n; ++i) out[i] = start + i * step;
}

// out[i] = (start + i x step) reduced into [0, period). The quotient by the reciprocal may miss
// a whole period by one rounding, which the two corrections take back.
inline void WrappedRamp(double start, double step, double period, double* out, BlockIndex n) {
  const double perPeriod = 1 / period;
  for (BlockIndex i = 0; i < n; ++i) {
    const double x = start + i * step;
    double u = x - period * Floor(x * perPeriod);
    u = u < 0 ? u + period : u;
    out[i] = u >= period ? u - period : u;
  }
}

// out[i] = sin(2 pi (start + i x step)), a tone: eight unit phasors (two vectors of four) start
// at the series' values and each step turns them by eight steps. Restarted at every block, the
// rounding of the turns stays within 1e-14 of the formula.
inline void ToneOfTurns(double start, double step, double* out, BlockIndex n) {
  using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
  constexpr BlockIndex kLanes = 8;
  // Sines of the lanes, then their cosines (a quarter turn on), then the turn's sine and cosine.
  std::array<double, 2 * kLanes + 2> phasors;
  for (BlockIndex j = 0; j < kLanes; ++j) {
    phasors[j] = start + j * step;
    phasors[kLanes + j] = phasors[j] + 0.25;
  }
  const double turn = Turns(kLanes * step);
  phasors[2 * kLanes] = turn;
  phasors[2 * kLanes + 1] = turn + 0.25;
  SinOfTurns(phasors.data(), 2 * kLanes + 2);
  Lanes im0, im1, re0, re1;
  std::memcpy(&im0, phasors.data(), sizeof im0);
  std::memcpy(&im1, phasors.data() + 4, sizeof im1);
  std::memcpy(&re0, phasors.data() + kLanes, sizeof re0);
  std::memcpy(&re1, phasors.data() + kLanes + 4, sizeof re1);
  const double turnSin = phasors[2 * kLanes], turnCos = phasors[2 * kLanes + 1];
  BlockIndex i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    std::memcpy(out + i, &im0, sizeof im0);
    std::memcpy(out + i + 4, &im1, sizeof im1);
    const Lanes r0 = re0 * turnCos - im0 * turnSin, r1 = re1 * turnCos - im1 * turnSin;
    im0 = re0 * turnSin + im0 * turnCos;
    im1 = re1 * turnSin + im1 * turnCos;
    re0 = r0;
    re1 = r1;
  }
  std::array<double, kLanes> rest;
  std::memcpy(rest.data(), &im0, sizeof im0);
  std::memcpy(rest.data() + 4, &im1, sizeof im1);
  std::copy_n(rest.begin(), n - i, out + i);
}

using Block = std::array<double, kSignalBlock>;

// A generator whose blocks its class computes in Synthesize(t0, dt, out, n), a function built per
// instruction set (QVDEMO_BLOCK_FUNCTION).
template <class Generator>
class BlockSignal : public Signal {
 public:
  using Signal::Signal;

 protected:
  void FillBlock(double t0, double dt, std::span<double> out) const final {
    static_cast<const Generator*>(this)->Synthesize(t0, dt, out.data(), static_cast<BlockIndex>(out.size()));
  }
};

// ---- Parameters ---------------------------------------------------------------------------------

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

// ---- Generators ---------------------------------------------------------------------------------

class SineWave final : public BlockSignal<SineWave> {
 public:
  using BlockSignal::BlockSignal;
  double ValueAt(double t) const override {
    return amplitude_ * std::sin(t * (omega_ + modAmplitude_ * std::sin(modOmega_ * t)) + phi_) +
           volts_;
  }

 private:
  friend BlockSignal;
  // The carrier's phase in turns, kept in [0, 1) at the block's start and stepped from there;
  // without modulation a plain tone.
  QVDEMO_BLOCK_FUNCTION void Synthesize(double t0, double dt, double* out, BlockIndex n) const {
    const double start = Turns(frequency_ * t0) + phaseTurns_, step = Turns(frequency_ * dt);
    if (modAmplitude_ == 0) {
      ToneOfTurns(start, step, out, n);
    } else {
      double* turns = out;
      Ramp(start, step, turns, n);
      Block mod;
      Ramp(Turns(modFrequency_ * t0), Turns(modFrequency_ * dt), mod.data(), n);
      SinOfTurns(mod.data(), n);
      const double turnsPerRadian = 1 / (2 * kPi);
      for (BlockIndex i = 0; i < n; ++i) {
        const double t = t0 + i * dt;
        turns[i] += t * modAmplitude_ * mod[i] * turnsPerRadian;
      }
      SinOfTurns(turns, n);
    }
    for (BlockIndex i = 0; i < n; ++i) out[i] = amplitude_ * out[i] + volts_;
  }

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
    phaseTurns_ = phase_ / 360;
    modOmega_ = 2 * kPi * modFrequency_;
    volts_ = offset_ / 1000;
  }

  double amplitudeMv_ = 870, frequency_ = 1e6, modFrequency_ = 0, modAmplitude_ = 0;
  double amplitude_ = 0, omega_ = 0, phi_ = 0, phaseTurns_ = 0, modOmega_ = 0, volts_ = 0;
};

class TwoTone final : public BlockSignal<TwoTone> {
 public:
  using BlockSignal::BlockSignal;
  double ValueAt(double t) const override {
    return amplitude_ * (std::sin(omega1_ * t + phi_) + std::sin(omega2_ * t)) + volts_;
  }

 private:
  friend BlockSignal;
  QVDEMO_BLOCK_FUNCTION void Synthesize(double t0, double dt, double* out, BlockIndex n) const {
    Block second;
    ToneOfTurns(Turns(frequency1_ * t0) + phaseTurns_, Turns(frequency1_ * dt), out, n);
    ToneOfTurns(Turns(frequency2_ * t0), Turns(frequency2_ * dt), second.data(), n);
    for (BlockIndex i = 0; i < n; ++i) out[i] = amplitude_ * (out[i] + second[i]) + volts_;
  }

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
    phaseTurns_ = phase_ / 360;
    volts_ = offset_ / 1000;
  }

  double amplitudeMv_ = 870, frequency1_ = 1e6, frequency2_ = 1e6;
  double amplitude_ = 0, omega1_ = 0, omega2_ = 0, phi_ = 0, phaseTurns_ = 0, volts_ = 0;
};

class TriangleWave final : public BlockSignal<TriangleWave> {
 public:
  using BlockSignal::BlockSignal;
  double ValueAt(double t) const override { return Level(PhaseAt(t)); }

 private:
  friend BlockSignal;
  QVDEMO_BLOCK_FUNCTION void Synthesize(double t0, double dt, double* out, BlockIndex n) const {
    WrappedRamp(PhaseAt(t0), dt, period_, out, n);
    for (BlockIndex i = 0; i < n; ++i) out[i] = Level(out[i]);
  }

  // The time into the period, in [0, P).
  double PhaseAt(double t) const {
    const double x = t + delay_;
    double u = x - period_ * std::floor(x / period_);
    if (u < 0) u += period_;
    return u;
  }
  double Level(double u) const {
    return u < riseTime_ ? volts_ + u * risingSlope_ - amplitude_
                         : u * fallingSlope_ + fallingIntercept_ + volts_;
  }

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

class SquareWave final : public BlockSignal<SquareWave> {
 public:
  using BlockSignal::BlockSignal;
  double ValueAt(double t) const override {
    const double u = PhaseAt(t);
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
  friend BlockSignal;
  // The formula without branches: every sample takes its edge's sine, and (when there is
  // ringing) its decay; the part of the period selects what it keeps.
  QVDEMO_BLOCK_FUNCTION void Synthesize(double t0, double dt, double* out, BlockIndex n) const {
    // Locals, which the stores into the block cannot change.
    const double highTime = highTime_, rise = rise_, fall = fall_, high = high_, low = low_;
    const double turnsPerRise = turnsPerRise_, turnsPerFall = turnsPerFall_;
    const double perHighRing = perHighRing_, perLowRing = perLowRing_;
    const double highRings = highRings_, lowRings = lowRings_;
    const double riseFactor = riseFactor_, fallFactor = fallFactor_;
    double* u = out;
    Block edge, decay;
    WrappedRamp(PhaseAt(t0), dt, period_, u, n);
    for (BlockIndex i = 0; i < n; ++i) {
      const bool rising = u[i] < highTime;
      const double w = rising ? u[i] : u[i] - highTime;  // time since the edge began
      edge[i] = w * (rising ? turnsPerRise : turnsPerFall);
      decay[i] = ((rising ? rise : fall) - w) * (rising ? perHighRing : perLowRing);
    }
    SinOfTurns(edge.data(), n);
    if (highRings != 0 || lowRings != 0) ExpOfNonPositive(decay.data(), n);
    for (BlockIndex i = 0; i < n; ++i) {
      const bool rising = u[i] < highTime;
      const double w = rising ? u[i] : u[i] - highTime;
      const double edgeTime = rising ? rise : fall;
      // On the edge the sine over w; after it the decaying ring (0 without ringing), where
      // the w of the edge term and of the damping cancel.
      const bool onEdge = w < edgeTime;
      const double weight = onEdge ? 1 : (rising ? highRings : lowRings) * decay[i];
      const double over = onEdge ? w : w + 4 * edgeTime;
      const double v = (rising ? high : low) + (rising ? -riseFactor : fallFactor) * edge[i] * weight / over;
      out[i] = w == 0 ? (rising ? low : high) : v;
    }
  }

  // The time into the period, in [0, P).
  double PhaseAt(double t) const {
    const double x = t + delay_;
    double n = std::trunc(x / period_);
    if (n < 0) n -= 1;
    double u = x - period_ * n;
    if (u < 0) u += period_;
    return u;
  }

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
    turnsPerRise_ = 1 / (2 * rise_);
    turnsPerFall_ = 1 / (2 * fall_);
    perHighRing_ = highRing_ != 0 ? 1 / highRing_ : 0;
    perLowRing_ = lowRing_ != 0 ? 1 / lowRing_ : 0;
    highRings_ = highRing_ != 0 ? 1 : 0;
    lowRings_ = lowRing_ != 0 ? 1 : 0;
  }

  double amplitudeMv_ = 850, frequency_ = 1e6, duty_ = 50;
  double riseNs_ = 0, fallNs_ = 0, highRingNs_ = 0, lowRingNs_ = 0;
  double period_ = 1e-6, highTime_ = 5e-7, delay_ = 0, rise_ = 0, fall_ = 0, highRing_ = 0,
         lowRing_ = 0, piOverRise_ = 0, piOverFall_ = 0, riseFactor_ = 0, fallFactor_ = 0,
         high_ = 0.85, low_ = -0.85;
  // The edges' sine in turns per second, the reciprocal ring times (0 without ringing), and
  // whether each part rings (1 or 0).
  double turnsPerRise_ = 0, turnsPerFall_ = 0, perHighRing_ = 0, perLowRing_ = 0, highRings_ = 0,
         lowRings_ = 0;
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

void Signal::Fill(double t0, double dt, std::span<double> out) const {
  for (size_t done = 0; done < out.size(); done += kSignalBlock) {
    FillBlock(t0 + static_cast<double>(done) * dt, dt,
              out.subspan(done, std::min(kSignalBlock, out.size() - done)));
  }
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

void AddNoise(const NoiseTable& noise, uint32_t index, std::span<double> values) {
  for (size_t done = 0; done < values.size();) {
    const uint32_t at = index % kNoiseTableSize;
    // A run ends at the end of the table, or where the 32-bit index wraps to 0.
    const uint64_t untilWrap = (uint64_t{1} << 32) - index;
    const size_t run = static_cast<size_t>(
        std::min<uint64_t>({values.size() - done, kNoiseTableSize - at, untilWrap}));
    for (size_t i = 0; i < run; ++i) values[done + i] += noise[at + i];
    done += run;
    index += static_cast<uint32_t>(run);
  }
}

namespace {

// SampleCoding::Encode, built per instruction set (a function of this file, as the dispatch of
// clang's builds reaches callers in the same file only).
QVDEMO_BLOCK_FUNCTION void EncodeSamples(const SampleCoding& c, std::span<const double> volts, void* out) {
  const size_t n = volts.size();
  // The input through the divider, NaN read as the offset, limited to the range, in codes.
  const double divider = c.divider, lo = c.lo, hi = c.hi, offsetVolts = c.offsetVolts, gain = c.gain;
  const int32_t zeroCode = c.zeroCode;
  const uint16_t mask = c.mask;
  auto scaled = [&](double v) {
    v *= divider;
    v = v == v ? v : offsetVolts;
    v = v > lo ? v : lo;
    v = v < hi ? v : hi;
    return (v - offsetVolts) * gain;
  };
  if (c.sampleBits == 8) {
    // The low byte of the code truncated into 32 bits (saturating).
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) {
      double code = zeroCode - scaled(volts[i]);
      code = code > -0x1p31 ? code : -0x1p31;
      code = code < 0x1p31 - 1 ? code : 0x1p31 - 1;
      bytes[i] = static_cast<uint8_t>(static_cast<int32_t>(code));
    }
    return;
  }
  // The scaled input truncated into 16 bits (saturating), subtracted from the zero code and
  // limited to 16 bits, masked to the converter's width. A caller's buffer may start at any byte.
  auto* bytes = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) {
    double x = scaled(volts[i]);
    x = x > -32768.0 ? x : -32768.0;
    x = x < 32767.0 ? x : 32767.0;
    const int32_t code = std::clamp(zeroCode - static_cast<int32_t>(x), -32768, 32767);
    const auto word = static_cast<uint16_t>(static_cast<uint16_t>(code) & mask);
    std::memcpy(bytes + 2 * i, &word, sizeof word);
  }
}

}  // namespace

void SampleCoding::Encode(std::span<const double> volts, void* out) const { EncodeSamples(*this, volts, out); }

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
