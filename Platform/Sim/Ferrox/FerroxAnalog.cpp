// The Ferrox board's analog side (docs/sim/Ferrox.md, "Analog model"): the calibration DACs with
// their settle delays, the calibration source and its reference converter, the measurement
// converter behind add-on ports 30 and 31, and the channel converters whose codes the offset and
// gain DACs move.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "FerroxBoard.h"
#include "QvSimNoise.h"

namespace qv::sim::ferrox {

namespace {

// Channel converters: the gain DAC moves the gain by +-5 % over its span around a board gain
// within +-1 %, so that at 0.9375 of half scale nothing clips even with the largest gain; the
// coarse DAC moves the offset by 32 codes a step (the DC offset of the second variant too: 16384
// codes are 512 steps), the fine DAC by 1/4 code, a swing of 1024 codes.
constexpr double kGainSpan = 0.05, kBoardGainError = 0.01;
constexpr double kCoarseStep = 32, kFineStep = 0.25, kBoardOffsetError = 1500;
// Noise: uniform over +-1 LSB (0.6 LSB rms); a dither of a whole number of LSBs leaves the mean of
// the rounded codes unbiased.
constexpr double kNoiseLsb = 1;
// The calibration source: L(G) = G x 1235.7 uV; the level DACs' weights.
constexpr double kSourceGainUv = 1235.7, kSourceGainError = 0.02, kSourceOffsetUv = 100;
constexpr double kCoarseWeight = 128'955'000, kFineWeight = 103'957'500, kLevelDivisor = 81'920;
constexpr double kReferenceUnitUv = 5'000'000.0 / 65536 / 2;  // one reference reading
constexpr double kDdsClockHz = 10'000'000;
constexpr uint32_t kMeasurementSamples = 64;  // the driver's mean
// The reference converter reads the source's level 2 % high, so that a measurement LSB is a little
// larger than a trim step (L / 2048 through the 1 MOhm divider): a trim can always reach the
// driver's tolerance of 3/4 LSB, also around 0 V.
constexpr double kReferenceScale = 1.02;
constexpr Time kReferenceTime = kMillisecond, kMeasurementTime = kMillisecond;
constexpr uint32_t kSourceSine = 0x6;  // source select 2 or 4

// The DACs of position p: coarse, fine offset and gain.
constexpr uint16_t kCoarseDacs[kPositions] = {0x420, 0x421, 0x422, 0x423, 0x426, 0x427, 0x428, 0x429};
constexpr uint16_t kFineDacs[kPositions] = {0x820, 0x821, 0x822, 0x823, 0x826, 0x827, 0x828, 0x829};
constexpr uint16_t kGainDacs[kPositions] = {0x424, 0x824, 0x425, 0x825, 0x42A, 0x82A, 0x42B, 0x82B};

}  // namespace

// Each board's errors come from its seed.
void FerroxBoard::SeedAnalogErrors() {
  const uint64_t key = uint64_t{profile_.seed} << 32;
  for (unsigned p = 0; p < kPositions; ++p) {
    analog_.gain[p] = kBoardGainError * Dither(key | (p << 8) | 1);
    analog_.offset[p] = kBoardOffsetError * Dither(key | (p << 8) | 2);
    analog_.coarseStep[p] = kCoarseStep;
    analog_.fineStep[p] = kFineStep;
  }
  analog_.sourceGain = kSourceGainError * Dither(key | 3);
  analog_.sourceOffset = kSourceOffsetUv * Dither(key | 4);
}

// 0x810000 + c for the c of a calibration DAC: 0x420-0x42E and 0x820-0x82E.
bool FerroxBoard::IsDac(uint32_t command) {
  const uint32_t c = command & 0xFFFF;
  return RegisterFile::IsWrite(command) && (c >> 8 == 4 || c >> 8 == 8) && (c & 0xFF) >= 0x20 && (c & 0xFF) <= 0x2E;
}

// A DAC takes its code after its settle delay (bits 16-23, units of 100 us).
void FerroxBoard::WriteDac(uint16_t dac, uint32_t value) {
  DacState& d = dacs_[dac];
  d.previous = static_cast<uint32_t>(Dac(dac));
  d.code = value & 0xFFF;
  d.effective = runtime_.Now() + ((value >> 16) & 0xFF) * kDacSettleUnit;
}

double FerroxBoard::Dac(uint16_t dac) const {
  const auto it = dacs_.find(dac);
  if (it == dacs_.end()) return 2048;
  return runtime_.Now() >= it->second.effective ? it->second.code : it->second.previous;
}

double FerroxBoard::SourceLevelMicrovolts() const {
  return Dac(kDacSourceGain) * kSourceGainUv * (1 + analog_.sourceGain);
}

// A sine or square wave of the amplitude at the frequency, or the steady level; through the divider
// Vsource x z / (z + 50) when the position is switched to the source.
double FerroxBoard::InputSignal::At(double seconds) const {
  double v = microvolts;
  if (!Steady()) {
    const double phase = std::sin(2 * std::numbers::pi * hz * seconds);
    v = kind == Waveform::Kind::Sine ? microvolts * phase : phase >= 0 ? microvolts : -microvolts;
  }
  return z > 0 ? v * z / (z + 50) : v;
}

// The DC source: (2048 - trim) x L / 2048, plus on the standard variant the level DACs' residue
// (K x 128,955,000 - F x 103,957,500) / 81,920; the trim is DAC 0x42D there, DAC 0x82C on the
// second variant and with board option bit 0. In sine mode the DDS's frequency at amplitude L.
FerroxBoard::InputSignal FerroxBoard::SourceSignal() const {
  const double level = SourceLevelMicrovolts();
  if (registers_.Read(4, 0x24) & kSourceSine) {
    return {Waveform::Kind::Sine, level, registers_.Read(kSpiDds, 4) * kDdsClockHz / 4294967296.0};
  }
  const bool alternative = profile_.secondVariant() || (profile_.boardOptions & kOptionAlternativeSource);
  const double trim = analog_.trimDead ? 2048 : Dac(alternative ? kDacSourceFine : kDacSourceZero);
  double v = (2048 - trim) * level / 2048 + analog_.sourceOffset;
  if (!alternative) v += (Dac(kDacSourceCoarse) * kCoarseWeight - Dac(kDacSourceFine) * kFineWeight) / kLevelDivisor;
  return {Waveform::Kind::Dc, analog_.sourceLimit > 0 ? std::clamp(v, -analog_.sourceLimit, analog_.sourceLimit) : v};
}

// The source through the divider of the first position switched to it (1 MOhm when none is).
double FerroxBoard::MeasuredMicrovolts() const {
  double z = 1'000'000;
  for (unsigned p = 1; p <= kPositions; ++p) {
    if (!Connected(p)) {
      z = Impedance(p);
      break;
    }
  }
  return SourceMicrovolts(0) * z / (z + 50);
}

// A connected position sees its input (the test pattern never comes here), another one the source;
// either through the divider of its impedance, the inputs' sources having 50 Ohm as the
// calibration source has. AC coupling passes no DC level.
FerroxBoard::InputSignal FerroxBoard::InputSignalOf(unsigned position) const {
  if (!Connected(position)) {
    InputSignal source = SourceSignal();
    source.z = Impedance(position);
    return source;
  }
  const Waveform& w = profile_.inputs[position - 1];
  const bool blocked = w.kind == Waveform::Kind::Dc && (frontEnds_[position - 1].word & kFrontEndAc);
  return {w.kind, w.kind == Waveform::Kind::Pattern || blocked ? 0 : w.mv * 1000, w.hz, static_cast<double>(Impedance(position))};
}

// 65536 x g x Vin / (range x 1000 uV) + o.
FerroxBoard::Converter FerroxBoard::ConverterOf(unsigned position) const {
  const unsigned i = position - 1;
  const double gain = (1 + analog_.gain[i]) * (1 + (Dac(kGainDacs[i]) - 2048) / 2048 * kGainSpan);
  const double offset = analog_.offset[i] + (Dac(kCoarseDacs[i]) - 2048) * analog_.coarseStep[i] +
                        (Dac(kFineDacs[i]) - 2048) * analog_.fineStep[i];
  return {65536 * gain, RangeMv(position) * 1000, offset};
}

// Rounded to the sample bits (noise in [-1, 1) of its amplitude), limited, left-justified.
uint16_t FerroxBoard::Quantise(double code, double noise) const {
  const double quantum = 1u << (16 - profile_.bits);
  const double limit = 32768 / quantum;
  const double level = std::clamp(std::floor(code / quantum + kNoiseLsb * noise + 0.5), -limit, limit - 1);
  return static_cast<uint16_t>(static_cast<int32_t>(level) * static_cast<int32_t>(quantum));
}

// Nothing changes within a block: the converter and the input are taken once, a steady input's
// code too; each sample adds its own noise.
void FerroxBoard::FillAnalog(const CaptureSegment& segment, unsigned position, int64_t t, size_t count, uint16_t* out,
                             size_t stride) const {
  const Converter converter = ConverterOf(position);
  const InputSignal input = InputSignalOf(position);
  const double steadyCode = converter.Code(input.At(0));
  const double rate = static_cast<double>(SampleRate());
  const double start = static_cast<double>(segment.trigger) / kSecond;
  const uint64_t key = (uint64_t{profile_.seed} << 48) ^ (segment.acquisition << 28) ^ (uint64_t{segment.number} << 12) ^ position;
  for (size_t i = 0; i < count; ++i) {
    const int64_t n = t + static_cast<int64_t>(i);
    const double code = input.Steady() ? steadyCode : converter.Code(input.At(start + static_cast<double>(n) / rate));
    out[i * stride] = Quantise(code, Dither(key ^ (static_cast<uint64_t>(n) << 32)));
  }
}

// round(1.02 L / 2 / 38.147 uV), at most 65535.
uint32_t FerroxBoard::ReferenceReading() const {
  return static_cast<uint32_t>(std::clamp(std::round(kReferenceScale * SourceLevelMicrovolts() / 2 / kReferenceUnitUv), 0.0, 65535.0));
}

// The DACs, the source's DDS words and its reference converter.
std::optional<MailboxResult> FerroxBoard::ExecuteAnalog(uint32_t command, uint32_t value) {
  const uint8_t bus = RegisterFile::Bus(command);
  if (!IsDac(command) && bus != kSpiDds && bus != kSpiReference) return std::nullopt;
  if (!addon_.configured()) return MailboxResult::Error();
  if (IsDac(command)) {
    WriteDac(static_cast<uint16_t>(command & 0xFFFF), value);
    return MailboxResult::Done();
  }
  if (command == kCmdReferenceStart) {
    referenceReady_ = analog_.referenceNever ? INT64_MAX : runtime_.Now() + kReferenceTime;
    return MailboxResult::Done();
  }
  if (command == kCmdReferenceRead) {
    return MailboxResult::Answer(referenceReady_ >= 0 && runtime_.Now() >= referenceReady_ ? ReferenceReading() : 0);
  }
  if (RegisterFile::IsWrite(command)) {
    registers_.Write(bus, RegisterFile::Index(command), value);
    return MailboxResult::Done();
  }
  return MailboxResult::Answer(registers_.Read(bus, RegisterFile::Index(command)));
}

// Port 30: the control word; port 31: the measurement, bit 17 ready, bit 16 valid, a signed
// 12-bit sample m = round(1024 x V / reference + dither). The dither walks evenly over one LSB in
// 64 samples, by the sample's place only: the sum of any 64 consecutive samples is round(64 x),
// so the driver's mean lies within 1/128 LSB of the voltage, and a voltage measures the same every
// time (the driver's trims and the gain search's expected span repeat).
std::optional<uint32_t> FerroxBoard::ReadAnalogPort(unsigned port) {
  if (port == kPortControlWord) return controlWord_;
  if (port != kPortMeasurement) return std::nullopt;
  if (measurementReady_ < 0 || runtime_.Now() < measurementReady_) return 0u;
  const double reference = ReferenceReading() * kReferenceUnitUv;
  const double noise = (measurementSample_ % kMeasurementSamples + 0.5) / kMeasurementSamples - 0.5;
  const double m = reference > 0 ? std::floor(1024 * MeasuredMicrovolts() / reference + noise + 0.5) : 0;
  const auto sample = static_cast<int32_t>(std::clamp(m, -2047.0, 2047.0));
  const bool valid = measurementSample_ % analog_.validEvery == 0;
  // The driver's mean takes the first read after each step (not its polls for ready).
  if (valid && measurementSample_ > 0 && !sampleCounted_) {
    measurement_.sum += sample;
    ++measurement_.valid;
  }
  sampleCounted_ = measurementSample_ > 0;
  return kMeasurementReady | (valid ? kMeasurementValid : 0u) | (static_cast<uint32_t>(sample) & 0xFFF);
}

double FerroxBoard::Measurement::Mean() const {
  if (valid == 0) return 0;
  const double mean = static_cast<double>(sum) / valid;
  return mean < 0 ? -std::floor(-mean + 0.5) : std::floor(mean + 0.5);
}

// A measurement well away from 0 is kept as the last high or low one (the gain search's pair).
void FerroxBoard::EndMeasurement() {
  constexpr double kClearly = 64;  // LSBs: far beyond the trim to 0 V's tolerance
  const double mean = measurement_.Mean();
  if (mean >= kClearly) lastHigh_ = measurement_;
  if (mean <= -kClearly) lastLow_ = measurement_;
  measurement_ = Measurement{};
}

// A rising bit 0 starts a measurement, a rising bit 1 steps to its next sample.
bool FerroxBoard::WriteAnalogPort(unsigned port, uint32_t value) {
  if (port != kPortControlWord) return false;
  const uint32_t rising = value & ~controlWord_;
  if (rising & kControlMeasure) {
    EndMeasurement();
    measurementReady_ = analog_.measurementNever ? INT64_MAX : runtime_.Now() + kMeasurementTime;
    measurementSample_ = 0;
    measurement_.microvolts = MeasuredMicrovolts();
  }
  if (rising & kControlNextSample) {
    ++measurementSample_;
    sampleCounted_ = false;
  }
  if ((value ^ controlWord_) & kControlCaptureGate) events().Add("board", "capture gate bits " + Hex(value & kControlCaptureGate));
  controlWord_ = value;
  return true;
}

// The codes a search should find with the position switched to the source as it is: the coarse
// code that brings its code to 0 with the fine DAC at its middle, the fine code that then does with
// the coarse DAC as it is; and the gain code at which the channel's span between the last clearly
// high and low measurements of the source equals the span those measurements read (the driver's
// expected span), unit gain before there are two.
std::string FerroxBoard::IdealCodes(unsigned position) const {
  const unsigned i = position - 1;
  const double z = Impedance(position);
  const double coarseNow = (Dac(kCoarseDacs[i]) - 2048) * analog_.coarseStep[i];
  const double middle = ChannelCode(position, SourceMicrovolts(0) * z / (z + 50)) - coarseNow - (Dac(kFineDacs[i]) - 2048) * kFineStep;
  const double coarse = 2048 - middle / analog_.coarseStep[i];
  const double fine = 2048 - (middle + coarseNow) / kFineStep;
  double unit = 1;
  if (lastHigh_.valid && lastLow_.valid && lastHigh_.microvolts != lastLow_.microvolts) {
    const double read = (lastHigh_.Mean() - lastLow_.Mean()) * ReferenceReading() * kReferenceUnitUv / 1024;
    unit = read / (lastHigh_.microvolts - lastLow_.microvolts);
  }
  const double gain = 2048 + (unit / (1 + analog_.gain[i]) - 1) * 2048 / kGainSpan;
  char text[96];
  std::snprintf(text, sizeof text, "ok coarse=%.2f fine=%.2f gain=%.2f", coarse, fine, gain);
  return text;
}

void FerroxBoard::AddAnalogControls() {
  static const char* kUsage =
      "ideal <position> | offset-unreachable <position> | gain-limit <position> | scale-unreachable <position> | "
      "fine-dead <position> | trim-dead on|off | source-unreachable on|off | reference never|normal | measurement never|normal | valid-every <n>";
  controls().Add("analog", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      uint64_t n = 0;
      bool on = false;
      const bool number = a.size() == 2 && ModelControls::Number(a[1], &n);
      const bool position = number && n >= 1 && n <= kPositions;
      const std::string word = a.size() == 2 ? a[1] : "";
      if (a.size() == 2 && a[0] == "ideal" && position) return IdealCodes(static_cast<unsigned>(n));
      if (a.size() == 2 && a[0] == "offset-unreachable" && position) {
        analog_.offset[n - 1] = 100'000;  // beyond the coarse DAC's 65,536 codes
      } else if (a.size() == 2 && a[0] == "gain-limit" && position) {
        analog_.gain[n - 1] = -0.2;  // the gain DAC's top gives 0.84
      } else if (a.size() == 2 && a[0] == "scale-unreachable" && position) {
        analog_.coarseStep[n - 1] = 2;  // 16384 codes lie 8192 coarse codes away
      } else if (a.size() == 2 && a[0] == "fine-dead" && position) {
        analog_.fineStep[n - 1] = 0;  // the fine search runs to a limit
      } else if (a.size() == 2 && a[0] == "trim-dead" && ModelControls::Switch(word, &on)) {
        analog_.trimDead = on;
      } else if (a.size() == 2 && a[0] == "source-unreachable" && ModelControls::Switch(word, &on)) {
        analog_.sourceLimit = on ? 1000 : 0;
      } else if (a.size() == 2 && a[0] == "reference" && (word == "never" || word == "normal")) {
        analog_.referenceNever = word == "never";
      } else if (a.size() == 2 && a[0] == "measurement" && (word == "never" || word == "normal")) {
        analog_.measurementNever = word == "never";
      } else if (a.size() == 2 && a[0] == "valid-every" && number && n >= 1 && n <= 1000) {
        analog_.validEvery = static_cast<uint32_t>(n);
      } else {
        return std::string("error usage: analog ") + kUsage;
      }
      return std::string("ok");
    });
  });
}

}  // namespace qv::sim::ferrox
