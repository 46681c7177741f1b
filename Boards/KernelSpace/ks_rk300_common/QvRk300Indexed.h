// CRk300Indexed: what the families whose front end sits behind the indexed-register pair share,
// between CRk300Base and their hardware classes (Rk300Indexed.cpp): the chain's pulse delay and
// hold word, the trigger engines and their records, the capture hold, the arm and start sequence
// of a master/slave chain, the capture reset, the cached trigger address and the calibration
// DACs' port. A family supplies its capture-mode configuration, the trigger address and its
// front-end setters; the few places where the families' sequences differ are values of
// RK300_INDEXED_TRAITS.
#pragma once

#include <cstdint>

#include "QvRk300Base.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

// Indexed registers every indexed family places alike.
namespace indexed_reg {
inline constexpr unsigned kStatus = 0, kRelays = 1, kClock = 2, kTrigger = 3, kControl = 4, kFrontEnd = 5, kCalDacPort = 6,
                          kTriggerSource = 10, kClockDrive = 15, kCounterControl = 62;
}  // namespace indexed_reg

inline constexpr int kExternalInput = -1;
inline constexpr uint32_t kHighImpedance = 1'000'000, kLowImpedance = 50;

// An input's front-end settings (inputs 1 and 2, and the external trigger input at index 0).
struct RK300_INPUT {
  bool needsCalibration = true;
  uint32_t coupling = 1, range = 2000, impedance = 50;
  uint32_t filter = 0;  // 0 or 4, the coupling word's filter bit
};

// A trigger engine's settings and the trigger record it holds (triggerId 0: free).
struct RK300_ENGINE {
  uint32_t triggerId = 0, condition = 1;
  int32_t level = 0, source = 0;
  uint32_t extCoupling = 1, extRange = 2000, extImpedance = kHighImpedance;
};

// Where the indexed families' shared sequences differ.
struct RK300_INDEXED_TRAITS {
  // A trigger-record set starts by restoring the default comparator sensitivity.
  bool triggerConfigResetsSensitivity = true;
  // A trigger-record set leaves the trigger-output bit (indexed register 3 bit 5) set on the board
  // that received the request only (on every board when that board has option bit 7), and each
  // record sets indexed register 3 bit 6 on its board.
  bool triggerRecordDrivesOutput = false;
  // The start resets the daughter board's address on every board outside the alternate image,
  // whether or not a daughter board is present.
  bool startAlwaysResetsDmbAddress = false;
};

class CRk300Indexed : public CRk300Base {
 public:
  CRk300Indexed(const RK300_FAMILY& family, CEventLogWriter& log, const RK300_INDEXED_TRAITS& traits)
      : CRk300Base(family, log), traits_(traits) {}

  // ---- what each indexed family supplies ----
  virtual int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) = 0;
  virtual uint32_t ComputeTriggerAddress() = 0;
  virtual int SetChannelRange(int input, uint32_t millivolts) = 0;
  virtual void SetTriggerSlope(unsigned engine, uint32_t condition) = 0;
  virtual void SetTriggerLevel(unsigned engine, int32_t level) = 0;
  virtual void SetTriggerSensitivity(uint32_t /*percent*/) {}

  // ---- hooks of the core ----
  void ForceTrigger() override;
  int ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ArmAcquisition() override;
  int ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count) override;
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  void ForceAcquisitionEnd(int mode) override;
  void ResetSystemBoards() override;

  // ---- the shared routines ----
  void SetTriggerSource(unsigned engine, int32_t source);
  int SelectTriggerInput(unsigned* engine);
  void SetCaptureHold(bool release);
  void HoldCaptureIfNeeded(bool flag);
  void PrepareCapture();
  void StartCaptureSequence();
  void PulseCaptureReset();
  void HoldTriggerEnables(bool restore);
  uint32_t GetTriggerAddress();
  void InitCalDacs();
  // Indexed registers 1-6 and 15 at power-on: their defaults on a blank board, else as saved.
  void WriteFrontEndDefaults();
  // Coupling 1 (DC) or 2 (AC) of an input or the external trigger input (-1).
  void SetChannelCoupling(int input, uint32_t coupling);
  // The range relays of input 1 or 2; false for a range without relays (nothing changes).
  bool WriteRangeRelays(int input, uint32_t millivolts);
  // The start of a capture-mode change: the chain's next slave first (with slaves), the board
  // marked not configured, mode bit 0x20 entering the alternate control image (image 10) for
  // good, the control and data FPGAs loaded; false (logged) on a failure.
  bool BeginCaptureMode(uint32_t* mode, int64_t rate, bool withSlaves);
  // The capture address of register 0x8C, combined with the daughter board's.
  uint32_t ReadCaptureAddress();
  // The segments the board captures from its segment-count code: the code + 1 (one without
  // multiple record), and in the alternate control image, whose register 0x90 takes the count
  // itself, the code. A commit stores it as the segment count that transfers are checked against.
  uint32_t CapturedSegmentCount() const {
    return (acquisition.multipleRecordFlags & 1) && alternateImage ? acquisition.segmentCode : acquisition.segmentCode + 1;
  }
  // Indexed register 15's clock drive: a master drives clock line 1 (bit 1) and line 0 as asked,
  // a slave takes the chain's clock (bit 0 set, bit 1 clear).
  void SetClockDrive(bool master, bool line0);
  // The converter pair's clock for a sample rate: the rate with both converters on one input
  // (single-channel mode), twice it with one converter each. Commits bound the rate first.
  static int64_t ConverterClock(uint32_t mode, int64_t rate) { return (mode & kModeSingle) ? rate : 2 * rate; }
  // The clock-mode field (indexed register 15 bits 2-3) and the clock-select code (indexed
  // register 2 bits 2-4).
  void WriteClockMode(unsigned mode);
  void WriteClockCode(unsigned code);
  // The single record's first sample: after the end when the memory wrapped, or when the trigger
  // lies outside the window that starts at 0.
  uint32_t SingleRecordFirst(uint32_t trigger, uint32_t last, uint32_t afterEnd);

  // ---- state ----
  uint32_t pulseDelay = 2;  // kept by the master for the chain's control pulses
  uint16_t holdWord = 0;    // bit 1 hold while configuring, bits 2-15 the hold's delay
  int32_t triggerAddressOffset = 0;
  RK300_INPUT inputs[3];  // 0 the external trigger input
  RK300_ENGINE engines[2];

 protected:
  template <typename Hw>
  Hw& MasterAs() {
    return static_cast<Hw&>(device->master ? device->master->hardware() : *this);
  }
  CRk300Indexed& Master() { return MasterAs<CRk300Indexed>(); }
  // Every board of the system from the master on (this board alone without a system).
  template <typename Hw, typename Visit>
  void ForEachBoardAs(Visit visit) {
    device->ForEachSystemBoard([&](CRk300Device& b) { visit(static_cast<Hw&>(b.hardware())); });
  }
  // A setter of the chain on its master (every board from the master on), else of this board.
  template <typename Hw, typename Apply>
  void ForChainFromMaster(Apply apply) {
    if (IsMaster() && device->master) {
      ForEachBoardAs<Hw>(apply);
    } else {
      apply(static_cast<Hw&>(*this));
    }
  }
  // Each channel record with its board and input, the end-of-acquisition source held off meanwhile.
  template <typename Hw, typename Visit>
  void ForEachChannelRecord(QVCHANNELCONFIG* rows, uint32_t count, Visit visit) {
    const bool interrupts = source3Enabled;
    if (interrupts) DisableInterruptSource(kSourceTrigger);
    for (uint32_t i = 0; i < count; ++i) {
      if (CRk300Device* board = device->FindBoardByChannel(rows[i].ChannelIndex)) {
        visit(static_cast<Hw&>(board->hardware()), static_cast<int>(device->GetInputForChannel(rows[i].ChannelIndex)), rows[i]);
      }
    }
    if (interrupts) EnableInterruptSource(kSourceTrigger);
  }
  bool IsMaster() const { return !device || !device->master || device->master == device; }
  bool IsConfigured() const { return flags & kConfigured; }
  bool IsArmedConfigured() const { return (flags & (kConfigured | kArmed)) == (kConfigured | kArmed); }
  void PulseIndexedBit(unsigned index, unsigned bit, uint32_t delay);
  const RK300_INDEXED_TRAITS& traits() const { return traits_; }

 private:
  const RK300_INDEXED_TRAITS& traits_;
  uint32_t triggerCache_ = 0;
  uint8_t savedEnables_ = 0;
};

}  // namespace qv::kdrv::rk300
