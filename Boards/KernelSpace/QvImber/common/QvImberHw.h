// CQvImberHw: the hardware class of the first older family, two-input 14-bit boards (board type 7
// at 50 MHz, 8 at 25 MHz) on the older base board with the indexed-register front end:
// board control (ImberHw.cpp: defaults, EEPROM contents, capture modes and their FPGA images,
// clocks, arming, triggers, the addressing of the captured data), configuration (ImberConfig.cpp)
// and self-calibration (ImberCalibration.cpp). The family descriptor is kImberFamily.
#pragma once

#include <cstdint>

#include "QvRk300Base.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300::imber {

// Indexed registers of the front end.
namespace reg {
inline constexpr unsigned kStatus = 0, kRelays = 1, kClock = 2, kTrigger = 3, kControl = 4, kFrontEnd = 5, kCalDacPort = 6,
                          kTrimValue = 7, kTrimLatch = 8, kTriggerSource = 10, kFixed12 = 12, kFixed13 = 13, kClockDrive = 15,
                          kFixed16 = 16, kFixed17 = 17, kGain1 = 18, kGain2 = 19, kDepthCounter = 46, kCounterControl = 62;
}  // namespace reg

// An input's front-end settings (inputs 1 and 2, and the external trigger input at index 0).
struct IMBER_INPUT {
  bool needsCalibration = true;
  uint32_t coupling = 1, range = 2000, impedance = 50;
};

// A trigger engine's settings.
struct IMBER_ENGINE {
  uint32_t triggerId = 0, condition = 1;
  int32_t level = 0, source = 0;
  uint32_t extCoupling = 1, extRange = 2000, extImpedance = 1'000'000;
};

// What SaveRestoreCaptureSettings keeps across a calibration capture.
struct IMBER_CAPTURE_SETTINGS {
  uint32_t pulseDelay = 0, multipleRecordFlags = 0;
  uint8_t clock = 0, trigger = 0, control = 0, clockDrive = 0;
  int64_t depth = 0;
  uint16_t holdWord = 0;
  bool alternateImage = false;
};

class CQvImberHw : public CRk300Base {
 public:
  using CRk300Base::CRk300Base;
  ~CQvImberHw() override;

  // ---- hooks of the core ----
  void ForceTrigger() override;
  void SetupBoardDefaults() override;
  void SetDefaultDacs() override;
  int ApplyConfiguration(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount, QVTRIGGERCONFIG* triggers,
                         uint32_t triggerCount, uint64_t value) override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  void ReadChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int ApplyTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  void ReadTriggerConfig(QVTRIGGERCONFIG* rows, uint32_t count) override;
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  void ReadAcquisitionConfig(QVACQUISITIONCONFIG& acquisition) override;
  void ApplyDefaultConfiguration() override;
  void SetClockTrimTable(const uint8_t* bytes) override;
  void ArmAcquisition() override;
  void ForceAcquisitionEnd(int mode) override;
  void ResetSystemBoards() override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  int ReadSegmentData(uint32_t address, uint32_t input, uint16_t* buffer, uint32_t count) override;

  // ---- board control (ImberHw.cpp) ----
  uint32_t ParseEepromImage();
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, uint32_t rateHigh, bool withSlaves);
  void InitFrontEndRegisters();
  void InitCalDacs();
  void WriteGainDac(unsigned input, uint32_t value);
  void WriteClockTrim();
  void SetClockDrive(bool isMaster);
  void SetClockMode(uint32_t mode);
  void SelectInternalClock();
  void SetMasterRole(bool on) { WriteIndexedRegisterBit(reg::kTrigger, 5, on); }
  void SetTriggerOutput(bool on);
  void SetCaptureHold(bool release);
  void HoldCaptureIfNeeded(bool flag);
  void PrepareCapture();
  void StartCaptureSequence();
  void PulseCaptureReset();
  void HoldTriggerEnables(bool restore);
  uint32_t ComputeTriggerAddress();
  uint32_t GetTriggerAddress();

  // ---- configuration (ImberConfig.cpp) ----
  int SetSampleRate(int64_t clock);
  void SetInputMode(bool single);
  void SetDepth(int64_t depth);
  uint32_t SetSegmentCount(uint32_t count);
  void SetMultipleRecordMode(uint32_t flags);
  void SetChannelImpedance(int input, uint32_t ohms);
  void SetChannelCoupling(int input, uint32_t coupling);
  int SetChannelRange(int input, uint32_t millivolts);
  int AdjustDcOffset(unsigned input, int32_t offset);
  int SelectTriggerInput(unsigned* engine);
  void SetTriggerSource(unsigned engine, int32_t source);
  void SetTriggerSlope(unsigned engine, uint32_t condition);
  void SetTriggerLevel(unsigned engine, int32_t level);
  void SetTriggerSensitivity(uint32_t percent);
  void SetDefaultAcquisition();
  void SetDefaultFrontEnd();
  void SetDefaultTriggers();
  int CheckCalibrationNeeded(const QVACQUISITIONCONFIG* acquisition, const QVCHANNELCONFIG* channels, uint32_t channelCount);

  // ---- calibration (ImberCalibration.cpp) ----
  int CalibrateInput(unsigned input, uint32_t range);
  void CalibrateTriggerOffset(unsigned input);
  void CalibrateTriggerGain();
  int MeasureInputLevel(unsigned input, uint32_t* level);
  void SaveRestoreCaptureSettings(bool save, IMBER_CAPTURE_SETTINGS& record);
  void ArmSingleBoard();
  void CaptureAndWait();

  // ---- state ----
  bool calibrationDisabled = false;
  uint32_t baseClock = 50'000'000;
  uint32_t pulseDelay = 2;
  uint16_t holdWord = 0;
  int32_t triggerAddressOffset = 0;
  uint8_t offsetTables[32] = {};  // bytes 192..223 of the EEPROM image
  uint16_t clockTrims[8] = {};
  uint16_t calibrationCodes[64] = {};
  int32_t triggerGainCorrection = 0;
  uint32_t sensitivity = 50;
  IMBER_INPUT inputs[3];  // 0 the external trigger input
  IMBER_ENGINE engines[2];
  // Input 1's results in single-channel mode, which input 2 takes as its targets.
  uint32_t bestSpan = 0, offsetLevels[2] = {};

 private:
  CQvImberHw& Master() { return static_cast<CQvImberHw&>(device->master ? device->master->hardware() : *this); }
  // Every board of the system from the master on (this board alone without a system).
  template <typename Visit>
  void ForEachBoard(Visit visit) {
    device->ForEachSystemBoard([&](CRk300Device& b) { visit(static_cast<CQvImberHw&>(b.hardware())); });
  }
  bool IsMaster() const { return !device || !device->master || device->master == device; }
  bool IsConfigured() const { return flags & kConfigured; }
  bool IsArmedConfigured() const { return (flags & (kConfigured | kArmed)) == (kConfigured | kArmed); }
  void PulseIndexedBit(unsigned index, unsigned bit, uint32_t delay);
  uint16_t& CalibrationCode(bool dual, unsigned input, bool offset, uint32_t range);
  void LoadStoredCodes(unsigned input);
  void ApplySettings(unsigned input);

  uint32_t triggerCache_ = 0;
  uint8_t savedEnables_ = 0;
};

extern const RK300_FAMILY kImberFamily;

}  // namespace qv::kdrv::rk300::imber
