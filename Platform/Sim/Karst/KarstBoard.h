// The Karst board model: the shared parts composed (bridge with EEPROM and DMA, configuration
// CPLD with the base flash, FPGA, processor mailbox, add-on board, capture engine, interrupt
// logic, cable) and the board's own registers and processor commands.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>

#include "QvSimAddon.h"
#include "QvSimBoardInterrupts.h"
#include "QvSimCapture.h"
#include "QvSimConfigCpld.h"
#include "QvSimKarst.h"
#include "QvSimMailbox.h"
#include "QvSimPlxBridge.h"

namespace qv::sim::karst {

class KarstBoard final : public PciDevice {
 public:
  struct Stores {
    std::unique_ptr<NvStore> eeprom, flash, addonFlash;
    std::shared_ptr<PowerRail> rail;
  };

  KarstBoard(const Profile& profile, Clock& clock, CablePort cable, Stores stores);
  ~KarstBoard() override;

  // Makes the board of a slot (its stores in the slot's directory); null with the reason.
  static std::shared_ptr<PciDevice> Make(const ModelContext& context, std::string* error);

 protected:
  uint32_t ConfigReadSpecific(uint32_t offset, unsigned width) override;
  void ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) override;
  void OnDetach() override;

 private:
  // Board registers (BAR 2): declared through here, they read all ones and ignore writes while the
  // FPGA is not configured.
  void BoardRegister(uint32_t offset, ModelRuntime::Read read, ModelRuntime::Write write, ReadKind kind = ReadKind::Status);
  void DeclareBoardRegisters(RegisterWindow& window);
  void AddControls();
  // The one function that decides the PCI line.
  void UpdateLine();
  void FpgaChanged();
  void LocalReset(bool inReset);
  void PowerLost();
  bool LocalRead(uint32_t address, bool constant, uint8_t* data, uint32_t bytes);
  uint64_t LocalReady(uint32_t address, bool constant) const;
  bool LocalWrite(uint32_t address, bool constant, const uint8_t* data, uint32_t bytes);
  void Raise(uint32_t causes);
  void LatchSelection(unsigned selection);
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
  int64_t FirLatency() const;
  void FillSamples(const CaptureSegment& segment, unsigned channel, int64_t t, size_t count, uint16_t* out,
                   size_t stride) const;

  // Streaming (KarstStreaming.cpp): the MinMax image's segment headers through the FIFO, and the
  // cascade image's count of captured segments not yet read out.
  void SegmentDone(uint32_t segment);
  bool HeaderStream() const { return headerStream_ && (fpga_.image().options & kImageMinMax); }
  void ResetStreams();
  void QueueHeader(uint32_t segment);
  void ReadFifo(uint8_t* data, uint32_t bytes);
  void ReadoutStopped();
  uint64_t SegmentCapacity() const;
  void AddStreamControls();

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
  void FillAnalog(const CaptureSegment& segment, unsigned channel, unsigned kind, int64_t t, size_t count, uint16_t* out,
                  size_t stride) const;
  void AddAnalogControls();

  // The processor's command table (KarstProcessor.cpp).
  MailboxResult Execute(uint32_t command, uint32_t value);
  std::optional<MailboxResult> ExecuteCapture(uint32_t command, uint32_t value);
  MailboxResult ExecuteRegister(uint32_t command, uint32_t value);
  uint32_t CalAdcCode() const;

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
  uint32_t firControl_ = 0;
  std::array<uint32_t, 32> firCoefficients_{};
  std::array<uint32_t, 1024> processingRegisters_{};  // indexes of the processing unit
  std::array<uint32_t, 4096> fftTable_{};
  bool fftRunning_ = false;
  ModelRuntime::Id fftReady_ = 0;
  std::vector<std::array<uint32_t, 4>> fftResults_;
  // Processor state.
  RegisterFile registers_;
  uint32_t segmentWord_ = 0, depthWord_ = 0;  // 0xB00000 and 0x1000000 as last sent
  uint32_t window_[4] = {};                    // 0x210009 to 0x21000C
  uint32_t msMode_ = 0, channelMode_ = 0, decimation_ = 1, clockWord_ = kPowerOnClockWord;
  uint32_t parameters_[4] = {};
  std::array<std::array<uint32_t, 4>, 16> parameterBlocks_{};
  unsigned parameterSelected_ = 0;
  Time dacSettled_ = 0;
  AnalogErrors analog_;
  // Streaming state.
  bool headerStream_ = false;  // the FIFO delivers segment headers (from an arm with the MinMax image)
  std::deque<std::vector<uint8_t>> headers_;
  size_t headerRead_ = 0;  // bytes of the first header already delivered
  size_t headerDepth_ = 16;
  uint64_t unreadSegments_ = 0, segmentCapacity_ = 0;  // capacity 0: what the memory holds
  bool sequenceAddresses_ = false;                    // trigger addresses count the segments
  // One period of the test pattern's ramp for each value of the bits below it.
  mutable std::array<std::vector<uint16_t>, 16> patternPeriods_;
};

}  // namespace qv::sim::karst
