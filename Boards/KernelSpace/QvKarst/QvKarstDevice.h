// The model class of QvKarstWdm: the Karst boards (12 bits), their Brod edition and the 14-bit
// model the driver also serves, told apart by PCI device id. Everything is programmed through the
// on-board processor's command words.
#pragma once

#include <algorithm>

#include "QvBoardDevice.h"

namespace qv::kdrv::karst {

extern const CAL_DAC_MAP kKarstCalDacs;

// Option word 1 bit 3: the 380 MS/s clock family.
inline constexpr uint32_t kOption380 = 0x8;
// Option word 1 bit 2: no 200 MHz reference path.
inline constexpr uint32_t kOptionNoReference = 0x4;

// A channel's front end as last set: range (mV), coupling flags (0x2 AC, 0x8 direct input),
// impedance (Ohm).
struct KARST_CHANNEL {
  uint32_t range = 0;
  uint32_t coupling = 0;
  uint32_t impedance = 0;
};

// A trigger engine's source (0 off, 1 or 2 a channel, -1 the external input) and condition.
struct KARST_TRIGGER {
  int32_t source = 0;
  uint32_t condition = 0;
  int32_t level = 0;
};

// The channel-mode value of mode bit 0x2 (dual: 0) or else 0x1 (single: 1); false for neither.
bool ChannelModeValue(uint32_t mode, uint32_t* value);
// The generation's 14-bit samples (14 bits in 2 bytes, resolution -32768, offset -4) and a model's
// firmware files <files>.qvi, .fwl and .cal.
void SetFourteenBitSamples(BOARD_MODEL& model);
void NameFirmwareFiles(BOARD_MODEL& model, const char* files);

class CKarstDevice : public CBoardDevice {
 public:
  using CBoardDevice::CBoardDevice;

  void InitModelById() override;
  // Option word 1: the base flash's first board option word (0 when both words are erased), the
  // word the firmware record carries at +4 and the library chooses its rate table by.
  uint32_t OptionWord1() const { return BoardOptionWord(1); }
  bool Is380Family() const { return OptionWord1() & kOption380; }
  void GetBoardName(QVSYSTEMINFO& info) const override;
  bool IsAddonTargetAccepted(uint32_t target) const override;

  // ---- sample clock and acquisition mode ----
  // rate -1 is the family's default; referenceClock takes the 200 MHz path where the board has
  // it. 1, or -28 for a rate the family's table does not hold. The clock and decimation words
  // are written only when one of them changes.
  QV_STATUS SetSampleRate(int64_t rate, uint32_t rateHigh, bool external, bool referenceClock) override;
  int64_t sampleRate() const override { return clock_.rate; }
  uint32_t decimation() const override { return std::max<uint32_t>(clock_.decimation, 1); }
  uint32_t baseClockFrequency() const override { return clock_.baseFrequency; }
  // The trigger-address offset table's index of a rate (0: any other rate).
  uint32_t GetSampleRateIndex(int64_t rate) const override;
  // The two converters interleave (above 210 MS/s).
  bool IsPingPongActive() const override { return clock_.rate > 210'000'000; }
  uint32_t GetSampleRateClass() const override;
  // mode bit 0x2 dual, 0x1 single: 1, or -38 for a mode the clock cannot run.
  QV_STATUS SetAcquisitionMode(uint32_t mode) override;
  const MODEL_CLOCK& clock() const { return clock_; }
  // The mode stored and its channel-mode value sent (bit 0x4 with the averaging image loaded).
  QV_STATUS WriteChannelMode(uint32_t mode, uint32_t value);

  // ---- channel front end ----
  // Channel 1 or 2 (-23); impedance 50 or 1,000,000 (-39); ranges 100 to 10,000 mV (-40, and
  // 10 V only at 50 Ohm). Direct input (flag 0x8) runs at 1000 mV and 50 Ohm.
  // The DC offset and the calibration request are kept by the configuration; the calibration
  // applies them.
  QV_STATUS SetupChannelFrontEnd(uint32_t channel, uint32_t range, uint32_t coupling, uint32_t impedance,
                                 int32_t dcOffset = 0, bool invalidate = false) override;
  // DebugCalibSource's routing, the last step of a front end set up outside a calibration: a
  // channel at AC and 1 MOhm whose bits are set gets the AC timing signal (bit 0x1 / 0x100) or
  // the reference (0x10 / 0x1000) past its coupling; any other coupling of such a channel gets
  // its source off. 1 or the first failure.
  QV_STATUS RouteDebugCalibSource(uint32_t channel);
  // The calibration tables' index of the channel's range and impedance; 0 for direct input.
  uint32_t GetInputRangeIndex(uint32_t channel) const override;
  // Routes calibration source kind 0..3 (-33) to channel 1 or 2 (-23).
  QV_STATUS SelectCalSource(uint32_t channel, uint32_t kind) override;
  const KARST_CHANNEL& channel(uint32_t channel) const { return channels_[channel - 1]; }

  // ---- triggers, self-test, data format ----
  // Engine 1 or 2 (-24), level -100..100 (-35), source 0, 1, 2 or -1 (-36; a channel also when
  // the add-on has no channel trigger, defaultTriggerSourceOff); the external input at
  // 2000 or 10000 mV (-37), coupling 1 or 2 (-41), condition 0 or 1 (-34).
  QV_STATUS ConfigureTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                   uint32_t externalRange, uint32_t externalCoupling,
                                   uint32_t* triggerMaster = nullptr) override;
  // The checks, the trigger-master selection and the stored source, condition and level of an
  // engine (the family's analog and digital paths write from them): 1 or the refusal.
  QV_STATUS AcceptTriggerEngine(uint32_t engine, int32_t source, uint32_t condition, int32_t level,
                                uint32_t externalRange, uint32_t externalCoupling, uint32_t* triggerMaster);
  // An engine's analog path from its stored settings: the engine word (cached), its offset DAC
  // from the trigger codes, the analog level (inverted or not) and, for the external input, the
  // coupling word.
  QV_STATUS WriteAnalogTriggerEngine(uint32_t engine, uint32_t input, bool inverted);
  // The external input's analog level: DAC 13 or 14 from the engine's gain code.
  QV_STATUS SetAnalogTriggerLevel(uint32_t engine, int32_t level, bool slope);
  QV_STATUS WriteTriggerLevel(uint32_t engine, int32_t level);
  QV_STATUS WriteTriggerSensitivity(uint32_t engine, uint32_t sensitivity);
  // The trigger source word, then the trigger control word, from both engines' sources and
  // conditions, engine 2's external setting and ExtTrigEnable.
  QV_STATUS WriteTriggerSourceWord() override;
  // A source word with ExtTrigEnable's bits; the control word of both engines' channel sources.
  QV_STATUS SendTriggerSourceWord(uint32_t source);
  QV_STATUS SendTriggerControlWord();
  void SetTriggerEngine(uint32_t engine, const KARST_TRIGGER& trigger) { triggers_[engine - 1] = trigger; }
  void SetEngine2External(uint32_t setting) { engine2External_ = setting; }
  QV_STATUS SetSelfTestMode(uint32_t mode) override { return WriteSelfTestMode(mode); }
  // Formats 1 to 4 and raw (any other): the sample size, offset and resolution the system
  // records carry.
  void SetDataFormat(uint32_t format) override;
  // Register 0x40: the family's value for a transfer mode, else the model's idle value.
  void SetTriggerAddressRegister(uint32_t mode) override;
  // The processing unit's filter and envelope move the trigger in its output.
  int32_t GetTrigAddrOffset() const override;
  // The family's options, then (once, or with force) the model's defaults: front ends, DACs 6
  // and 2, the trigger engines, the master/slave words, self-test off, the default clock and
  // dual mode, calibration sources off.
  QV_STATUS LoadBoardOptions(bool force) override;
  // The converters' part of the defaults: DACs 6 and 2 at mid-scale, timing channels 1 and 2 at 0.
  virtual QV_STATUS WriteConverterDefaults();
  // The trigger part of the defaults: engine 1 on channel 1 of the system's first board (else,
  // and on an add-on without a channel trigger, off), engine 2 off, both with condition 1, level
  // 0, 2000 mV and coupling 1.
  virtual QV_STATUS ConfigureDefaultTriggerEngines();
  const KARST_TRIGGER& trigger(uint32_t engine) const { return triggers_[engine - 1]; }

  // ---- calibration (KarstCalibration.cpp) ----
  FRONT_END_SETTINGS frontEnd(uint32_t channel) const override;
  // 100 MS/s (95 on the 380 MS/s boards) below 100 MS/s; the interleaved rate from an external
  // clock above 210 MHz.
  int64_t CalibrationSampleRate(int64_t rate, bool externalClock) const override;
  QV_STATUS MeasureCalibReferences(int32_t index) override;
  // The timing calibration, then the front ends of both channels (only channel 1 while
  // interleaved); a failing timing calibration resets the trims. 1 without a system or while a
  // calibration runs.
  QV_STATUS CalibrateAll() override;

  // ---- timing calibration (KarstCalibration.cpp) ----
  // Interleaved, the second converter matched to the first and the even converter's delay
  // searched; otherwise (or when reusable) the stored trims written. The class is recorded as
  // calibrated unless it fails.
  virtual QV_STATUS CalibrateTimingFft();
  // The even and odd converters' trims (bytes 0, 4, 3, 7) and the second converter's pair stored.
  bool IsTimingCalReusable() const;
  // Interleaved, the second converter's DACs; then both trims of timing channels 0 and 3.
  QV_STATUS WriteCachedTimingTrims();
  // On: channel 1 at 2000 mV, AC, 50 Ohm (calibrated there), the single-channel timing capture
  // at the head, channel 1 on the AC timing signal, the work area. Off gives all of it back.
  QV_STATUS SetupForFftCalib(bool on);
  // The second converter's offset (DAC 8) and gain (DAC 3) matched to the first's on the timing
  // signal: the offset by the means, the gain by the variances of the even and odd samples.
  QV_STATUS CalibrateSecondAD_AcMethod();
  // The match by DC references (MatchGainDc): it refuses interleaved converters (-40), the only
  // case in which the timing calibration measures.
  QV_STATUS CalibrateSecondAD_DcMethod();
  // One capture's even and odd samples of a channel: 1, -201 or the read-out's failure.
  struct EVEN_ODD_STATISTICS {
    int32_t oddVariance, evenVariance;
    int64_t oddMean, evenMean;
  };
  QV_STATUS AcquireEvenOddStatistics(uint32_t channel, EVEN_ODD_STATISTICS* statistics);
  QV_STATUS MeasureEvenOddStatistics(uint32_t channel, uint16_t* buffer, uint32_t count, EVEN_ODD_STATISTICS* statistics);
  // The odd converter's trims to 5/5, then the even converter's searched on channel 1.
  QV_STATUS CalibrateTimingChannelFft();

  // The name, with " M/S - n" for a system of two or more boards.
  static void FormatBoardName(QVSYSTEMINFO& info, const char* name, const char* edition = "");
  // The window follows the FIR and processing-unit images' samples: a record is checked with the
  // image it asks for.
  READOUT_WINDOW RequestedImageWindow(uint32_t imageOptions, const QVACQUISITIONCONFIG& r) const override {
    return ImageReadoutWindow(imageOptions, r.Mode, r.SegmentCount, r.SegmentSize, r.Depth, r.TriggerDelay, r.TriggerHoldoff);
  }

 protected:
  // The model state the 14-bit Medra model class (QvMedraWdm) programs with its own tables.
  MODEL_CLOCK clock_;
  uint32_t acquisitionMode_ = 2;
  KARST_CHANNEL channels_[2];
  uint32_t relayWord_ = 0x8000;
  uint32_t frontEndWords_[2] = {};  // as last written
  uint32_t calSourceWord_ = 0x8000;
  KARST_TRIGGER triggers_[2];
  uint32_t engine2External_ = 0;
  uint32_t externalInputWord_[2] = {};
  uint32_t externalCouplingWord_ = 0;
  uint32_t externalRange_ = 0, externalCoupling_ = 0;
  FRONT_END_SETTINGS timingSavedFrontEnd_ = {};  // channel 1's, kept apart from the front-end calibration's
};

}  // namespace qv::kdrv::karst
