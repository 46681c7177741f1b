// The Karst board model: the generation's base board with the parts configured for this family,
// and the board's own registers, processor commands, streaming, processing and analog side; one
// class for the family's editions (the profile's edition).
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "QvSimKarst.h"
#include "QvSimNewGenBoard.h"
#include "QvSimRampPattern.h"
#include "QvSimStartHold.h"

namespace qv::sim::karst {

class KarstBoard final : public NewGenBoard {
 public:
  KarstBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~KarstBoard() override { Stop(); }

  // Makes the board of a slot (its stores in the slot's directory; the model name picks the
  // edition); null with the reason.
  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 private:
  static NewGenBoardConfig Configure(const Profile& profile, KarstBoard* board);
  // The board's own registers (the processing images' 0x80 and 0x84).
  void DeclareBoardRegisters();
  void AddControls();
  // Register 0x0C's bits 0-1 with bit 2 rising.
  void LatchSelection(uint32_t strobes) override;
  unsigned SamplesPerTimeoutTick() const override { return Dual() ? 2 : 4; }
  void FpgaStopped() override;
  void Arm(bool streaming);

  // The capture path (KarstCapture.cpp): the sample clock, the channel mode and geometry the
  // processor's settings give, the records of a segment as the processor reports them, and the
  // samples of a channel.
  ClockSetting SampleClock() const;
  uint64_t SampleRate() const;
  bool Dual() const;
  void ApplyCaptureSettings();
  uint32_t TriggerAddressWord(uint32_t segment) const;
  uint32_t PositionWordOf(uint32_t segment) const;
  int64_t PipelineLatency() const;
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                   size_t stride) const;
  // Where a test-pattern channel's samples lie in the pattern's table; nullptr for an analog one.
  const uint16_t* PatternRun(const CaptureSegment& segment, unsigned channel, int64_t t, size_t* count) const;
  uint16_t PatternStart(const CaptureSegment& segment, unsigned channel, int64_t t) const;

  // The streaming images' events (the shared segment stream does the rest).
  void SegmentDone(uint32_t segment);
  void ReadoutStopped();

  // The processing images (KarstProcessing.cpp): register 0x80 as the image reads it (the base
  // FIR's coefficients, the processing unit's indexed registers, the FFT table), the on-board FFT.
  uint32_t ReadProcessingData();
  void WriteProcessingData(uint32_t value);
  bool Indexed() const { return (fpga_.image().options & kImageProcessing) != 0; }
  void FftControl(uint32_t value);
  void StopFft();
  void AcquisitionEnded();
  void ComputeFft();

  // The analog side (KarstAnalog.cpp): calibration-source routing, the reference source, the
  // converters' codes, the timing trims.
  unsigned SourceKind(unsigned channel) const;
  double Dac(unsigned n) const;
  double ReferenceVolts() const;
  double HalfScale(unsigned channel) const;
  double TrimDelay(unsigned timingChannel) const;
  struct Converter {
    double gain, offset, delay;  // the gain and offset with their DACs, the delay with its trims
  };
  std::array<Converter, 2> Converters(unsigned channel) const;
  // What a channel's analog samples take from the board's settings (source, range, DC offset,
  // converters, clock), worked out once per change of the settings rather than at every read.
  struct AnalogSetup {
    uint64_t settings = UINT64_MAX;  // the settings_ count it was worked out at
    unsigned kind = 0;               // SourceKind's, or kDcInput
    double halfScale = 0, dc = 0, dcVolts = 0, rate = 0, frequency = 0;
    std::array<Converter, 2> converters{};
    int64_t latency = 0;
  };
  // The kind of a channel's set-up that no calibration source drives while its input is at DC.
  static constexpr unsigned kDcInput = 4;
  // The set-up of a channel (1, 2) that a calibration source or a DC signal drives; nullptr for a
  // test-pattern one.
  const AnalogSetup* AnalogSource(unsigned channel) const;
  void FillAnalog(const CaptureSegment& segment, unsigned channel, const AnalogSetup& setup, int64_t t, size_t count,
                  uint16_t* out, size_t stride) const;
  void ComputeAnalog(const CaptureSegment& segment, unsigned channel, const AnalogSetup& setup, int64_t t, size_t count,
                     uint16_t* out, size_t stride) const;
  void AddAnalogControls();

  // The processor's command table (KarstProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value) override;
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  MailboxResult ExecuteRegister(uint32_t command, uint32_t value);
  uint32_t CalAdcCode() const;
  bool EditionAccepts(uint32_t command, uint32_t value);

  Profile profile_;
  RampPattern pattern_;  // the test pattern at the profile's sample bits
  // The window words (0x210009 to 0x21000C) of the last arm: the acquisition's geometry.
  std::array<uint32_t, 4> armedWindow_{};
  uint32_t firControl_ = 0;
  std::array<uint32_t, 32> firCoefficients_{};
  std::array<uint32_t, 1024> processingRegisters_{};  // indexes of the processing unit
  std::array<uint32_t, 4096> fftTable_{};
  bool fftRunning_ = false;
  ModelRuntime::Id fftReady_ = 0;
  std::vector<std::array<uint32_t, 4>> fftResults_;
  // Processor state.
  RegisterFile registers_;
  uint32_t msMode_ = 0, channelMode_ = 0, decimation_ = 1, clockWord_;
  uint32_t parameters_[4] = {};
  std::array<std::array<uint32_t, 4>, 16> parameterBlocks_{};
  unsigned parameterSelected_ = 0;
  Time dacSettled_ = 0;
  AnalogErrors analog_;
  StartHold calibrationHold_;  // a test's hold of an arm with a calibration source on
  // Counts the changes of what the analog samples depend on: every processor register write and
  // analog control.
  uint64_t settings_ = 0;
  // A run of a channel's analog samples from `first` on, for the FIFO's reads of a sample or two
  // of each channel at a time; it holds for one segment at one settings_ count.
  struct AnalogBlock {
    uint64_t settings = UINT64_MAX;
    uint64_t acquisition = 0;
    uint32_t number = 0;
    Time trigger = 0;
    uint64_t triggerIndex = 0;
    int64_t first = 0;
    std::vector<uint16_t> samples;
  };
  mutable std::array<AnalogSetup, 2> analogSetups_;
  mutable std::array<AnalogBlock, 2> analogBlocks_;
};

}  // namespace qv::sim::karst
