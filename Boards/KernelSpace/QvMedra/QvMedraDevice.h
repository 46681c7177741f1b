// The model class of QvMedraWdm: the 14-bit Medra boards (PCI device id 0x201, board type 13;
// any other id board type 0x4000). They are the first family's boards with another clock table,
// two converters per channel that interleave at 160 and 200 MS/s, a digital trigger path and
// their own calibration map; everything else is the first family's model layer.
#pragma once

#include "QvKarstDevice.h"

namespace qv::kdrv::medra {

extern const CAL_DAC_MAP kMedraCalDacs;
extern const CAL_BLOCK_DEFAULTS kMedraCalDefaults;

class CMedraDevice : public karst::CKarstDevice {
 public:
  using CKarstDevice::CKarstDevice;

  // Board type 13 and 200 MS/s for PCI id 0x201, else 0x4000 and 160 MS/s (the rate until the
  // defaults set the clock); 14 bits; files "QvMedra".
  void InitModelById() override;
  // "QVMEDRA" (board type 13) or "PLX Based board", with " M/S - n" on a chain.
  void GetBoardName(QVSYSTEMINFO& info) const override;
  // Add-on images of target 1 only.
  bool IsAddonTargetAccepted(uint32_t target) const override { return target == 1; }

  // ---- sample clock and acquisition mode ----
  // The Medra table (50 kS/s to 200 MS/s, -1 100 MS/s) or the external clock; 1 or -28. The
  // reference flag takes the 0x8C00 base. Words written only when they change.
  QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) override;
  uint32_t GetSampleRateIndex(int64_t rate) const override;
  // Classes 1 (external above 100 MS/s), 2 (200 MS/s) and 3 (160 MS/s) interleave.
  uint32_t GetSampleRateClass() const override;
  bool IsPingPongActive() const override;
  // Dual or single at every rate; -38 for neither.
  QV_STATUS SetAcquisitionMode(uint32_t mode) override;

  // ---- front end, triggers, data format ----
  // As on the first family's boards; the direct input (flag 8) refused (-40) while interleaved.
  QV_STATUS SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                 int32_t dcOffset = 0, bool invalidate = false) override;
  // The digital path (level and sensitivity) while the digital trigger is in use and the source
  // is not the external input; else the analog engine word, a channel's direct input inverting
  // the condition (-34 for a condition other than 0 and 1).
  QV_STATUS ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                   uint32_t externalRange, uint32_t externalCoupling,
                                   uint32_t* triggerMaster = nullptr) override;
  // The source word of the path in use; the trigger control word only with the digital trigger
  // available.
  QV_STATUS WriteTriggerSourceWord() override;
  // The generation's trigger-address register and offsets, not the Karst board's.
  void SetTriggerAddressRegister(uint32_t mode) override { CBoardDevice::SetTriggerAddressRegister(mode); }
  int32_t GetTrigAddrOffset() const override { return CBoardDevice::GetTrigAddrOffset(); }
  // Nothing of the converters: the calibration writes every converter DAC and timing trim.
  QV_STATUS WriteConverterDefaults() override { return QV_STATUS_SUCCESS; }
  // The first family's default engines, then numbered as the system's default triggers (2n - 1
  // and 2n).
  QV_STATUS ConfigureDefaultTriggerEngines() override;

  // ---- calibration (MedraCalibration.cpp) ----
  // 40 MS/s below 40 MS/s; with the external clock 100 MS/s, or 160 above 100 MS/s.
  int64_t CalibrationSampleRate(int64_t rate, bool externalClock) const override;
  // Dual-channel captures configured at the chain head only; the source routed again once the
  // buffer is ready; a failing restore leaves the calibration flag set.
  CAL_CAPTURE_SETTINGS CalibrationCaptureSettings() const override { return {2, false, true, true}; }
  // Interleaved, both channels' converters matched in time on the AC timing signal (timing
  // channels 0 and 2 against 1 and 3); otherwise, or when reusable, the stored trims written.
  QV_STATUS CalibrateTimingFft() override;
  // Not interleaved, never measured, or every byte of the class's entry set and the class
  // calibrated last (or FastAcCal past the warm-up).
  bool IsTimingCalReusable() const;
  // Both trims of timing channels 0 to 3 from the class's entry.
  QV_STATUS WriteCachedTimingTrims();
  // On: both channels at 4000 mV, AC, 50 Ohm (calibrated there), the dual-channel capture at the
  // head, the work area. Off gives it back; a failing step leaves the calibration flag set.
  QV_STATUS SetupForFftCalib(bool on);
  // A channel on the timing signal: its reference timing channel at 5/5, its measured one searched.
  QV_STATUS CalibrateTimingChannelFft(uint32_t channel);

 private:
  FRONT_END_SETTINGS timingSavedFrontEnds_[2] = {};
};

}  // namespace qv::kdrv::medra
