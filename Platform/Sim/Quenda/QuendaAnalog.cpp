// The Quenda board's analog side (docs/sim/Quenda.md, "Analog model"): the calibration reference
// and voltage source, the calibration ADC behind add-on ports 136 and 137, the converters' codes
// for the calibration voltage, and the master/slave and external-trigger calibration sources.
#include <algorithm>
#include <array>
#include <cmath>

#include "QuendaBoard.h"

namespace qv::sim::quenda {

namespace {

constexpr double kReferenceUvPerCode = 1236, kReferenceGain = 1.012, kReferenceOffsetUv = 900;
constexpr double kFullScale = 1.05105;
constexpr double kCalVoltageGain = 1.003, kCalVoltageOffsetUv = 120;
constexpr double kNullUvPerCode = 50;
constexpr double kGainPerCode = 0.001;
constexpr Time kCalAdcStart = 10 * kMillisecond;
constexpr size_t kDither = 4096;
constexpr uint32_t kChannelRouting = kChannelConnected | kChannelAcOrCalPath;
constexpr uint32_t kRangeCodeNarrowPath = 0x40;  // the 200 and 100 mV ranges bypass the null amplifier

// A fixed sequence evenly covering [-1, 2): floor(x + d) over it averages to x, with one or two
// codes of noise on each sample.
const std::array<double, kDither>& Dither() {
  static const auto table = [] {
    std::array<double, kDither> d{};
    for (size_t k = 0; k < kDither; ++k) d[k] = -1 + 3 * std::fmod(static_cast<double>(k) * 0.6180339887498949, 1.0);
    return d;
  }();
  return table;
}

uint64_t SampleAt(Time time, uint64_t rate) {
  const auto t = static_cast<uint64_t>(std::max<Time>(time, 0));
  return t / kSecond * rate + t % kSecond * rate / kSecond;
}

}  // namespace

unsigned RangeIndex(uint32_t channelWord) {
  const uint32_t code = channelWord & kRangeBits;
  for (unsigned i = 0; i < std::size(kRangeCodes); ++i) {
    if (kRangeCodes[i] == code) return i;
  }
  return 4;
}

QuendaBoard::Source QuendaBoard::InputSource(unsigned input) const {
  switch (channelWords_[input - 1] & kChannelRouting) {
    case kChannelConnected:
    case kChannelRouting: return Source::Input;
    case kChannelAcOrCalPath:
      return calSource_ == kCalSourceSkew ? Source::Skew : calSource_ == kCalSourceExtTrigger ? Source::ExtEdge : Source::CalVoltage;
    default: return Source::CalVoltage;
  }
}

// The narrow variant's front end has the 400 mV range only, whatever the channel word's code.
unsigned QuendaBoard::InputRange(unsigned input) const {
  return profile_.narrow() ? kNarrowRange : RangeIndex(channelWords_[input - 1]);
}

// DAC 13 sets the reference, about 1.24 mV per code.
double QuendaBoard::ReferenceUv() const { return std::clamp(Dac(kDacReference), 0.0, 4095.0) * kReferenceUvPerCode * kReferenceGain + kReferenceOffsetUv; }

// DAC 12: the calibration voltage falls with the code, full scale the reference x 1.05105.
double QuendaBoard::CalVoltageUv() const {
  const double code = std::clamp(Dac(kDacCalVoltage), 0.0, 4095.0);
  return ReferenceUv() * kFullScale * kCalVoltageGain * (2048 - code) / 2048 + kCalVoltageOffsetUv;
}

// The null amplifier's offset on the calibration path falls as its DAC (0, 5) rises.
double QuendaBoard::NullUv(unsigned input) const {
  const unsigned range = InputRange(input);
  if (kRangeCodes[range] & kRangeCodeNarrowPath) return 0;
  const double code = std::clamp(Dac(input == 1 ? kDacNull1 : kDacNull2), 0.0, 4095.0);
  return profile_.errors[input - 1][range].nullUv - (code - 2048) * kNullUvPerCode;
}

// The calibration ADC reads the calibration voltage through the null amplifier of the first input
// it drives (directly when it drives none), relative to the reference: +-2048 codes for +-the
// reference, one code of noise.
uint32_t QuendaBoard::CalAdcReading() {
  double volts = CalVoltageUv();
  for (unsigned input = 1; input <= 2; ++input) {
    if (InputSource(input) == Source::CalVoltage) {
      volts += NullUv(input);
      break;
    }
  }
  const double reference = std::max(ReferenceUv(), 1.0);
  const double noise = static_cast<double>(++calAdcReadings_ % 3) - 1;
  const long code = std::clamp(std::lround(volts * 2048 / reference + noise), -2048l, 2047l);
  return kCalAdcValid | (static_cast<uint32_t>(code) & 0xFFF);
}

// The code of an input's calibration voltage through a converter: gain (DAC 3, 8: register 0x300,
// 0xB00 bits 8-15) of the converter, offset (DAC 2, 7) of the input's front end, `offset_steps` of
// its codes to one converter code.
double QuendaBoard::AnalogCode(unsigned input, unsigned adc) const {
  const unsigned range = InputRange(input);
  const double gainCode = frontEnd_[adc == 1 ? 0x3 : 0xB] >> 8;
  const double gain = profile_.errors[adc - 1][range].gain * (1 - (gainCode - 128) * kGainPerCode);
  return 127 + gain * 256 * CalVoltageUv() / (kRangesMv[range] * 1000.0) + FrontEndOffset(input);
}

// The codes an input's front end adds: its offset error, less its offset DAC (2, 7) from
// mid-scale in `offset_steps`.
double QuendaBoard::FrontEndOffset(unsigned input) const {
  const double offsetCode = std::clamp(Dac(input == 1 ? kDacOffset1 : kDacOffset2), 0.0, 4095.0);
  return profile_.errors[input - 1][InputRange(input)].offsetCodes - (offsetCode - 2048) / profile_.offsetSteps;
}

void QuendaBoard::FillAnalog(Source source, unsigned input, const CaptureSegment& segment, int64_t t, size_t count,
                             uint16_t* out, size_t stride) const {
  const int64_t shift = TriggerShift(segment);
  // The square wave and the edge pass the input's front end: its offset (a DC offset the driver
  // sets on the offset DAC among it) moves their levels.
  const long offset = std::lround(FrontEndOffset(input));
  const auto level = [offset](uint8_t code) { return static_cast<uint16_t>(std::clamp<long>(code + offset, 0, 255)); };
  if (source == Source::Skew) {
    // In phase on every board at the same instant.
    const auto start = static_cast<int64_t>(SampleAt(segment.trigger, SampleRate())) + t + shift;
    for (size_t i = 0; i < count; ++i) out[i * stride] = level(SquareWave(start + static_cast<int64_t>(i)));
    return;
  }
  if (source == Source::ExtEdge) {
    // One rising edge at the channel trigger's instant; an external trigger comes its delay later.
    const bool external = segment.cause == TriggerCause::Input && ExternalTriggerAlone();
    const int64_t start = t + shift + (external ? profile_.extTriggerDelay : 0);
    for (size_t i = 0; i < count; ++i) out[i * stride] = level(start + static_cast<int64_t>(i) >= 0 ? kSquareHigh : kSquareLow);
    return;
  }
  // The calibration voltage: even samples from the input's converter, odd ones in ping-pong from
  // the other's.
  // The codes of one period of the dither for each converter, then the samples out of them.
  const bool interleaved = !Dual() && pingPong_ && !profile_.oneChannel();
  const double codes[2] = {AnalogCode(input, input), AnalogCode(input, interleaved ? 3 - input : input)};
  const auto& dither = Dither();
  std::array<std::array<uint8_t, kDither>, 2> period;
  for (unsigned adc = 0; adc < (interleaved ? 2u : 1u); ++adc) {
    for (size_t k = 0; k < kDither; ++k) {
      period[adc][k] = static_cast<uint8_t>(std::clamp(std::floor(codes[adc] + dither[k]), 0.0, 255.0));
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const auto at = static_cast<uint64_t>(t + static_cast<int64_t>(i));
    out[i * stride] = period[interleaved ? at & 1 : 0][at & (kDither - 1)];
  }
}

void QuendaBoard::WriteDac(unsigned n, uint32_t value) {
  dacs_[n] = value & 0xFFFF;
}

std::optional<uint32_t> QuendaBoard::ReadAddonPort(unsigned port) {
  if (port == kPortCalAdcControl) return calAdcControl_;
  if (port != kPortCalAdcData) return std::nullopt;
  return (calAdcReady_ >= 0 && runtime_.Now() >= calAdcReady_ ? kCalAdcReady : 0u) | calAdcData_;
}

// Port 136: 1 then 0 starts the converter; 2 then 0 takes a reading into port 137.
bool QuendaBoard::WriteAddonPort(unsigned port, uint32_t value) {
  if (port != kPortCalAdcControl) return false;
  if (value == 0 && calAdcControl_ == 1) {
    calAdcReady_ = runtime_.Now() + kCalAdcStart;
    calAdcData_ = 0;
  } else if (value == 0 && calAdcControl_ == 2 && calAdcReady_ >= 0 && runtime_.Now() >= calAdcReady_) {
    calAdcData_ = CalAdcReading();
  }
  calAdcControl_ = value;
  return true;
}

void QuendaBoard::AddAnalogControls() {
  controls().Add("analog", "state: the reference, calibration voltage and null offsets", [this](const ModelControls::Arguments& a) {
    if (a.size() != 1 || a[0] != "state") return std::string("error usage: analog state");
    return runtime_.Locked([&] {
      return "ok reference=" + std::to_string(std::lround(ReferenceUv())) + "uV calibration=" +
             std::to_string(std::lround(CalVoltageUv())) + "uV null1=" + std::to_string(std::lround(NullUv(1))) +
             "uV null2=" + std::to_string(std::lround(NullUv(2))) + "uV";
    });
  });
}

}  // namespace qv::sim::quenda
