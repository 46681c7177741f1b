// The model class of QvPrynnWdm: the 14-bit, 105 MS/s Prynn board with its fixed input. It
// calibrates nothing (its stored block keeps the trigger tables), has no calibration sources and
// no ping-pong; everything is programmed through the on-board processor's command words.
#pragma once

#include <algorithm>

#include "QvBoardDevice.h"
#include "QvKarstDevice.h"

namespace qv::kdrv::prynn {

// The clock, front-end and trigger records are the first family's.
using karst::KARST_CHANNEL;
using karst::KARST_TRIGGER;

class CPrynnDevice : public CBoardDevice {
 public:
  using CBoardDevice::CBoardDevice;

  // Board type 14 for PCI device id 0x202 (0 otherwise), 14 bits, files "QvPrynn".
  void InitModelById() override;
  // "QVPRYNN" for board type 14, else empty; " M/S - n" for chains.
  void GetBoardName(QVSYSTEMINFO& info) const override;
  bool IsAddonTargetAccepted(uint32_t target) const override { return target == 2; }

  // ---- sample clock and acquisition mode ----
  // 50 kS/s to 105 MS/s by the Prynn table (-28 otherwise; -1 is 105 MS/s), or the external
  // clock. Both words are sent every time.
  QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) override;
  int64_t sampleRate() const override { return clock_.rate; }
  uint32_t decimation() const override { return std::max<uint32_t>(clock_.decimation, 1); }
  uint32_t baseClockFrequency() const override { return clock_.baseFrequency; }
  uint32_t GetSampleRateIndex(int64_t rate) const override;
  // Mode bit 0x2 dual, 0x1 single (-38 for neither): the input-relay word, then the mode.
  QV_STATUS SetAcquisitionMode(uint32_t mode) override;
  const MODEL_CLOCK& clock() const { return clock_; }

  // ---- the fixed input ----
  // Channel 1 or 2 (-23): records 1000 mV, AC with the direct-input flag, 50 Ohm, no DC offset
  // whatever is asked, and sends nothing.
  QV_STATUS SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                 int32_t dcOffset = 0, bool invalidate = false) override;
  // No calibration sources: 0.
  QV_STATUS SelectCalSource(uint32_t, uint32_t) override { return 0; }
  const KARST_CHANNEL& channel(uint32_t channel) const { return channels_[channel - 1]; }

  // ---- triggers, self-test, data format ----
  // Always the analog path: engine (-24), external range (-37) and coupling (-41), source (-36),
  // the trigger master (-36), level (-35), condition (-34) in that order; the engine word, its
  // offset DAC and its level DAC, and for the external input its coupling word.
  QV_STATUS ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                   uint32_t externalRange, uint32_t externalCoupling,
                                   uint32_t* triggerMaster = nullptr) override;
  // 0x8007 less the engines that are off, the conditions' bits, engine 2's external setting and
  // ExtTrigEnable; no trigger control word.
  QV_STATUS WriteTriggerSourceWord() override;
  const KARST_TRIGGER& trigger(uint32_t engine) const { return triggers_[engine - 1]; }
  QV_STATUS SetSelfTestMode(uint32_t mode) override { return WriteSelfTestMode(mode); }
  void SetDataFormat(uint32_t) override {}
  // The family's defaults once (or with force): the trigger engines on channel 1, the source
  // word, pulse-out, master/slave words, self-test off, 105 MS/s and dual mode.
  QV_STATUS LoadBoardOptions(bool force) override;
  // The window follows the FIR and processing-unit images' samples: a record is checked with the
  // image it asks for.
  READOUT_WINDOW RequestedImageWindow(uint32_t imageOptions, const QVACQUISITIONCONFIG& r) const override {
    return ImageReadoutWindow(imageOptions, r.Mode, r.SegmentCount, r.SegmentSize, r.Depth, r.TriggerDelay, r.TriggerHoldoff);
  }

 private:
  MODEL_CLOCK clock_;
  KARST_CHANNEL channels_[2];
  KARST_TRIGGER triggers_[2];
  uint32_t externalRange_ = 0, externalCoupling_ = 0;
};

}  // namespace qv::kdrv::prynn
