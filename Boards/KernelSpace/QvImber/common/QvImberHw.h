// CQvImberHw: the hardware class of the first older family, two-input 14-bit boards (board type 7
// at 50 MHz, 8 at 25 MHz) on the older base board with the indexed-register front end:
// board control (ImberHw.cpp: defaults, EEPROM contents, capture modes and their FPGA images,
// clocks, arming, triggers, the addressing of the captured data), configuration (ImberConfig.cpp)
// and self-calibration (ImberCalibration.cpp). The family descriptor is kImberFamily.
#pragma once

#include <cstdint>

#include "QvRk300Indexed.h"

namespace qv::kdrv::rk300::imber {

// Board option bit 0: the board takes multiple-record captures.
inline constexpr uint32_t kOptionMultipleRecord = 0x1;

// Indexed registers of the front end.
namespace reg {
using namespace indexed_reg;
inline constexpr unsigned kTrimValue = 7, kTrimLatch = 8, kFixed12 = 12, kFixed13 = 13, kFixed16 = 16, kFixed17 = 17, kGain1 = 18,
                          kGain2 = 19, kDepthCounter = 46;
}  // namespace reg

// What SaveRestoreCaptureSettings keeps across a calibration capture.
struct IMBER_CAPTURE_SETTINGS {
  uint32_t pulseDelay = 0, multipleRecordFlags = 0;
  uint8_t clock = 0, trigger = 0, control = 0, clockDrive = 0;
  int64_t depth = 0;
  uint16_t holdWord = 0;
  bool alternateImage = false;
};

class CQvImberHw : public CRk300Indexed {
 public:
  CQvImberHw(const RK300_FAMILY& family, CEventLogWriter& log);
  ~CQvImberHw() override;

  // ---- hooks of the core ----
  void SetupBoardDefaults() override;
  void SetDefaultDacs() override;
  int ApplyConfiguration(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount, QVTRIGGERCONFIG* triggers,
                         uint32_t triggerCount, uint64_t value) override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  // A sample clock of 100 to 130 MHz from the board's own oscillator on a board without it
  // (option bit 23): -28, nothing applied.
  int CheckAcquisitionRecord(const QVACQUISITIONCONFIG& acquisition) const override;
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  void ApplyDefaultConfiguration() override;
  void SetClockTrimTable(const uint8_t* bytes) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override;
  // The core's count; in the alternate control image (entered, or asked for by mode bit 0x20) the
  // segments of d + 2 samples (d + 1 dual) that fit beside its 8 free samples, at least one.
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;

  // ---- board control (ImberHw.cpp) ----
  uint32_t ParseEepromImage();
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) override;
  uint32_t ComputeTriggerAddress() override;
  void InitFrontEndRegisters();
  void WriteGainDac(unsigned input, uint32_t value);
  void WriteClockTrim();
  void SetClockDrive(bool isMaster);
  void SetClockMode(uint32_t mode);
  void SelectInternalClock();
  void SetMasterRole(bool on) { WriteIndexedRegisterBit(reg::kTrigger, 5, on); }
  void SetTriggerOutput(bool on);

  // ---- configuration (ImberConfig.cpp) ----
  int SetSampleRate(int64_t clock);
  void SetInputMode(bool single);
  void SetDepth(int64_t depth);
  uint32_t SetSegmentCount(uint32_t count);
  void SetMultipleRecordMode(uint32_t flags);
  void SetChannelImpedance(int input, uint32_t ohms);
  int SetChannelRange(int input, uint32_t millivolts) override;
  int AdjustDcOffset(unsigned input, int32_t offset);
  void SetTriggerSlope(unsigned engine, uint32_t condition) override;
  void SetTriggerLevel(unsigned engine, int32_t level) override;
  void SetTriggerSensitivity(uint32_t percent) override;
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
  uint8_t offsetTables[32] = {};  // bytes 192..223 of the EEPROM image
  uint16_t clockTrims[8] = {};
  uint16_t calibrationCodes[64] = {};
  int32_t triggerGainCorrection = 0;
  uint32_t sensitivity = 50;
  // Input 1's results in single-channel mode, which input 2 takes as its targets.
  uint32_t bestSpan = 0, offsetLevels[2] = {};

 private:
  CQvImberHw& Master() { return MasterAs<CQvImberHw>(); }
  template <typename Visit>
  void ForEachBoard(Visit visit) {
    ForEachBoardAs<CQvImberHw>(visit);
  }
  uint16_t& CalibrationCode(bool dual, unsigned input, bool offset, uint32_t range);
  void LoadStoredCodes(unsigned input);
  void ApplySettings(unsigned input);

};

extern const RK300_FAMILY kImberFamily;

}  // namespace qv::kdrv::rk300::imber
