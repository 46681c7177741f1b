// The indexed front end the older families with two analog inputs share (docs/sim/Rk300Base.md,
// "Indexed front ends"): range relays, impedance and coupling bits, the calibration source on
// calibration DACs 6 and 7, offset and gain DACs, the capture-control bits and chain start of the
// indexed registers, the dual sample layout and the analog model the drivers' calibration loops
// converge in. A family (Imber, Hessel, ...) derives from it with its parameters and adds its clock
// decode, post-trigger counting, trigger-address encoding and sample code.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QvSimStartHold.h"
#include "Rk300BaseBoard.h"
#include "Rk300Eeprom.h"

namespace qv::sim::rk300 {

// What sets one family's front end apart.
struct FrontEndFamily {
  unsigned adcBits = 14;  // the converter's width; the level's mid-scale is half its range
  // G(code) = (gainAtZero + code x gainPerCode) x the input's factor.
  double gainAtZero = 0.5, gainPerCode = 5.0 / 2047.0;
  double offsetSlope = 3;  // level codes per offset-DAC code (falling)
  double defaultOffsetZero = 2000;
  // Calibration DACs of the two gains; none: data-port writes of indexed registers 18 and 19.
  std::optional<std::array<unsigned, 2>> gainCalDacs;
  bool sourceAttenuator = false;  // indexed register 5 bit 2 divides the calibration source by 5
  // Nonzero: an exponential gain law, G(code) = gainAtZero x 2^(code / gainDoublingCodes) x the
  // input's factor (gainPerCode unused).
  double gainDoublingCodes = 0;
  // The coupling relays (register 5 bit 6 input 1, bit 4 input 2) act: AC passes none of a DC
  // signal or of the calibration source (else they are recorded only).
  bool acCoupling = false;
  // The input's divider ahead of the gain: a signal reaches it divided by this, the calibration
  // source (injected behind the divider) as it is.
  double inputDivider = 1;
};

// The board's analog behaviour and faults (slot attributes and controls).
struct AnalogModel {
  std::optional<double> dcMillivolts;            // signal=dc:<mV>; none: the pattern
  std::array<double, 2> errorMillivolts{};       // e per input
  std::array<double, 2> gainFactor{1.0, 1.0};    // G's factor per input
  std::array<std::optional<double>, 2> offsetZero;  // O0 per input (none: the family's)
  double noiseCodes = 0;                         // peak-to-peak noise on every sample
  bool invertedOffset = false, gainOutOfReach = false, captureResetIgnored = false;
  bool attenuatorBypassed = false;               // the calibration source's attenuator is 1:1
  bool alternating = false;                      // readings alternate one code around mid-scale
};

class IndexedFrontEndBoard : public Rk300BaseBoard {
 public:
  IndexedFrontEndBoard(const std::string& model, const FrontEndFamily& family, const Profile& profile, Clock& clock,
                       CablePort cable, Stores stores, AnalogModel analog, std::optional<uint64_t> externalClock);

  // The attributes every front end reads (signal, e1, e2, g1, g2, o1, o2, noise, ext_clock);
  // false with the reason.
  static bool ReadAnalog(const SlotDescription& slot, AnalogModel* analog, std::optional<uint64_t>* externalClock,
                         std::string* error);
  // trigger_after, once the board exists.
  void ApplyTriggerAfter(const SlotDescription& slot);
  // A family's board of a slot: the profile read over the family's defaults and refused unless
  // accepts(device), the analog attributes, the EEPROM image's words and the slot's stores; null
  // with the reason.
  template <typename Board>
  static std::shared_ptr<PciDevice> MakeBoard(const ModelContext& context, Profile profile, bool (*accepts)(uint16_t),
                                              const char* refusal, std::string* error) {
    if (!ReadProfile(context.description, &profile, error)) return nullptr;
    if (!accepts(profile.device)) {
      *error = refusal;
      return nullptr;
    }
    AnalogModel analog;
    std::optional<uint64_t> externalClock;
    if (!ReadAnalog(context.description, &analog, &externalClock, error)) return nullptr;
    std::vector<uint16_t> words;
    if (!profile.eepromImage.empty()) words = ReadEepromWords(profile.eepromImage);
    Stores stores;
    if (!OpenStores(context, profile, &stores, error)) return nullptr;
    auto board = std::make_shared<Board>(profile, context.clock, context.cable, std::move(stores), analog, externalClock, words);
    board->ApplyTriggerAfter(context.description);
    return board;
  }

  // The input range (mV) the relays select.
  uint32_t RangeOf(unsigned input) const;
  // The calibration source's level (mV) while it drives the inputs, else none.
  std::optional<double> SourceMillivolts() const;
  // The voltage (mV) at an input ahead of the converters: the calibration source while it drives
  // the inputs, else the `dc` signal past the input's divider; 0 on an AC input.
  double InputMillivolts(unsigned input) const;
  // The live level (0 .. 2^bits - 1) of an input's signal through a converter's gain and offset path.
  int32_t Level(unsigned input, unsigned converter) const;
  uint32_t GainCode(unsigned converter) const;
  // The gain of a converter's path at its gain code (without the input's factor).
  double GainAt(uint32_t code) const;
  // The sample rate the clock registers select (per input), 0 with no clock.
  virtual uint64_t SampleRate() const = 0;
  // The offset (samples) the driver adds to the trigger address for the current setting.
  virtual int32_t TriggerOffset() const = 0;

 protected:
  virtual bool Single() const { return false; }
  bool MultipleRecord() const { return (indexed(2) & 0x40) != 0; }
  // Post-trigger samples per input (and segment length in multiple record).
  virtual uint64_t SegmentSamples() const = 0;
  // The distance between segments of a multiple-record capture: the post-trigger length unless
  // the family pads them.
  virtual uint64_t SegmentStride() const { return SegmentSamples(); }
  // The segments a multiple-record capture takes from register 0x90's code.
  virtual uint32_t SegmentCount() const { return segmentCode() + 1; }
  // The ring index at which a segment's trigger is stored (k from 0).
  virtual uint64_t SegmentTrigger(uint64_t k, const RingCapture::Record& record) const = 0;
  // The ring index of the single record's trigger as the memory holds it.
  virtual uint64_t TriggerIndex(const RingCapture::Record& record) const { return record.triggerIndex; }
  // The signal (mV) that a converter reads at full scale: the relays' range by default.
  virtual double FullScale(unsigned input, unsigned /*converter*/) const { return RangeOf(input); }
  // The stored 16-bit sample word of a level (mid-scale subtracted) or a pattern value.
  virtual uint16_t EncodeLevel(int32_t centred) const { return static_cast<uint16_t>(centred); }
  virtual int32_t PatternValue(unsigned input, int64_t position, uint32_t segment) const = 0;
  // count pattern values of an input from a position on, one position apart: PatternValue of each
  // (a family computes them in one loop where that is cheaper).
  virtual void PatternValues(unsigned input, int64_t position, uint32_t segment, uint16_t* out, size_t count) const;
  // The family's marks in count stored words of the single layout from firstWord (Imber: the
  // trigger's parity at a segment's start).
  virtual void MarkWords(uint64_t /*firstWord*/, uint32_t* /*words*/, size_t /*count*/) const {}
  // The 32-bit memory word of a ring word (dual: input 1 low, input 2 high; single: both
  // converters sample input 1, the even samples through converter 1 low, the odd through 2 high).
  uint32_t MemoryWord(uint64_t word) const;
  // The sample of an input at a ring index as stored.
  uint16_t SampleAt(unsigned input, uint64_t index, unsigned converter) const;
  // The distance between segments as the samples being read take it.
  uint64_t StrideNow() const { return snapshot_ ? snapshot_->stride : SegmentStride(); }
  // The front end's own indexed-register decode after the shared one.
  virtual void FrontEndWritten(unsigned /*index*/, uint8_t /*value*/, uint8_t /*rising*/) {}
  void UpdateCapture();

  void IndexedWritten(unsigned index, uint8_t value) final;
  void IndexedDataWritten(unsigned index, uint32_t value) override;
  void HearCable(const CablePulse& pulse) override;
  void CapturePulse() override {}
  void EngineWritten(uint32_t, uint32_t) override {}

  const FrontEndFamily& family() const { return family_; }
  AnalogModel& analog() { return analog_; }
  const AnalogModel& analog() const { return analog_; }
  const std::optional<uint64_t>& externalClock() const { return externalClock_; }
  int32_t midScale() const { return 1 << (family_.adcBits - 1); }
  // The values the "front-end" control reports besides the shared ones.
  virtual void FamilyValues(std::vector<std::pair<std::string, uint64_t>>& /*values*/) const {}
  // Adds the "front-end" control and the knobs of AnalogModel as "<name> <knob> on|off"; a family's
  // own knobs under the same name answer through familyKnobs (true when it took the arguments).
  void AddFrontEndControls(const std::string& name, std::function<bool(const ModelControls::Arguments&)> familyKnobs = {});

 private:
  // What the stored samples depend on, taken once per block of words the read stream takes (the
  // model's state holds still under its lock meanwhile), so that a sample costs no register decode.
  struct Snapshot {
    bool analogSignal = false;  // a DC signal or the calibration source: levels, not the pattern
    bool multiple = false;
    bool captured = false;  // a capture has records
    uint64_t stride = 1, postTrigger = 0;
    int64_t ring = 0;
    std::optional<int64_t> singleTrigger;   // the single record's trigger as the memory holds it
    bool singleWrapped = false;             // the single record wrote a ring's worth before it
    std::vector<int64_t> segmentTriggers;   // per record; -1 before its trigger
  };
  Snapshot TakeSnapshot() const;
  uint16_t SampleFrom(const Snapshot& s, unsigned input, uint64_t index, unsigned converter) const;
  // count pattern samples of an input from a ring index on, in runs of one segment and one
  // side of the single record's wrap.
  void PatternRuns(const Snapshot& s, unsigned input, uint64_t index, uint16_t* out, size_t count) const;
  // count memory words from first (none past the ring's end), as MemoryWord gives each; count
  // low (or high) halves of them.
  void MemoryWords(uint64_t first, uint32_t* out, size_t count);
  void MemoryHalves(uint64_t first, bool high, uint16_t* out, size_t count);
  double Offset(unsigned i) const { return analog_.offsetZero[i].value_or(family_.defaultOffsetZero); }
  // A board of a chain's slave role (nvRAM) without the master bits starts at the cable's start.
  bool ChainSlave() const;
  // Samples the converters' levels at a capture's start.
  void TakeStartLevels();

  FrontEndFamily family_;
  AnalogModel analog_;
  std::optional<uint64_t> externalClock_;
  std::array<uint32_t, 2> dataPortGains_{2047, 2047};
  std::array<int32_t, 2> startLevels_{};  // sampled at the capture's start
  uint64_t starts_ = 0;
  StartHold calibrationHold_;  // held at a start with the calibration source on
  std::array<uint8_t, 256> previous_{};
  const Snapshot* snapshot_ = nullptr;  // while the read stream takes a block
};

}  // namespace qv::sim::rk300
