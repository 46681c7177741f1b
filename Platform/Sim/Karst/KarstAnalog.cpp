// The Karst board's analog side (docs/sim/Karst.md, "Analog front end"): what a channel's converter
// gives when a calibration source drives its input, the reference source the calibration ADC
// measures, and the sampling instants of the interleaved converters.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "KarstBoard.h"

namespace qv::sim::karst {

namespace {

constexpr uint32_t kSourceOn = 0x8;
constexpr uint32_t kSourceChannelBit[2] = {0x1, 0x10};
// Timing trims: register code | select, the data's seven bits reversed.
constexpr uint8_t kSelectCoarse = 0x00, kSelectFine = 0x30;
constexpr uint8_t kTimingCode[4] = {0, 4, 2, 6};

uint32_t Unreverse7(uint32_t data) {
  uint32_t value = 0;
  for (int bit = 0; bit < 7; ++bit) value |= ((data >> bit) & 1) << (6 - bit);
  return value;
}

// A repeatable noise value in [-1, 1) for a sample.
double Noise(uint64_t key) {
  key += 0x9E3779B97F4A7C15ull;
  key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
  key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
  key ^= key >> 31;
  return static_cast<double>(key >> 11) / static_cast<double>(1ull << 52) - 1.0;
}

}  // namespace

// 0: the channel's input (the test pattern, or its DC level: AnalogSource's kDcInput); 1: the DC
// reference (the source word's channel bit and 0x8); 3: the AC timing signal (the same with the
// clock word's top nibble 0xD); 2 (0x9, 0xB): the DC reference as well.
unsigned KarstBoard::SourceKind(unsigned channel) const {
  const uint32_t source = registers_.Read(kBusFrontEnd, kRegisterCalSource);
  if (channel < 1 || channel > 2 || !(source & kSourceOn) || !(source & kSourceChannelBit[channel - 1])) return 0;
  const unsigned kind = ClockWordSourceKind(clockWord_);
  return kind == 0 ? 1 : kind;
}

double KarstBoard::Dac(unsigned n) const { return registers_.Read(kBusCalDac, static_cast<uint8_t>(n)) & 0xFFF; }

// DAC 15: (code - 2048) x 375,000 / 2048 with the source's gain and offset errors.
double KarstBoard::ReferenceVolts() const {
  return (Dac(kCalDacReference) - 2048) * 375'000 / 2048 * (1 + analog_.referenceGain) + analog_.referenceOffset;
}

// Half the full scale of a channel's range (front-end word bits 3-7), in 10 uV.
double KarstBoard::HalfScale(unsigned channel) const {
  if (profile_.edition == Edition::Prynn) return 50'000;  // the fixed 1000 mV input
  switch (registers_.Read(kBusFrontEnd, static_cast<uint8_t>(channel)) & 0xF8) {
    case 0x30: return 5'000;
    case 0x28: return 10'000;
    case 0x18: return 20'000;
    case 0x38: return 50'000;
    case 0xB8: return 200'000;
    case 0xF8: return 500'000;
    default: return 100'000;  // 0x78, 2000 mV, and a word never written
  }
}

// The delay a timing channel's coarse and fine (falling-edge) trims give, in picoseconds.
double KarstBoard::TrimDelay(unsigned timingChannel) const {
  const uint8_t code = kTimingCode[timingChannel];
  const uint32_t coarse = Unreverse7(registers_.Read(kBusTiming, code | kSelectCoarse));
  const uint32_t fine = Unreverse7(registers_.Read(kBusTiming, code | kSelectFine));
  return coarse * AnalogErrors::kCoarsePs + fine * AnalogErrors::kFinePs;
}

// The converters behind a channel's even and odd ring samples (the same one unless two alternate).
// The Karst board: channel 1's converter A uses DACs 1 (gain) and 5 (offset), channel 2's
// converter B DACs 3 and 7; when the converters interleave on channel 1, its odd ring samples come
// from B with offset DAC 8; A's delay is timing channel 0's, B's timing channel 3's plus its skew.
// The Medra board: each channel's main converter, and in ping-pong its second converter on the odd
// samples, with the DACs and timing channels of kPingPongConverters.
std::array<KarstBoard::Converter, 2> KarstBoard::Converters(unsigned channel) const {
  const ClockSetting clock = SampleClock();
  auto make = [&](double gain, double offset, double delay, unsigned gainDac, unsigned offsetDac) {
    return Converter{gain * (1 + (Dac(gainDac) - 2048) * AnalogErrors::kGainPerCode),
                     offset + (Dac(offsetDac) - 2048) * AnalogErrors::kOffsetPerCode, delay};
  };
  if (profile_.edition == Edition::Medra) {
    auto converter = [&](unsigned which) {
      const AnalogErrors::Converter& e = analog_.pingPong[channel - 1][which];
      const PingPongConverter& c = kPingPongConverters[channel - 1][which];
      return make(e.gain, e.offset, TrimDelay(c.timingChannel) + e.delay, c.gainDac, c.offsetDac);
    };
    return {converter(0), clock.pingPong ? converter(1) : converter(0)};
  }
  const bool interleaved = channel == 1 && clock.interleaved && !clock.external;
  const Converter b = make(analog_.gain[1], analog_.offset[1], TrimDelay(3) + analog_.skew, 3, interleaved ? 8 : 7);
  if (channel == 2) return {b, b};
  const Converter a = make(analog_.gain[0], analog_.offset[0], TrimDelay(0), 1, 5);
  return {a, interleaved ? b : a};
}

const KarstBoard::AnalogSetup* KarstBoard::AnalogSource(unsigned channel) const {
  if (channel < 1 || channel > 2) return nullptr;
  AnalogSetup& setup = analogSetups_[channel - 1];
  if (setup.settings != settings_) {
    setup.settings = settings_;
    setup.kind = SourceKind(channel);
    const std::optional<double>& dcInput = profile_.dcMillivolts[channel - 1];
    if (!setup.kind && dcInput) setup.kind = kDcInput;
    if (setup.kind) {
      setup.halfScale = HalfScale(channel);
      setup.dc = (Dac(channel == 1 ? 9 : 10) - 2048) / 2048 * AnalogErrors::kDcSpan * setup.halfScale;
      // In 10 uV; the Prynn board's fixed input is AC-coupled: no DC level passes.
      const double dcLevel = profile_.edition == Edition::Prynn ? 0 : dcInput.value_or(0) * 100;
      setup.dcVolts = setup.kind == 3 ? 0 : setup.kind == kDcInput ? dcLevel : ReferenceVolts();
      setup.converters = Converters(channel);
      setup.rate = static_cast<double>(SampleRate());
      setup.frequency = setup.rate * AnalogErrors::kSignalBin / 2048;
      setup.latency = TriggerLatency(profile_, SampleRate(), Dual(), SampleClock().external);
    }
  }
  return setup.kind ? &setup : nullptr;
}

// The FIFO reads a sample or two of each channel at a time: such reads take their samples from a
// block of the channel's worked out at once. Each sample depends only on the settings, the segment
// and its time, so the block's are the very samples a read of its own would give.
void KarstBoard::FillAnalog(const CaptureSegment& segment, unsigned channel, const AnalogSetup& setup, int64_t t,
                            size_t count, uint16_t* out, size_t stride) const {
  constexpr size_t kBlockSamples = 256;
  if (count >= kBlockSamples) return ComputeAnalog(segment, channel, setup, t, count, out, stride);
  AnalogBlock& block = analogBlocks_[channel - 1];
  const bool held = block.settings == settings_ && block.acquisition == segment.acquisition &&
                    block.number == segment.number && block.trigger == segment.trigger &&
                    block.triggerIndex == segment.triggerIndex && t >= block.first &&
                    t + static_cast<int64_t>(count) <= block.first + static_cast<int64_t>(kBlockSamples);
  if (!held) {
    block.settings = settings_;
    block.acquisition = segment.acquisition;
    block.number = segment.number;
    block.trigger = segment.trigger;
    block.triggerIndex = segment.triggerIndex;
    block.first = t;
    block.samples.resize(kBlockSamples);
    ComputeAnalog(segment, channel, setup, t, kBlockSamples, block.samples.data(), 1);
  }
  const uint16_t* samples = block.samples.data() + (t - block.first);
  for (size_t i = 0; i < count; ++i) out[i * stride] = samples[i];
}

// A converter's code: 32768 x G x (v + Vdc) / h + O + noise, quantised to the board's bits. The
// DC-offset DAC (9, 10) adds (code - 2048) / 2048 x 0.75 h. The AC source is a sine of 0.6 h at
// fs x 301 / 2048, sampled at the trigger's time + t / fs + the converter's delay.
void KarstBoard::ComputeAnalog(const CaptureSegment& segment, unsigned channel, const AnalogSetup& setup, int64_t t,
                               size_t count, uint16_t* out, size_t stride) const {
  const double h = setup.halfScale, dc = setup.dc, rate = setup.rate;
  const double start = static_cast<double>(segment.trigger) / kSecond;
  const unsigned quantum = 1u << (16 - profile_.sampleBits());
  const double perQuantum = 1.0 / quantum;  // a power of two: the product is the exact quotient
  const uint64_t key = (uint64_t{profile_.seed} << 48) ^ (segment.acquisition << 20) ^ (uint64_t{segment.number} << 8) ^ channel;
  // A DC source gives each converter one level before the noise: the same sum, worked out once.
  std::array<double, 2> level{};
  for (size_t k = 0; k < 2; ++k) {
    const Converter& c = setup.converters[k];
    level[k] = 32768 * c.gain * (setup.dcVolts + dc) / h + c.offset;
  }
  // A run at a time, each step over the whole run: the sines no longer wait on each other.
  constexpr size_t kRun = 256;
  std::array<double, kRun> codes;
  for (size_t done = 0; done < count; done += kRun) {
    const size_t length = std::min(kRun, count - done);
    const int64_t first = t + static_cast<int64_t>(done);
    // The converter of a sample: the main one on even ring samples, the second on odd ones.
    const size_t parity = (first + setup.latency + static_cast<int64_t>(segment.triggerIndex)) & 1;
    if (setup.kind == 3) {
      for (size_t i = 0; i < length; ++i) {
        const Converter& c = setup.converters[(parity + i) & 1];
        const double at = start + static_cast<double>(first + static_cast<int64_t>(i)) / rate + c.delay * 1e-12;
        // Whole periods are dropped before the sine: seconds of uptime at tens of MHz make an
        // argument that the sine reduces slowly, sample by sample.
        const double periods = setup.frequency * at;
        codes[i] = periods - std::floor(periods);
      }
      for (size_t i = 0; i < length; ++i) codes[i] = std::sin(2 * std::numbers::pi * codes[i]);
      for (size_t i = 0; i < length; ++i) {
        const Converter& c = setup.converters[(parity + i) & 1];
        const double v = AnalogErrors::kSignalAmplitude * h * codes[i];
        codes[i] = 32768 * c.gain * (v + dc) / h + c.offset;
      }
    } else {
      for (size_t i = 0; i < length; ++i) codes[i] = level[(parity + i) & 1];
    }
    for (size_t i = 0; i < length; ++i) {
      const auto n = static_cast<uint64_t>(first + static_cast<int64_t>(i));
      const double code = codes[i] + analog_.noise * Noise(key ^ (n << 24));
      const double quantised = std::clamp(std::floor(code * perQuantum), -32768.0 / quantum, 32767.0 / quantum);
      out[(done + i) * stride] = static_cast<uint16_t>(static_cast<int32_t>(quantised) * static_cast<int32_t>(quantum));
    }
  }
}

void KarstBoard::AddAnalogControls() {
  static const char* kUsage =
      "skew <picoseconds> | lie on|low|off | noise <codes> | offset|gain A|B <codes|factor> | "
      "offset|gain|delay <1|2> main|second <codes|factor|picoseconds>";
  controls().Add("analog", kUsage, [this](const ModelControls::Arguments& a) {
    return runtime_.Locked([&]() -> std::string {
      bool on = false;
      double value = 0;
      const bool number = !a.empty() && [&] {
        try {
          size_t used = 0;
          value = std::stod(a.back(), &used);
          // A NaN or infinite factor, offset or delay would make every code undefined.
          return used == a.back().size() && std::isfinite(value);
        } catch (const std::exception&) {
          return false;
        }
      }();
      const bool converter = a.size() == 4 && number && (a[1] == "1" || a[1] == "2") && (a[2] == "main" || a[2] == "second");
      const bool karstConverter = a.size() == 3 && number && (a[1] == "A" || a[1] == "B");
      if (a.size() == 2 && a[0] == "skew" && number) {
        analog_.skew = value;
      } else if (a.size() == 2 && a[0] == "noise" && number && value >= 0) {
        analog_.noise = value;
      } else if (a.size() == 2 && a[0] == "lie" && (a[1] == "low" || ModelControls::Switch(a[1], &on))) {
        // Converter A's offset beyond what its offset DAC can take back: above (the search ends
        // at code 0) or below (at 4095).
        analog_.offset[0] = a[1] == "low" ? -40'000 : on ? 40'000 : AnalogErrors{}.offset[0];
      } else if (karstConverter && (a[0] == "offset" || a[0] == "gain")) {
        // The Karst board's converters: A (channel 1), B (channel 2, channel 1's odd samples
        // interleaved), at their DACs' mid-scale.
        (a[0] == "offset" ? analog_.offset : analog_.gain)[a[1] == "B"] = value;
      } else if (converter && (a[0] == "offset" || a[0] == "gain" || a[0] == "delay")) {
        AnalogErrors::Converter& c = analog_.pingPong[a[1] == "2"][a[2] == "second"];
        (a[0] == "offset" ? c.offset : a[0] == "gain" ? c.gain : c.delay) = value;
      } else {
        return std::string("error usage: analog ") + kUsage;
      }
      ++settings_;
      return std::string("ok");
    });
  });
}

}  // namespace qv::sim::karst
