/*
 * Simulates a two-input analog front end whose sample memory is computed on demand rather than
 * stored. Indexed register writes set relays, gains and capture control; a start edge freezes the
 * converter levels and starts the capture engine, which reads memory back through the callbacks
 * set in the constructor. Block reads share one snapshot of the layout and trigger records, and
 * yield either converter levels with noise or a pattern positioned relative to the trigger. The
 * derived family supplies the rate, segment sizes, trigger placement and pattern values. Controls
 * report the state and switch faults in the analog model.
 */
#include "Rk300FrontEnd.h"

#include <algorithm>
#include <cmath>

namespace qv::sim::rk300 {

namespace {

struct RelayRow {
  uint32_t millivolts;
  bool frontEnd, high, low;
};
// Each of the eight relay combinations appears once, so the order of the rows does not matter to
// the lookup.
constexpr RelayRow kRelays[] = {{100, 1, 1, 1},  {200, 0, 1, 1},  {400, 1, 0, 1},   {1000, 0, 0, 1},
                                {2000, 1, 1, 0}, {4000, 0, 1, 0}, {10000, 1, 0, 0}, {20000, 0, 0, 0}};
constexpr double kSourceMillivoltsPerCode = 0.6316;  // DAC 7 at full DAC 6 deflection
constexpr int32_t kAlternatingCodes = 64;

bool ParseDouble(const std::string& text, double* out) {
  try {
    // std::stod throws on text without a number and on overflow, which becomes false here;
    // comparing used with the length refuses trailing text. For 12mV the result is false although
    // *out already holds 12.
    size_t used = 0;
    *out = std::stod(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

// A deterministic noise value in [-1, 1] of a sample index and a capture.
double Noise(uint64_t index, uint64_t capture) {
  // The + 1 keeps capture 0 from dropping out of the mix. Unsigned products wrap by definition, so
  // the same pair gives the same value again.
  uint64_t x = index * 0x9E3779B97F4A7C15ull ^ (capture + 1) * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  // The remainder 0 to 2000 maps to -1 to 1 in steps of 0.001.
  return static_cast<double>(x % 2001) / 1000.0 - 1.0;
}

}  // namespace

bool IndexedFrontEndBoard::ReadAnalog(const SlotDescription& slot, AnalogModel* analog, std::optional<uint64_t>* externalClock,
                                      std::string* error) {
  const auto& a = slot.attributes;
  if (const auto it = a.find("signal"); it != a.end() && it->second != "pattern") {
    double mv = 0;
    if (it->second.rfind("dc:", 0) != 0 || !ParseDouble(it->second.substr(3), &mv)) {
      *error = "attribute signal is neither pattern nor dc:<mV>";
      return false;
    }
    analog->dcMillivolts = mv;
  }
  // The offsets go through locals because offsetZero is optional: setting it without the attribute
  // would hide the family's default.
  double o1 = 0, o2 = 0;
  const std::pair<const char*, double*> numbers[] = {{"e1", &analog->errorMillivolts[0]}, {"e2", &analog->errorMillivolts[1]},
                                                     {"g1", &analog->gainFactor[0]},      {"g2", &analog->gainFactor[1]},
                                                     {"o1", &o1},                         {"o2", &o2},
                                                     {"noise", &analog->noiseCodes}};
  for (const auto& [name, field] : numbers) {
    // An absent attribute keeps the model's default. On a failure the fields parsed so far stay
    // written, so the caller has to discard the model, as MakeBoard does.
    if (const auto it = a.find(name); it != a.end() && !ParseDouble(it->second, field)) {
      *error = std::string("attribute ") + name + " is not a number";
      return false;
    }
  }
  if (a.count("o1")) analog->offsetZero[0] = o1;
  if (a.count("o2")) analog->offsetZero[1] = o2;
  if (a.count("ext_clock")) {
    const auto n = slot.Number("ext_clock", 0);
    if (!n) {
      *error = "attribute ext_clock is not a number";
      return false;
    }
    *externalClock = *n;
  }
  return true;
}

IndexedFrontEndBoard::IndexedFrontEndBoard(const std::string& model, const FrontEndFamily& family, const Profile& profile,
                                           Clock& clock, CablePort cable, Stores stores, AnalogModel analog,
                                           std::optional<uint64_t> externalClock)
    : Rk300BaseBoard(model, profile, clock, std::move(cable), std::move(stores)),
      family_(family),
      analog_(analog),
      externalClock_(externalClock) {
  // The callbacks keep a raw this, so the board must stay at its address while the capture engine
  // can call them.
  capture().SetMemorySource([this](uint64_t word) { return MemoryWord(word); });
  capture().SetMemoryBlockSource([this](uint64_t word, uint32_t* out, size_t count) { MemoryWords(word, out, count); },
                                  [this](uint64_t word, bool high, uint16_t* out, size_t count) { MemoryHalves(word, high, out, count); });
}

void IndexedFrontEndBoard::ApplyTriggerAfter(const SlotDescription& slot) {
  if (slot.attributes.count("trigger_after")) capture().SetTriggerAfter(slot.Number("trigger_after", 0));
}

// ---- the analog path ----

uint32_t IndexedFrontEndBoard::RangeOf(unsigned input) const {
  const bool second = input == 2;
  // Input 1 uses register 5 bit 0 and register 1 bits 6 and 0; input 2 uses the next bit up in
  // each case. An input number other than 2 is read as input 1.
  const bool frontEnd = indexed(5) >> (second ? 1 : 0) & 1;
  const bool high = indexed(1) >> (second ? 7 : 6) & 1;
  const bool low = indexed(1) >> (second ? 1 : 0) & 1;
  for (const RelayRow& r : kRelays) {
    if (r.frontEnd == frontEnd && r.high == high && r.low == low) return r.millivolts;
  }
  return 2000;
}

std::optional<double> IndexedFrontEndBoard::SourceMillivolts() const {
  if ((indexed(5) & 0xA0) != 0xA0) return std::nullopt;
  // DAC 6 scales DAC 7 and sets the sign: code 0 gives full deflection, 2048 none, larger codes a
  // negative level. DAC 6 at 1024 and DAC 7 at 1000 give 0.5 x 1000 x 0.6316 = 315.8 mV, or 63.16
  // mV through the attenuator.
  double v = (2048.0 - calDacs().value(6)) / 2048.0 * calDacs().value(7) * kSourceMillivoltsPerCode;
  if (family_.sourceAttenuator && (indexed(5) & 0x04) && !analog_.attenuatorBypassed) v /= 5;
  return v;
}

uint32_t IndexedFrontEndBoard::GainCode(unsigned converter) const {
  const unsigned i = converter == 2 ? 1 : 0;
  return family_.gainCalDacs ? calDacs().value((*family_.gainCalDacs)[i]) : dataPortGains_[i];
}

double IndexedFrontEndBoard::GainAt(uint32_t code) const {
  // A nonzero gainDoublingCodes selects the exponential law. With the default linear parameters
  // code 0 gives a gain of 0.5 and code 2047 gives 5.5.
  if (family_.gainDoublingCodes > 0) return family_.gainAtZero * std::exp2(code / family_.gainDoublingCodes);
  return family_.gainAtZero + code * family_.gainPerCode;
}

double IndexedFrontEndBoard::InputMillivolts(unsigned input) const {
  const bool ac = family_.acCoupling && (indexed(5) & (input == 2 ? 0x10 : 0x40));
  // The calibration source replaces the slot's signal rather than adding to it, and only the
  // slot's signal is divided.
  return ac ? 0 : SourceMillivolts().value_or(analog_.dcMillivolts.value_or(0) / family_.inputDivider);
}

int32_t IndexedFrontEndBoard::Level(unsigned input, unsigned converter) const {
  const unsigned i = converter == 2 ? 1 : 0;
  // Despite its name this is in millivolts, like the input error and FullScale, so their ratio is
  // a plain fraction of the range.
  const double volts = InputMillivolts(input);
  // The fault pins the gain at 0.2 whatever the gain code, so gain writes no longer move the
  // level.
  const double gain = analog_.gainOutOfReach ? 0.2 : GainAt(GainCode(converter)) * analog_.gainFactor[i];
  // Normally a higher offset code lowers the level. With 14 bits, gain 1, no error and 500 mV on a
  // 2000 mV range the level is 8192 - 4096 = 4096; an offset DAC 100 codes above its zero at slope
  // 3 brings it to 3796.
  const double offsetCodes = (static_cast<double>(calDacs().value(2 + i)) - Offset(i)) * family_.offsetSlope;
  const double full = static_cast<double>(1u << family_.adcBits);
  // The converter's code falls as its input rises (the drivers report a positive resolution).
  const double level = midScale() - gain * (volts + analog_.errorMillivolts[i]) / FullScale(input, converter) * full +
                       (analog_.invertedOffset ? offsetCodes : -offsetCodes);
  // A signal beyond the range saturates at 0 or at the top code, 16383 for 14 bits.
  return static_cast<int32_t>(std::clamp(std::lround(level), 0L, static_cast<long>(full) - 1));
}

// ---- indexed registers ----

void IndexedFrontEndBoard::IndexedDataWritten(unsigned index, uint32_t value) {
  // Where the gains sit on calibration DACs these writes are ignored, since GainCode reads the
  // DACs. Otherwise registers 18 and 19 serve converters 1 and 2, and the low 12 bits count.
  if (family_.gainCalDacs || (index != 18 && index != 19)) return;
  dataPortGains_[index - 18] = value & 0xFFF;
  events().Add("front-end", "gain dac " + std::to_string(index - 17) + " = " + std::to_string(value & 0xFFF));
}

void IndexedFrontEndBoard::IndexedWritten(unsigned index, uint8_t value) {
  // The last value of each register is kept for edge detection, so 0x80 written twice running
  // gives one rising edge. index must stay below 256, the size of previous_.
  const uint8_t previous = previous_[index];
  previous_[index] = value;
  const uint8_t rising = value & ~previous;
  // Layout, rate, segments and role are refreshed before the edges below act, so a start uses
  // them.
  UpdateCapture();
  if (index == 1 && (rising & 0x04)) {
    if (analog_.captureResetIgnored) {
      events().Add("capture", "capture reset ignored");
    } else {
      capture().CaptureReset();
    }
  }
  if (index == 1 && (rising & 0x08)) capture().Abort();
  if (index == 4 && (rising & 0x80) && (indexed(2) & 0x02)) {
    // The capture hold (register 2 bit 1): the board starts nothing.
    events().Add("capture", "chain start while the capture is held: ignored");
  } else if (index == 4 && (rising & 0x80)) {
    // The wait stands before the levels are taken, so they are sampled after the hold ends.
    if ((indexed(5) & 0xA0) == 0xA0) calibrationHold_.WaitIfHeld(events(), "front-end");
    if ((indexed(1) & 0x10) && (engine() & kEngineCaptureEnable)) {
      // The levels are frozen before Start because samples of a recorded capture come from
      // startLevels_, not from the live registers.
      TakeStartLevels();
      capture().Start();
    } else {
      // A master that does not capture itself still drives the chain's start line: a slave's
      // single-board capture is started so.
      capture().PulseChainStart(runtime().Now());
    }
  }
  if (index == 3 && (rising & 0x80)) capture().Trigger();
  if (index == 5 && (value & 0xA0) == 0xA0 && (previous & 0xA0) != 0xA0) events().Add("front-end", "calibration source on");
  FrontEndWritten(index, value, rising);
}

// ---- capture and memory ----

void IndexedFrontEndBoard::TakeStartLevels() {
  // The converters' levels are those at the start: DAC writes after it leave the capture alone.
  for (unsigned c = 1; c <= 2; ++c) startLevels_[c - 1] = Level(Single() ? 1 : c, c);
  // The count varies the noise from one capture to the next and drives the alternation below.
  ++starts_;
  if (analog_.alternating) {
    // Odd starts give mid-scale plus 64 and even ones minus 64 (8256 and 8128 for 14 bits),
    // replacing the levels computed above.
    const int32_t sign = starts_ % 2 ? 1 : -1;
    startLevels_ = {midScale() + sign * kAlternatingCodes, midScale() + sign * kAlternatingCodes};
  }
}

void IndexedFrontEndBoard::HearCable(const CablePulse& pulse) {
  // A slave starts on the cable's pulse, so its levels are frozen here, before the base class
  // handles the pulse.
  if (pulse.line == CableLine::Start && ChainSlave()) TakeStartLevels();
  Rk300BaseBoard::HearCable(pulse);
}

// Both master bits of register 3 together override the slave role in the profile; one of them
// alone does not.
bool IndexedFrontEndBoard::ChainSlave() const { return (indexed(3) & 0x60) != 0x60 && profile().role == 2; }

void IndexedFrontEndBoard::UpdateCapture() {
  RingCapture& c = capture();
  c.SetLayout(Single() ? RingCapture::Layout::Single : RingCapture::Layout::Dual);
  const uint64_t rate = SampleRate();
  // A rate of 0 means no clock and is handed on as 1.
  c.SetRate(rate ? rate : 1);
  c.SetPostTrigger(SegmentSamples());
  if (MultipleRecord()) {
    c.SetSegments(SegmentCount(), SegmentStride());
  } else {
    c.SetSegments(1, 0);
  }
  // The test signal triggers only through an enabled engine (register 3 bits 0 and 1): the
  // driver clears both while the capture fills its pre-trigger samples.
  c.SetTriggerGate((indexed(3) & 0x03) != 0);
  const bool masterRole = (indexed(3) & 0x60) == 0x60;
  c.SetRole(masterRole ? RingCapture::Role::Master : ChainSlave() ? RingCapture::Role::Slave : RingCapture::Role::None);
}

IndexedFrontEndBoard::Snapshot IndexedFrontEndBoard::TakeSnapshot() const {
  Snapshot s;
  const auto& records = capture().records();
  // Presence counts, not value: signal=dc:0 still selects levels instead of the pattern.
  s.analogSignal = analog_.dcMillivolts || SourceMillivolts();
  s.multiple = MultipleRecord();
  s.captured = !records.empty();
  // At least 1, because the sample lookups divide by the stride.
  s.stride = std::max<uint64_t>(SegmentStride(), 1);
  s.postTrigger = SegmentSamples();
  s.ring = static_cast<int64_t>(capture().ringSamples());
  if (s.multiple) {
    for (uint64_t k = 0; k < records.size(); ++k) {
      // The -1 keeps the list aligned with the record numbers; such a segment is read at plain
      // ring positions.
      s.segmentTriggers.push_back(records[k].triggered ? static_cast<int64_t>(SegmentTrigger(k, records[k])) : -1);
    }
  } else if (s.captured && records.front().triggered) {
    s.singleTrigger = static_cast<int64_t>(TriggerIndex(records.front()));
    s.singleWrapped = records.front().wrapped;
  }
  return s;
}

uint16_t IndexedFrontEndBoard::SampleAt(unsigned input, uint64_t index, unsigned converter) const {
  if (snapshot_) return SampleFrom(*snapshot_, input, index, converter);
  return SampleFrom(TakeSnapshot(), input, index, converter);
}

uint16_t IndexedFrontEndBoard::SampleFrom(const Snapshot& s, unsigned input, uint64_t index, unsigned converter) const {
  int64_t position = static_cast<int64_t>(index);
  uint32_t segment = 0;
  if (s.multiple) {
    // With a stride of 1024 and the trigger of record 2 stored at 2060, index 2100 gives k = 2,
    // position 40 and segment 3. Segment 0 is left for indexes without a trigger.
    const uint64_t k = index / s.stride;
    if (k < s.segmentTriggers.size() && s.segmentTriggers[k] >= 0) {
      position = static_cast<int64_t>(index) - s.segmentTriggers[k];
      segment = static_cast<uint32_t>(k + 1);
    }
  } else if (s.singleTrigger) {
    position = static_cast<int64_t>(index) - *s.singleTrigger;
    segment = 1;
    // With the trigger at 100, 50 post-trigger samples and a ring of 1000, index 200 lies 100 past
    // the trigger. Unwrapped, it keeps position 200 in segment 0; wrapped, it belongs to the turn
    // before, at 100 - 1000 = -900.
    if (position > static_cast<int64_t>(s.postTrigger) && !s.singleWrapped) {
      // The capture wrote from the ring's start to its post-trigger end: what lies past it is
      // what the memory held before (the ring index, segment 0).
      position = static_cast<int64_t>(index);
      segment = 0;
    } else if (position > static_cast<int64_t>(s.postTrigger)) {
      position -= s.ring;  // the ring's earlier turn
    }
    if (position < -s.ring) position += s.ring;
  }
  // The analog level with a DC signal, or while the calibration source drives the inputs.
  if (s.analogSignal) {
    // Until a capture has records the live level is read; afterwards the frozen one, chosen by
    // converter and not by input.
    int32_t level = !s.captured ? Level(input, converter) : startLevels_[converter == 2 ? 1 : 0];
    // noiseCodes is peak to peak, so 8 codes spread from -4 to 4.
    if (analog_.noiseCodes > 0) level += static_cast<int32_t>(std::lround(Noise(index, starts_) * analog_.noiseCodes / 2));
    return EncodeLevel(level - midScale());
  }
  return static_cast<uint16_t>(PatternValue(input, position, segment));
}

uint32_t IndexedFrontEndBoard::MemoryWord(uint64_t word) const {
  if (!Single()) return uint32_t{SampleAt(1, word, 1)} | uint32_t{SampleAt(2, word, 2)} << 16;
  // Two consecutive samples share a word: word 5 holds samples 10 and 11 of input 1.
  uint32_t w = uint32_t{SampleAt(1, 2 * word, 1)} | uint32_t{SampleAt(1, 2 * word + 1, 2)} << 16;
  MarkWords(word, &w, 1);
  return w;
}

void IndexedFrontEndBoard::PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(PatternValue(input, position + static_cast<int64_t>(i), segment));
}

void IndexedFrontEndBoard::PatternRuns(const Snapshot& s, unsigned input, uint64_t index, uint16_t* out, size_t count) const {
  // Within a run the position grows by one per sample in the same segment, so one PatternValues
  // call fills it. Every branch leaves run at 1 or more, so the loop advances.
  while (count > 0) {
    int64_t position = static_cast<int64_t>(index);
    uint32_t segment = 0;
    uint64_t run = count;
    if (s.multiple) {
      const uint64_t k = index / s.stride;
      run = std::min<uint64_t>(run, (k + 1) * s.stride - index);
      if (k < s.segmentTriggers.size() && s.segmentTriggers[k] >= 0) {
        position = static_cast<int64_t>(index) - s.segmentTriggers[k];
        segment = static_cast<uint32_t>(k + 1);
      }
    } else if (s.singleTrigger) {
      // As SampleFrom: past the post-trigger samples the ring's earlier turn, or what the memory
      // held before a capture that did not write a ring's worth.
      position = static_cast<int64_t>(index) - *s.singleTrigger;
      segment = 1;
      const auto post = static_cast<int64_t>(s.postTrigger);
      if (position > post && !s.singleWrapped) {
        position = static_cast<int64_t>(index);
        segment = 0;
      } else if (position > post) {
        position -= s.ring;
        if (position < -s.ring) position += s.ring;
      } else {
        // The + 1 includes the last post-trigger sample. With the trigger at 100 and 50
        // post-trigger samples, a long read from index 90 starts at position -10 and runs 61
        // samples, through index 150.
        run = std::min<uint64_t>(run, static_cast<uint64_t>(post - position + 1));
      }
    }
    PatternValues(input, position, segment, out, run);
    out += run;
    index += run;
    count -= run;
  }
}

void IndexedFrontEndBoard::MemoryHalves(uint64_t first, bool high, uint16_t* out, size_t count) {
  const Snapshot s = TakeSnapshot();
  if (!Single() && !s.analogSignal) {
    // Dual layout: a half is one input's sample of the same index (MarkWords marks only the single
    // layout's words).
    PatternRuns(s, high ? 2 : 1, first, out, count);
    return;
  }
  // The remaining cases need whole words, for the marks or the levels, and keep one half of each;
  // the piece size bounds the stack buffer.
  constexpr size_t kPiece = 1024;
  uint32_t words[kPiece];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kPiece, count - done);
    MemoryWords(first + done, words, n);
    for (size_t i = 0; i < n; ++i) out[done + i] = static_cast<uint16_t>(high ? words[i] >> 16 : words[i]);
    done += n;
  }
}

void IndexedFrontEndBoard::MemoryWords(uint64_t first, uint32_t* out, size_t count) {
  const Snapshot s = TakeSnapshot();
  // This points at a local, so it must be cleared before the function returns. Until then SampleAt
  // and StrideNow read from it.
  snapshot_ = &s;
  if (s.analogSignal) {
    // MemoryWord applies the single layout's marks itself, so this branch must not call MarkWords
    // again.
    for (size_t i = 0; i < count; ++i) out[i] = MemoryWord(first + i);
  } else {
    // In pieces of a stack buffer's samples.
    constexpr size_t kPiece = 1024;
    // The single layout fills this with 2n consecutive samples; the dual layout puts input 1 at
    // the start and input 2 from kPiece on.
    uint16_t samples[2 * kPiece];
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(kPiece, count - done);
      uint32_t* words = out + done;
      const uint64_t word = first + done;
      if (Single()) {
        PatternRuns(s, 1, 2 * word, samples, 2 * n);
        for (size_t i = 0; i < n; ++i) words[i] = uint32_t{samples[2 * i]} | uint32_t{samples[2 * i + 1]} << 16;
      } else {
        PatternRuns(s, 1, word, samples, n);
        PatternRuns(s, 2, word, samples + kPiece, n);
        for (size_t i = 0; i < n; ++i) words[i] = uint32_t{samples[i]} | uint32_t{samples[kPiece + i]} << 16;
      }
      done += n;
    }
    // Runs while snapshot_ is still set, so StrideNow gives the stride the samples were built
    // with.
    if (Single()) MarkWords(first, out, count);
  }
  snapshot_ = nullptr;
}

// ---- controls ----

void IndexedFrontEndBoard::AddFrontEndControls(const std::string& name,
                                               std::function<bool(const ModelControls::Arguments&)> familyKnobs) {
  controls().Add("front-end", "the decoded front end: rate, ranges, DACs, trigger registers", [this](const ModelControls::Arguments&) {
    // One lock around the whole reply makes the reported values belong to the same moment.
    return runtime().Locked([&] {
      std::vector<std::pair<std::string, uint64_t>> values = {
          {"rate", SampleRate()},         {"counter0", counter().count(0)}, {"range1", RangeOf(1)},
          {"range2", RangeOf(2)},         {"offset1", calDacs().value(2)}, {"offset2", calDacs().value(3)},
          {"gain1", GainCode(1)},         {"gain2", GainCode(2)},          {"reg2", indexed(2)},
          {"reg3", indexed(3)},           {"reg4", indexed(4)},            {"reg5", indexed(5)},
          {"reg10", indexed(10)},         {"irq-enables", interruptEnables()}};
      FamilyValues(values);
      std::string reply = "ok";
      for (const auto& [key, value] : values) reply += " " + key + "=" + std::to_string(value);
      return reply;
    });
  });
  const std::string usage =
      "error usage: " + name +
      " inverted-offset|gain-out-of-reach|capture-reset-ignored|attenuator-bypassed|alternating on|off, calibration-hold on|off|state";
  // substr(13) cuts the leading "error usage: ", so the help text and the error reply share one
  // string. usage and familyKnobs are captured by copy because the callback runs after this call
  // has returned.
  controls().Add(name, usage.substr(13), [this, usage, familyKnobs](const ModelControls::Arguments& a) {
    // Without the model's lock: a held start holds it.
    if (a.size() == 2 && a[0] == "calibration-hold") return calibrationHold_.Control(a[1]).value_or(usage);
    const std::pair<const char*, bool AnalogModel::*> knobs[] = {{"inverted-offset", &AnalogModel::invertedOffset},
                                                                 {"gain-out-of-reach", &AnalogModel::gainOutOfReach},
                                                                 {"capture-reset-ignored", &AnalogModel::captureResetIgnored},
                                                                 {"attenuator-bypassed", &AnalogModel::attenuatorBypassed},
                                                                 {"alternating", &AnalogModel::alternating}};
    bool on = false;
    // Pointers to members let one loop serve all the switches; a new one needs an entry in knobs
    // and in the usage text.
    for (const auto& knob : knobs) {
      if (a.size() == 2 && a[0] == knob.first && ModelControls::Switch(a[1], &on)) {
        runtime().Locked([&] { analog_.*knob.second = on; });
        return std::string("ok");
      }
    }
    // familyKnobs may be empty, so it is tested before the call. It is asked only after the shared
    // knobs have not matched, and under the lock.
    if (familyKnobs && runtime().Locked([&] { return familyKnobs(a); })) return std::string("ok");
    return usage;
  });
}

}  // namespace qv::sim::rk300
