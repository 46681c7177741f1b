// CQvTansyHw: the hardware class of the Tansy family, 12-bit two-input boards on the older base
// board with the indexed front end, capturing both inputs (dual-channel) or input 1 through both
// converters (single-channel): "QVTello" and "QVTavi". Board control and configuration
// (TansyHw.cpp, TansyConfig.cpp); the calibration is the calibrated front end's, with the
// table's half by channel mode and the second converter matched to the first in single-channel
// mode. The family descriptor is kTansyFamily.
#pragma once

#include <cstdint>

#include "QvRk300FrontEnd.h"

namespace qv::kdrv::rk300::tansy {

// Board types, reported as the system's.
inline constexpr uint16_t kModelTello = 3, kModelTavi = 4;

class CQvTansyHw : public CRk300FrontEnd {
 public:
  CQvTansyHw(const RK300_FAMILY& family, CEventLogWriter& log);

  // ---- hooks of the core ----
  void SetupBoardDefaults() override;
  void OwnershipTaken() override;
  int ApplyConfiguration(QVACQUISITIONCONFIG& acquisition, QVCHANNELCONFIG* channels, uint32_t channelCount,
                         QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) override;
  void ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) override;
  int64_t AdjustSegmentSize(uint32_t mode, int64_t rate, int64_t depth, int64_t* pretrigger) override;
  uint32_t GetMaxSegmentCount(uint32_t mode, int64_t depth) override;
  void GetSingleRecordWindow(uint32_t* trigger, uint32_t* first, uint32_t* last) override;
  void GetSegmentWindow(uint32_t segment, uint32_t* start, uint32_t* base, uint32_t* last) override;
  uint32_t GetSegmentTriggerAddress(uint32_t base) override { return base; }
  // The end event follows the trigger at once.
  uint16_t TriggerToEndDelay(int64_t /*rate*/, uint32_t /*mode*/) const override { return 0; }

  // ---- the indexed layer's and the calibrated front end's ----
  int ConfigureCaptureMode(uint32_t mode, int64_t rate, bool withSlaves) override;
  uint32_t ComputeTriggerAddress() override;
  int SetChannelRange(int input, uint32_t millivolts) override;
  const RK300_CAL_PARAMS& CalParams() const override;
  const RK300_CAL_PARAMS& CalParamsFor(uint32_t range) const override;
  // The half of the capture mode's channel bits: set ahead of the channel records by a whole
  // configuration.
  unsigned CalBlock() const override { return (acquisition.mode & 1) ? 0 : kCalRowGain1; }
  int64_t CalibrationCaptureDepth() const override { return int64_t{512} << (single + 2); }
  bool MatchesInput1(unsigned input) const override { return single && input == 2; }
  int64_t CalibrationRate() override;
  void SelectInternalClock() override;
  void SetDepth(int64_t depth) override;
  void SetMultipleRecordMode(bool on) override;
  void SetChannelImpedance(int input, uint32_t ohms) override;
  bool HasCascadedCounter() const override { return (eepromBoardType & 2) != 0; }
  uint32_t SetSegmentCount(uint32_t count) override;
  void SetDefaultFrontEnd() override;
  void SetDefaultTriggers() override;

  // ---- board control and configuration ----
  int SetSampleRate(int64_t clock);
  // A converter-pair clock (Hz) SetSampleRate refuses: none, or 100 MHz and more from the internal
  // clock of a board without it (option bit 23).
  bool RefusesClock(int64_t clock, bool external) const;
  void SetInputMode(bool singleChannel);
  int CalibrateTansyInput(unsigned input, uint32_t millivolts);
  // The per-input rate of the start's defaults: by board type, 0 for a board of no type.
  int64_t DefaultRate() const;
  // A "QVTello" acquires at 50 MS/s by default, any other board at 25 MS/s.
  int64_t DefaultAcquisitionRate() const override { return boardType == kModelTello ? 50'000'000 : 25'000'000; }

  // ---- state ----
  // 1 in single-channel mode (a shift count of the depth arithmetic), else 0.
  uint32_t single = 0;
  // A change of the capture mode's channel bits marks both inputs for calibration (cleared by the
  // registry value NoCalOnModeChange).
  bool recalibrateOnModeChange = true;

 private:
  CQvTansyHw& Master() { return MasterAs<CQvTansyHw>(); }
  // The trigger-address offset of a converter-pair clock (Hz) from the EEPROM's table.
  int32_t TriggerAddressOffsetFor(int64_t clock) const;
  // The segments' pad after each post-trigger run at the mode's rate.
  uint32_t SegmentPad(uint32_t mode) const;
  // The memory in samples per input of a capture mode.
  int64_t ModeMemory(uint32_t mode) const { return static_cast<int64_t>(memorySize / 2) >> ((mode & 2) ? 1 : 0); }
};

extern const RK300_FAMILY kTansyFamily;

}  // namespace qv::kdrv::rk300::tansy
