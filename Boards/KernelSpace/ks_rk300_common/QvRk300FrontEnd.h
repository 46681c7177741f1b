// CRk300FrontEnd: the indexed families that calibrate their inputs with a 64-code table
// (Rk300FrontEnd.cpp, Rk300Calibration.cpp): the table with its EEPROM rows and defaults, the
// trigger comparators' corrected level, the trigger-address offset words, the cascaded
// post-trigger counter, the capture settings kept across a calibration capture, the single-board
// calibration capture and its level measurement, and the five-pass successive approximation of an
// input's offset and gain codes against the board's calibration source. What differs between the
// families and their models is a RK300_FRONTEND_FAMILY record and a few hooks.
#pragma once

#include <cstdint>

#include "QvRk300Indexed.h"

namespace qv::kdrv::rk300 {

// The calibration of one converter variant.
struct RK300_CAL_PARAMS {
  // Calibration source levels (DAC 6) and the swing between them the gain must give.
  uint16_t sourceHigh = 3583, sourceLow = 513;
  uint32_t targetSpan = 58982;
  // A level reading is the mean of samples [levelFrom, levelTo) of a capture of levelSamples,
  // times levelScale / levelScaleDivisor (to 16 bits), plus midScale.
  uint32_t levelSamples = 1024, levelFrom = 256, levelTo = 768;
  int32_t levelScale = 1, levelScaleDivisor = 1;
  uint32_t midScale = 0x8000;
  // Option bits that ask the samples to be sign-extended from 14 bits first (0: never).
  uint32_t signExtendOptions = 0;
};

struct RK300_FRONTEND_FAMILY {
  // The calibration reference level (DAC 7) by range index (20000 mV first; other ranges take
  // 2000 mV's).
  uint16_t referenceLevels[8] = {3800, 1900, 3800, 1900, 950, 380, 190, 95};
  // The reference level of the offset passes.
  uint16_t offsetReference = 3800;
  // The ranges of index below this (20 V, 10 V) measure the source's attenuation and scale their
  // span target by it.
  uint32_t attenuatedRanges = 2;
  // PitDelay counts: after each trial code, and after the gain DAC's first setting.
  uint32_t bitSettle = 20, startSettle = 10;
  // The capture depth of the calibration captures.
  int64_t captureDepth = 2048;
  // The EEPROM contents of an unusable image.
  uint32_t invalidBoardType = 0x110, invalidOptions = 0x10123;
  // Option bits that turn automatic calibration off.
  uint32_t calibrationOffOptions = 0x3008000;
  // Default trigger comparator pairs (used when both EEPROM bytes are zero).
  uint8_t triggerOffsetDefault = 155, triggerGainDefault = 120;
  // The gain and offset codes by range index of an image without a usable table.
  uint16_t defaultCodes[2][8] = {{0, 1023, 1023, 1023, 1023, 1023, 1023, 0}, {0, 2048, 2048, 2048, 2048, 2048, 2048, 0}};
  // The EEPROM holds entry 7 (100 mV) of each row (words 51-54 and 92-95); else it starts at 0.
  bool storesEntry7 = true;
  // PitDelay counts after each trial gain code, from bit 0x800 down (before the bit's readings).
  uint16_t gainBitSettle[12] = {};
  // The DC offset servo's step: |error| / this, at least 1.
  uint32_t dcOffsetStepDivisor = 32;
};

// Rows of the calibration table (rows 4-7 the dual-channel half this layer uses).
inline constexpr unsigned kCalRowGain1 = 4, kCalRowOffset1 = 5, kCalRowGain2 = 6, kCalRowOffset2 = 7;

// What SaveRestoreCaptureSettings keeps across the calibration captures.
struct RK300_CAPTURE_SETTINGS {
  uint32_t pulseDelay = 0;
  bool multipleRecord = false;
  int64_t depth = 0;
  uint8_t clock = 0, trigger = 0, control = 0, clockDrive = 0;
  uint16_t holdWord = 0;
  bool daughterMode = false;
};

class CRk300FrontEnd : public CRk300Indexed {
 public:
  CRk300FrontEnd(const RK300_FAMILY& family, CEventLogWriter& log, const RK300_INDEXED_TRAITS& traits,
                 const RK300_FRONTEND_FAMILY& frontEnd)
      : CRk300Indexed(family, log, traits), frontEnd_(frontEnd) {}

  // ---- what the family supplies ----
  virtual const RK300_CAL_PARAMS& CalParams() const = 0;
  // The master's rate for the calibration captures (the board's rate when it keeps it).
  virtual int64_t CalibrationRate() = 0;
  virtual void SelectInternalClock() = 0;
  virtual void SetDepth(int64_t depth) = 0;
  virtual void SetMultipleRecordMode(bool on) = 0;
  virtual void SetChannelImpedance(int input, uint32_t ohms) = 0;
  // The board type's cascaded post-trigger counter (counter 2 a prescaler of counter 1).
  virtual bool HasCascadedCounter() const = 0;
  // The segment-count code of a count (on the whole chain from its master); the segment count.
  virtual uint32_t SetSegmentCount(uint32_t count) = 0;
  // One board's defaults; the rate of its dual-channel acquisition.
  virtual void SetDefaultFrontEnd() = 0;
  virtual int64_t DefaultAcquisitionRate() const = 0;
  virtual void SetDefaultTriggers() = 0;
  // The external clock's divisor word (thousandths) the family takes from the request's value; 0
  // when its clock setting chooses it.
  virtual uint32_t ExternalClockWord(uint32_t /*asked*/) const { return 0; }
  // The calibration of a range (the family's one by default).
  virtual const RK300_CAL_PARAMS& CalParamsFor(uint32_t /*range*/) const { return CalParams(); }
  // The table row of the current channel mode's first group (gain of input 1): the dual-channel
  // half unless the family calibrates per mode.
  virtual unsigned CalBlock() const { return kCalRowGain1; }
  // The post-trigger depth of the calibration captures.
  virtual int64_t CalibrationCaptureDepth() const { return frontEnd_.captureDepth; }
  // Whether an input is matched to input 1's measured level and span rather than to the source's
  // nominal ones (the second converter of a single-channel board).
  virtual bool MatchesInput1(unsigned /*input*/) const { return false; }

  // The power-on front-end registers, then the calibration DACs' defaults (trigger levels 2047,
  // offsets 2048, gains 1640, source levels 2047) and the interval counter's control 0x74.
  void SetDefaultDacs() override;
  // The acquisition record: multiple record exactly with more than one segment, the capture mode,
  // depth and segments, the settling time stretched by the external clock's divisor.
  int ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& acquisition, uint64_t value) override;
  // Every board's defaults, the system idle.
  void ApplyDefaultConfiguration() override;
  // The defaults' acquisition: multiple record off, the internal clock, dual-channel at the
  // family's rate, 8192 samples after the trigger, no time-out, no hold-off.
  void SetDefaultAcquisition();
  // The external trigger input (1 MOhm, DC, 2000 mV) and both engines' defaults (engine 1 on
  // input 1 on the master, rising, level 0) with their trigger numbers.
  void SetDefaultTriggerEngines();
  // What a capture-mode change does after the FPGA loads: granule 64, the daughter board, the
  // EEPROM read once, the multiple-record bits, the bridge's interrupt bits 8 and 9.
  void FinishCaptureModeLoad();

  // ---- EEPROM contents (Rk300FrontEnd.cpp) ----
  // Reads the EEPROM: board type, options, hold delay, the table, the trigger pairs and the
  // trigger-address offsets, or their defaults; true when the signature was valid.
  bool ParseFrontEndEeprom();
  uint16_t& CalCode(unsigned row, uint32_t range);
  // An input's gain or offset code of a range in the current channel mode's rows.
  uint16_t& CalCodeOf(unsigned input, bool offset, uint32_t range) {
    return CalCode(CalBlock() + 2 * (input == 2 ? 1 : 0) + (offset ? 1 : 0), range);
  }
  // The trigger comparator's DAC code of a level in percent, corrected on an internal source.
  uint32_t TriggerLevelCode(unsigned engine, int32_t percent) const;
  // The comparators: the corrected level on calibration DAC 0 or 1, the slope on indexed register
  // 3 bit 2 or 3 (set for rising on an input source, for falling on the external one).
  void SetTriggerLevel(unsigned engine, int32_t level) override;
  void SetTriggerSlope(unsigned engine, uint32_t condition) override;
  void SetPostTriggerCounter(uint32_t granules, uint8_t control);

  // ---- calibration (Rk300Calibration.cpp) ----
  void SaveRestoreCaptureSettings(bool save, RK300_CAPTURE_SETTINGS& record);
  int ArmSingleBoard();
  // 1 with the level, -46 when the capture does not end in 4 s, or the memory read's failure.
  int MeasureInputLevel(unsigned input, uint32_t* level);
  uint32_t MeasureCalSourceRatio(unsigned input);
  int CalibrateInput(unsigned input, uint32_t range);
  int AdjustDcOffset(unsigned input);

  // ---- state ----
  uint16_t calTable[64] = {};
  uint8_t triggerOffsets[2] = {}, triggerGains[2] = {};
  int8_t addressOffsets[8] = {};  // entries 1-8
  bool calibrationDisabled = false;
  // While set, a capture-mode change marks no input for calibration (the calibration's own).
  bool calibrating = false;

 protected:
  CRk300FrontEnd& FrontEndMaster() { return MasterAs<CRk300FrontEnd>(); }
  const RK300_FRONTEND_FAMILY& frontEnd() const { return frontEnd_; }

 private:
  // PitDelay(settle) and one level reading.
  int Reading(unsigned input, uint32_t settle, uint32_t* level);
  // Input 1's level at the offset search's source level and its span between the steps, with its
  // table codes of the range: the targets of a matched input.
  bool MeasureInput1Targets(uint32_t range, const RK300_CAL_PARAMS& p, uint32_t* level, uint64_t* span);
  const RK300_FRONTEND_FAMILY& frontEnd_;
};

}  // namespace qv::kdrv::rk300
