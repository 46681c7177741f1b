// The Ferrox board model: the generation's base board with the parts configured for this family
// (an add-on with SPI devices and a 128 KB-block flash, 16-bit samples in slots of eight words),
// and the board's own registers and processor commands.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "QvSimFerrox.h"
#include "QvSimNewGenBoard.h"
#include "QvSimRampPattern.h"

namespace qv::sim::ferrox {

class FerroxBoard final : public NewGenBoard {
 public:
  FerroxBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~FerroxBoard() override { Stop(); }

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 private:
  static NewGenBoardConfig Configure(const Profile& profile, FerroxBoard* board);
  void DeclareBoardRegisters();
  void AddControls();
  // Register 0x0C's channel-select word with bit 2 rising.
  void LatchSelection(uint32_t strobes) override;
  // The board registers live in the FPGA: a load (or a reset) starts them from their power-on values.
  void FpgaStopped() override;
  // The add-on's reset: what it holds starts from its power-on values.
  void AddonReset();
  void StartReadout();
  unsigned SamplesPerTimeoutTick() const override { return SlotSamples(); }

  // The capture path (FerroxCapture.cpp).
  unsigned ActiveChannels() const;
  unsigned SlotSamples() const { return kPositions / ActiveChannels(); }  // a slot's samples of one channel
  uint64_t SampleRate() const;
  void ApplyCaptureSettings();
  void Arm(bool streaming);
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  uint32_t PositionWordOf(uint32_t segment) const;
  uint32_t TriggerAddressWord(uint32_t segment) const;
  uint32_t StreamTriggerWord(uint32_t segment) const;
  int64_t FirDelay() const;
  // Samples of the j-th active channel (from 1), at its position.
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out, size_t stride) const;
  // Where a test-pattern channel's samples lie in the pattern's table; nullptr for an analog one.
  const uint16_t* PatternRun(const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) const;
  unsigned Position(unsigned channel) const;  // the front-end position of an active channel
  bool ShowsPattern(unsigned position) const;

  // Front ends and trigger engines (FerroxFrontEnd.cpp).
  struct FrontEnd {
    uint32_t rangeIndex = 0;
    bool ohm50 = true;
    uint32_t word = kFrontEndConnected | kFrontEndFilterOff;
  };
  struct Engines {
    std::array<uint8_t, kPositions> flags{};        // position p's engine-flag byte at p - 1
    std::array<int32_t, 2 * kPositions> levels{};   // engine 2p - 1 (A) and 2p (B) at 2p - 2, 2p - 1
    uint8_t externalInput = 0;
  };
  void WriteFrontEnd(uint32_t data);
  void CommitEngines();
  // How often an enabled engine's source crosses its level (0: never).
  Time TriggerPeriod() const;
  Time ChannelEnginePeriod(unsigned position, int32_t level) const;
  Time ExternalEnginePeriod() const;
  unsigned Impedance(unsigned position) const { return frontEnds_[position - 1].ohm50 ? 50 : 1'000'000; }
  double RangeMv(unsigned position) const;
  bool Connected(unsigned position) const { return frontEnds_[position - 1].word & kFrontEndConnected; }

  // The analog side (FerroxAnalog.cpp).
  struct AnalogErrors {
    std::array<double, kPositions> gain{}, offset{};  // relative; 16-bit codes
    std::array<double, kPositions> coarseStep{}, fineStep{};  // codes per coarse and fine DAC code
    double sourceGain = 0, sourceOffset = 0;          // relative; uV
    double sourceLimit = 0;                           // uV the source cannot pass (0: none)
    bool trimDead = false, referenceNever = false, measurementNever = false;
    uint32_t validEvery = 1;
  };
  struct DacState {
    uint32_t code = 2048, previous = 2048;
    Time effective = 0;
  };
  void SeedAnalogErrors();
  void WriteDac(uint16_t dac, uint32_t value);
  double Dac(uint16_t dac) const;
  static bool IsDac(uint32_t command);
  // What a position sees while no DAC or switch changes (over a read-out block): a steady level, or
  // a sine or square wave, through the divider of a position switched to the source (z > 0).
  struct InputSignal {
    Waveform::Kind kind = Waveform::Kind::Dc;
    double microvolts = 0;  // the level or amplitude
    double hz = 0, z = 0;
    bool Steady() const { return kind != Waveform::Kind::Sine && kind != Waveform::Kind::Square; }
    double At(double seconds) const;
  };
  // A position's converter as its DACs stand: a 16-bit code before noise and quantising.
  struct Converter {
    double scale = 0, fullScaleMicrovolts = 1, offset = 0;
    double Code(double microvolts) const { return scale * microvolts / fullScaleMicrovolts + offset; }
  };
  double SourceLevelMicrovolts() const;  // L: the level the source gain DAC sets
  InputSignal SourceSignal() const;
  double SourceMicrovolts(double seconds) const { return SourceSignal().At(seconds); }
  double MeasuredMicrovolts() const;  // what the measurement converter sees
  InputSignal InputSignalOf(unsigned position) const;
  Converter ConverterOf(unsigned position) const;
  double ChannelCode(unsigned position, double microvolts) const { return ConverterOf(position).Code(microvolts); }
  uint16_t Quantise(double code, double noise) const;
  void FillAnalog(const CaptureSegment& segment, unsigned position, int64_t t, size_t count, uint16_t* out, size_t stride) const;
  std::optional<MailboxResult> ExecuteAnalog(uint32_t command, uint32_t value);
  uint32_t ReferenceReading() const;
  std::optional<uint32_t> ReadAnalogPort(unsigned port);
  bool WriteAnalogPort(unsigned port, uint32_t value);
  std::string IdealCodes(unsigned position) const;
  void AddAnalogControls();

  // The processor's commands (FerroxProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value) override;
  std::optional<MailboxResult> ExecuteIdentity(uint32_t command, uint32_t value);
  MailboxResult ExecuteRegister(uint32_t command, uint32_t value);
  uint32_t Capability(uint32_t index) const;
  uint32_t ClockWord(uint32_t requested);

  Profile profile_;
  RampPattern pattern_;  // the test pattern at the profile's sample bits
  uint32_t firControl_ = 0, firData_ = 0, selection_ = 0;
  uint32_t clockWord_ = 0, channelModeCode_ = 0, decimationLow_ = 1, decimationHigh_ = 0;
  std::array<uint32_t, 4> parameterBlock_{};  // the parameter block's words (0x210020-0x210023)
  RegisterFile registers_;
  std::array<FrontEnd, kPositions> frontEnds_{};
  Engines engines_;  // as committed
  std::map<uint16_t, DacState> dacs_;
  AnalogErrors analog_;
  uint32_t controlWord_ = 0;  // add-on port 30
  Time referenceReady_ = -1, measurementReady_ = -1;  // -1: not started
  uint32_t measurementSample_ = 0;
  bool sampleCounted_ = false;
  // The measurements as the driver reads them: the valid samples' sum and count, and the voltage
  // measured; the current one and the last clearly positive and negative ones.
  struct Measurement {
    int64_t sum = 0;
    uint32_t valid = 0;
    double microvolts = 0;
    double Mean() const;  // rounded half away from zero, as the driver takes it
  };
  Measurement measurement_, lastHigh_, lastLow_;
  void EndMeasurement();
  // Knobs.
  bool cpldHalvesDiffer_ = false;
  bool triggerCauseLost_ = false;
};

}  // namespace qv::sim::ferrox
