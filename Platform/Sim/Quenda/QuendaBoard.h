// The Quenda board model: the generation's base board with the parts configured for this family
// (an add-on with a block flash and a calibration ADC, 8-bit samples in words of 8 or 16), and the
// board's own registers, processor commands, capture path and analog model.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "QvSimNewGenBoard.h"
#include "QvSimQuenda.h"

namespace qv::sim::quenda {

class QuendaBoard final : public NewGenBoard {
 public:
  QuendaBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~QuendaBoard() override { Stop(); }

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 private:
  static NewGenBoardConfig Configure(const Profile& profile, QuendaBoard* board);
  // The board's own registers (0x80, 0x84).
  void DeclareBoardRegisters();
  void AddControls();
  // Register 0x0C's read-out selection ((step - 1) << 4 | dual bit) with bit 2 rising.
  void LatchSelection(uint32_t strobes) override;
  unsigned SamplesPerTimeoutTick() const override { return Dual() ? 8 : 16; }
  // The FIR registers live in the image: a reload starts them empty.
  void FpgaStopped() override;
  // Register 0x34 reads the image's second version word.
  uint32_t ReadAddonWordRegister() override { return fpga_.image().extra; }
  void Arm();

  // The processor's commands (QuendaProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value) override;
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteFrontEnd(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteClockAndTrigger(uint32_t command, uint32_t value);
  uint32_t CablePositionWord() const;
  void WriteMsWord(uint32_t value);

  // The capture path (QuendaCapture.cpp).
  bool Dual() const;
  bool ExternalClock() const;
  uint32_t Decimation() const;
  uint64_t SampleRate() const;
  int64_t Pipeline() const;
  unsigned SingleInput() const;
  unsigned ReadoutInput(unsigned step) const;
  void ApplyCaptureSettings();
  bool TriggerArmed() const;
  // The external trigger is enabled and no engine has a source.
  bool ExternalTriggerAlone() const;
  uint32_t PositionWordOf(uint32_t segment) const;
  uint32_t TriggerAddressWord(uint32_t segment) const;
  uint32_t HeaderTriggerWord(uint32_t segment) const;
  int64_t TriggerShift(const CaptureSegment& segment) const;
  int64_t FirLatency() const;
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out, size_t stride) const;

  // The analog side (QuendaAnalog.cpp).
  enum class Source { Input, CalVoltage, Skew, ExtEdge };
  Source InputSource(unsigned input) const;
  unsigned InputRange(unsigned input) const;
  uint32_t AddonVersion() const;
  double Dac(unsigned n) const { return static_cast<int16_t>(dacs_[n] & 0xFFFF); }
  double ReferenceUv() const;
  double CalVoltageUv() const;
  double NullUv(unsigned input) const;
  uint32_t CalAdcReading();
  double AnalogCode(unsigned input, unsigned adc) const;
  double FrontEndOffset(unsigned input) const;
  void FillAnalog(Source source, unsigned input, const CaptureSegment& segment, int64_t t, size_t count, uint16_t* out,
                  size_t stride) const;
  std::optional<uint32_t> ReadAddonPort(unsigned port);
  bool WriteAddonPort(unsigned port, uint32_t value);
  void WriteDac(unsigned n, uint32_t value);
  void AddAnalogControls();

  Profile profile_;
  // Board register state.
  uint32_t firControl_ = 0;
  std::array<uint32_t, 32> firCoefficients_{};
  // Processor state.
  uint32_t channelWords_[2] = {};
  std::array<uint32_t, 16> frontEnd_{};  // front-end registers by reg >> 8
  // The front-end offset DACs (2, 7) power on at mid-scale.
  std::array<uint32_t, 15> dacs_{0, 0, 2048, 0, 0, 0, 0, 2048};
  uint32_t calSource_ = kCalSourceNone, extTriggerControl_ = 0, extTriggerEnable_ = 0;
  uint32_t clockWord_ = 0x4E0, dividerWord_ = 0xFFF, msWord_ = 0, alignment_ = 0;
  uint32_t activeInput_ = 0, decimationLow_ = 0, decimationHigh_ = 0, engineSources_ = 0, addonControl_ = 0;
  bool pingPong_ = true;
  std::array<uint32_t, 4> levels_{}, sensitivities_{};
  // The reference's conversion and the calibration ADC.
  Time referenceDone_ = 0;
  double referenceSampled_ = 0;
  Time calAdcReady_ = -1;
  uint64_t calAdcReadings_ = 0;
  uint32_t calAdcControl_ = 0, calAdcData_ = 0;
  // Knobs.
  bool addonProcessorNeverReady_ = false;
  uint32_t edgeMisses_ = 0;  // calibration edges the external trigger misses
  // The add-on reports its processing image's version until its status is first read after it came up.
  bool addonShowsProcessing_ = false;
};

}  // namespace qv::sim::quenda
