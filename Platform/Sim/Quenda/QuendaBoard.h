// The Quenda board model: the shared parts composed (bridge with EEPROM and DMA, configuration CPLD
// with the base flash, FPGA, processor mailbox, add-on board with its block flash, capture engine,
// interrupt logic, cable) and the board's own registers, processor commands and analog model.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "QvSimAddon.h"
#include "QvSimBlockFlash.h"
#include "QvSimBoardInterrupts.h"
#include "QvSimCapture.h"
#include "QvSimConfigCpld.h"
#include "QvSimMailbox.h"
#include "QvSimPlxBridge.h"
#include "QvSimQuenda.h"

namespace qv::sim::quenda {

class QuendaBoard final : public PciDevice {
 public:
  struct Stores {
    std::unique_ptr<NvStore> eeprom, flash, addonFlash;
    std::shared_ptr<PowerRail> rail;
  };

  QuendaBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~QuendaBoard() override;

  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 protected:
  uint32_t ConfigReadSpecific(uint32_t offset, unsigned width) override;
  void ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) override;
  void OnDetach() override;

 private:
  // Board registers (BAR 2): all ones and writes ignored while the FPGA is not configured.
  void BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind = ReadKind::Status);
  void DeclareBoardRegisters(RegisterWindow& window);
  void AddControls();
  void UpdateLine();
  void FpgaChanged();
  void LocalReset(bool inReset);
  void PowerLost();
  bool LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes);
  bool LocalWrite(uint32_t address, bool constant, const uint8_t* data, uint32_t bytes);
  void Raise(uint32_t causes);
  void LatchSelection(uint32_t selection);
  void Arm();

  // The processor's commands (QuendaProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteFrontEnd(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteClockAndTrigger(uint32_t command, uint32_t value);
  uint32_t CablePositionWord() const;
  void WriteMsWord(uint32_t value);

  // The capture path (QuendaCapture.cpp).
  bool Dual() const;
  uint64_t SampleRate() const;
  unsigned SingleInput() const;
  unsigned ReadoutInput(unsigned step) const;
  void ApplyCaptureSettings();
  bool TriggerArmed() const;
  uint32_t PositionWordOf(uint32_t segment) const;
  uint32_t TriggerAddressWord(uint32_t segment) const;
  int64_t TriggerShift(const CaptureSegment& segment) const;
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out, size_t stride) const;

  // The analog side (QuendaAnalog.cpp).
  enum class Source { Input, CalVoltage, Skew, ExtEdge };
  Source InputSource(unsigned input) const;
  double Dac(unsigned n) const { return static_cast<int16_t>(dacs_[n] & 0xFFFF); }
  double ReferenceUv() const;
  double CalVoltageUv() const;
  double NullUv(unsigned input) const;
  uint32_t CalAdcReading();
  uint32_t RangeMv(unsigned input) const { return kRangesMv[RangeIndex(channelWords_[input - 1])]; }
  double AnalogCode(unsigned input, unsigned adc) const;
  void FillAnalog(Source source, unsigned input, const CaptureSegment& segment, int64_t t, size_t count, uint16_t* out,
                  size_t stride) const;
  std::optional<uint32_t> ReadAddonPort(unsigned port);
  bool WriteAddonPort(unsigned port, uint32_t value);
  void WriteDac(unsigned n, uint32_t value);
  void AddAnalogControls();

  Profile profile_;
  ModelRuntime runtime_;
  CablePort cable_;
  std::shared_ptr<PowerRail> rail_;
  PlxBridge bridge_;
  FlashPart flash_;
  Fpga fpga_;
  ConfigCpld cpld_;
  Mailbox mailbox_;
  AddonBoard addon_;
  AddonTransport transport_;
  CaptureEngine capture_;
  BoardInterrupts interrupts_;
  RegisterWindow* board_ = nullptr;
  bool inReset_ = false;

  // Board register state.
  uint32_t strobes_ = 0, control_ = 0, triggerTimeout_ = 0xFFFFFFFF, triggerOffset_ = 0;
  uint32_t firControl_ = 0, firData_ = 0;
  // Processor state.
  uint32_t segmentWord_ = 0, startWord_ = 0;
  uint32_t window_[4] = {};  // 0x210009 to 0x21000C
  uint32_t channelWords_[2] = {};
  std::array<uint32_t, 16> frontEnd_{};  // front-end registers by reg >> 8
  std::array<uint32_t, 15> dacs_{};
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
};

}  // namespace qv::sim::quenda
