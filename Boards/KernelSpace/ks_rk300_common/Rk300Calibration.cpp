// The calibrated indexed front end's self-calibration: single-board captures on the calibration
// clock, level readings, the calibration source's attenuation, and the offset and gain codes of an
// input found by successive approximation.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "QvRk300FrontEnd.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300 {

using namespace indexed_reg;

namespace {
constexpr uint16_t kRatioHigh = 3583, kRatioLow = 513;
// Ratios are in thousandths and are divided by kRatioUnity when applied, so 5000 leaves the target
// span as it is and the fallback of 4970 scales it by 0.994.
constexpr uint32_t kRatioFallback = 4970, kRatioUnity = 5000;
constexpr unsigned kAttenuatorBit = 2, kCalRelayA = 7, kCalRelayB = 5;
constexpr unsigned kSourceDac = 6, kReferenceDac = 7;
constexpr unsigned kDcOffsetRounds = 256, kDcOffsetHits = 4;
}  // namespace

void CRk300FrontEnd::SaveRestoreCaptureSettings(bool save, RK300_CAPTURE_SETTINGS& record) {
  CRk300FrontEnd& master = FrontEndMaster();
  // Replaces just the masked bits and keeps the rest as they are now, so changes made to other
  // bits during the calibration survive: 0xE3 with mask 0x1C and saved 0x08 becomes 0xEB.
  auto merge = [&](unsigned index, uint8_t mask, uint8_t saved) {
    WriteIndexedRegister(index, static_cast<uint8_t>((IndexedShadow(index) & ~mask) | (saved & mask)));
  };
  if (save) {
    record.pulseDelay = master.pulseDelay;
    record.multipleRecord = (acquisition.multipleRecordFlags & 1) != 0;
    record.depth = acquisition.depth;
    record.clock = IndexedShadow(kClock) & 0x1C;
    // Covers the two low bits cleared below as well as bits 5 and 6, which ArmSingleBoard clears
    // for each capture.
    record.trigger = IndexedShadow(kTrigger) & 0x63;
    record.control = IndexedShadow(kControl) & 0x08;
    record.clockDrive = IndexedShadow(kClockDrive) & 0x0E;
    record.holdWord = master.holdWord;
    record.daughterMode = alternateImage;
    if (record.multipleRecord) SetMultipleRecordMode(false);
    master.holdWord = 0;
    master.SetCaptureHold(true);
    SetDepth(CalibrationCaptureDepth());
    WriteIndexedRegister(kTrigger, static_cast<uint8_t>(IndexedShadow(kTrigger) & 0xFC));
  } else {
    master.pulseDelay = record.pulseDelay;
    merge(kClock, 0x1C, record.clock);
    merge(kTrigger, 0x63, record.trigger);
    merge(kControl, 0x08, record.control);
    merge(kClockDrive, 0x0E, record.clockDrive);
    SetDepth(record.depth);
    if (record.multipleRecord) SetMultipleRecordMode(true);
    master.holdWord = record.holdWord;
    master.SetCaptureHold((record.holdWord & 1) != 0);
  }
  // Programs the rate that the master holds at this moment. CalibrateInput therefore sets the
  // calibration rate before saving and puts the board's rate back before restoring.
  master.ConfigureCaptureMode(master.acquisition.mode, master.acquisition.sampleRate, true);
}

// Arms this board alone, with the clock, relay pulse and control line of the master, which may be
// the board itself. Returns 0 when the master cannot be configured, else 1.
int CRk300FrontEnd::ArmSingleBoard() {
  CRk300FrontEnd& master = FrontEndMaster();
  if (!IsConfigured() && !master.ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, true)) return 0;
  master.SetCaptureHold(true);
  master.SelectInternalClock();
  const uint32_t delay = master.pulseDelay;
  master.ClearRegisterBits(board::kEngine, 0x200);
  master.ClearIndexedRegisterBit(kRelays, 3);
  master.PulseIndexedBit(kRelays, 3, delay);
  PitDelay(delay);
  SetRegisterBits(board::kEngine, 0x200);
  flags |= kArmed;
  ClearIndexedRegisterBit(kTrigger, 6);
  ClearIndexedRegisterBit(kTrigger, 5);
  if (!alternateImage) ResetDmbAddress();
  // The software state is reset before the old latches are acknowledged and the capture starts, so
  // IsTriggerTimeoutPending reports a pending capture from the first look on.
  doneLatch = 0;
  armedPending = 1;
  waitingForTrigger = 1;
  WriteRegister(board::kInterruptStatus, 0xFFFF);
  master.SetIndexedRegisterBit(kControl, 7);
  master.ClearIndexedRegisterBit(kControl, 7);
  // With no delay configured the same clear is written again, which spends a little time on the
  // register access without changing the line.
  delay ? PitDelay(delay) : master.ClearIndexedRegisterBit(kControl, 7);
  WriteRegister(board::kSegmentCode, acquisition.segmentCode);
  if (!alternateImage) PulseRegisterBits(board::kConfig, board::kConfigCapturePulse);
  SetIndexedRegisterBit(kRelays, 4);
  PitDelay(delay);
  master.SetIndexedRegisterBit(kControl, 7);
  PitDelay(delay);
  ClearIndexedRegisterBit(kRelays, 4);
  // Both caches describe the previous capture; dropping them makes the next query ask the board
  // again.
  flags &= ~kTriggerCached;
  ClearWrapLatch();
  return 1;
}

// Takes one capture and averages a window of it into a level around midScale. Anything but 1 is a
// failure, and the level is then left unwritten.
int CRk300FrontEnd::MeasureInputLevel(unsigned input, uint32_t* level) {
  const RK300_CAL_PARAMS& p = CalParams();
  if (ArmSingleBoard() != 1) return 0;
  // The pause grows with the depth and is at least one unit: a depth of 8192 waits 82.
  PitDelay(std::max<uint32_t>(static_cast<uint32_t>((acquisition.depth + 100) / 100), 1));
  PulseCaptureReset();
  if (!WaitUntil(CTimerObject::kFourSeconds, [this] { return !IsAcquisitionBusy(); })) return kHardwareTimeout;
  auto* samples = static_cast<uint16_t*>(AllocatePoolBlock((p.levelSamples + 2) * sizeof(uint16_t), false));
  if (!samples) return 0;
  const int read = ReadSegmentData(0, input, samples, p.levelSamples);
  int64_t sum = 0;
  const bool signExtend = (optionWord & p.signExtendOptions) != 0;
  for (uint32_t i = p.levelFrom; i < p.levelTo; ++i) {
    uint16_t word = samples[i];
    // Extends a 14-bit two's complement sample to 16 bits: 0x3FFF becomes -1 and 0x2000 becomes
    // -8192.
    if (signExtend && (word & 0x2000)) word |= 0xC000;
    sum += static_cast<int16_t>(word);
  }
  FreePoolBlock(samples);
  if (read != 1) return read;
  // The window is half open and must not be empty, as the sum is divided by it. The scale is
  // multiplied in first so that little is lost to integer division; a constant -8 with scale equal
  // to divisor reads midScale - 8.
  const int64_t window = p.levelTo - p.levelFrom;
  *level = static_cast<uint32_t>(sum * p.levelScale / p.levelScaleDivisor / window + p.midScale);
  return 1;
}

int CRk300FrontEnd::Reading(unsigned input, uint32_t settle, uint32_t* level) {
  PitDelay(settle);
  return MeasureInputLevel(input, level);
}

// Compares the swing between two source codes without and with the attenuator. Using differences
// cancels any offset: swings of 8000 and 1600 give 5000, a ratio of five.
uint32_t CRk300FrontEnd::MeasureCalSourceRatio(unsigned input) {
  if (input != 1 && input != 2) return kRatioUnity;
  const uint32_t settle = frontEnd_.bitSettle;
  uint32_t levels[4] = {};
  bool ok = true;
  for (unsigned attenuated = 0; attenuated < 2 && ok; ++attenuated) {
    WriteIndexedRegisterBit(kFrontEnd, kAttenuatorBit, attenuated != 0);
    if (!attenuated) PitDelay(settle);
    for (unsigned k = 0; k < 2 && ok; ++k) {
      WriteCalDac(kSourceDac, k ? kRatioLow : kRatioHigh);
      ok = Reading(input, settle, &levels[2 * attenuated + k]) == 1;
    }
  }
  // Done before the failure check, so the attenuator is switched off on each path.
  ClearIndexedRegisterBit(kFrontEnd, kAttenuatorBit);
  PitDelay(settle);
  if (!ok) return kRatioFallback;
  const int64_t direct = std::llabs(int64_t{levels[0]} - levels[1]), attenuatedSwing = std::llabs(int64_t{levels[2]} - levels[3]);
  if (attenuatedSwing == 0) return kRatioFallback;
  const int64_t ratio = direct * 1000 / attenuatedSwing;
  // A ratio of two or less is not believed and is replaced by the fallback, as is a swing of zero
  // above, which could not be divided by.
  return ratio > 2000 ? static_cast<uint32_t>(ratio) : kRatioFallback;
}

// Measures input 1 with its stored codes so that another input can be matched to it: first the
// level with the source at mid-range, then the span between the source's low and high codes.
bool CRk300FrontEnd::MeasureInput1Targets(uint32_t range, const RK300_CAL_PARAMS& p, uint32_t* level, uint64_t* span) {
  const uint32_t settle = frontEnd_.bitSettle;
  WriteCalDac(kReferenceDac, frontEnd_.offsetReference);
  WriteCalDac(kSourceDac, (p.sourceHigh + p.sourceLow) / 2);
  WriteCalDac(2, CalCodeOf(1, true, range));
  if (Reading(1, settle, level) != 1) return false;
  WriteCalDac(kReferenceDac, frontEnd_.referenceLevels[GetRangeIndex(range)]);
  WriteCalDac(2, CalCodeOf(1, true, range));
  WriteCalDac(4, CalCodeOf(1, false, range));
  uint32_t low = 0, high = 0;
  WriteCalDac(kSourceDac, p.sourceLow);
  if (Reading(1, settle, &low) != 1) return false;
  WriteCalDac(kSourceDac, p.sourceHigh);
  if (Reading(1, settle, &high) != 1) return false;
  *span = static_cast<uint64_t>(std::llabs(int64_t{high} - low));
  return true;
}

// Finds offset and gain codes by binary search on real captures, with the input on coupling 1 and
// the calibration relays closed. The first two passes search both codes, as each shifts the other;
// the last three refine the gain alone. The user's settings come back on success and failure
// alike, and the table changes on success only.
int CRk300FrontEnd::CalibrateInput(unsigned input, uint32_t range) {
  const RK300_CAL_PARAMS& p = CalParamsFor(range);
  const RK300_FRONTEND_FAMILY& f = frontEnd_;
  // Input 1 uses gain DAC 4 and offset DAC 2, input 2 uses 5 and 3.
  const unsigned gainDac = input == 2 ? 5 : 4, offsetDac = gainDac - 2;
  const uint32_t h = p.sourceHigh, l = p.sourceLow, settle = f.bitSettle;
  RK300_INPUT& in = inputs[input];
  const uint32_t coupling = in.coupling, impedance1 = inputs[1].impedance, impedance2 = inputs[2].impedance;
  if (in.coupling != 1) SetChannelCoupling(static_cast<int>(input), 1);
  auto bothInputs = [this](uint32_t ohms) {
    for (int i : {1, 2}) {
      if (inputs[i].impedance != ohms) SetChannelImpedance(i, ohms);
    }
  };
  bothInputs(kHighImpedance);
  // Any other range calibrates as 2000 mV, into that column.
  const uint16_t reference = f.referenceLevels[GetRangeIndex(range)];
  SetIndexedRegisterBit(kFrontEnd, kCalRelayA);
  SetIndexedRegisterBit(kFrontEnd, kCalRelayB);
  WriteCalDac(kReferenceDac, reference);

  CRk300FrontEnd& master = FrontEndMaster();
  const int64_t boardRate = master.acquisition.sampleRate;
  calibrating = master.calibrating = true;
  master.acquisition.sampleRate = master.CalibrationRate();
  RK300_CAPTURE_SETTINGS saved;
  SaveRestoreCaptureSettings(true, saved);
  uint32_t offsetTarget = p.midScale;
  uint64_t target = p.targetSpan;
  bool failed = MatchesInput1(input) && !MeasureInput1Targets(range, p, &offsetTarget, &target);
  WriteCalDac(gainDac, 2048);
  PitDelay(f.startSettle);

  uint32_t bestGain = 0, offsetCode = 2048;
  uint64_t bestError = UINT64_MAX;
  for (unsigned pass = 0; pass < 5 && !failed; ++pass) {
    if (pass < 2) {
      WriteCalDac(kReferenceDac, f.offsetReference);
      WriteCalDac(kSourceDac, (h + l) / 2);
      bothInputs(kLowImpedance);
      uint32_t code = 0;
      // Twelve trials from the top bit down. A higher offset code lowers the reading, so a bit
      // that brings the level under the target is taken out again: if 2048 reads too low, the next
      // trial is 1024.
      for (uint32_t bit = 2048; bit && !failed; bit >>= 1) {
        code |= bit;
        WriteCalDac(offsetDac, code);
        uint32_t level = 0;
        failed = Reading(input, settle, &level) != 1;
        if (!failed && level < offsetTarget) code &= ~bit;
      }
      if (failed) break;
      bothInputs(kHighImpedance);
      WriteCalDac(kReferenceDac, reference);
      WriteCalDac(offsetDac, code);
      offsetCode = code;
      // A new offset makes the earlier gain errors incomparable. Later passes do not reset this,
      // so the best gain is kept across passes 1 to 4.
      bestError = UINT64_MAX;
    }
    if (GetRangeIndex(range) < f.attenuatedRanges) {
      if (pass == 0) WriteCalDac(gainDac, 0);
      // Attenuated ranges aim at the span the attenuated source really gives, measured anew in
      // each pass: 6000 with a ratio of 4970 becomes 5964. This replaces a span taken from input
      // 1.
      target = uint64_t{p.targetSpan} * MeasureCalSourceRatio(input) / kRatioUnity;
    }
    uint32_t code = 0;
    for (unsigned i = 0; i < 12 && !failed; ++i) {
      const uint32_t bit = 2048u >> i;
      code |= bit;
      WriteCalDac(gainDac, code);
      if (f.gainBitSettle[i]) PitDelay(f.gainBitSettle[i]);
      uint32_t low = 0, high = 0;
      WriteCalDac(kSourceDac, l);
      failed = Reading(input, settle, &low) != 1;
      if (failed) break;
      WriteCalDac(kSourceDac, h);
      failed = Reading(input, settle, &high) != 1;
      if (failed) break;
      const uint64_t swing = static_cast<uint64_t>(std::llabs(int64_t{high} - low));
      const uint64_t error = swing > target ? swing - target : target - swing;
      // The closest code tried is kept, since the search may end on a code worse than one it
      // passed. Ties keep the earlier code.
      if (error < bestError) {
        bestError = error;
        bestGain = code;
      }
      // A higher gain code widens the swing, so a bit that overshoots is dropped.
      if (swing > target) code &= ~bit;
    }
    if (!failed) WriteCalDac(gainDac, bestGain);
  }

  // Must precede the restore, which reprograms the capture mode with this rate.
  master.acquisition.sampleRate = boardRate;
  SaveRestoreCaptureSettings(false, saved);
  calibrating = master.calibrating = false;
  PulseCaptureReset();
  ClearIndexedRegisterBit(kFrontEnd, kCalRelayA);
  ClearIndexedRegisterBit(kFrontEnd, kCalRelayB);
  if (coupling == 2) SetChannelCoupling(static_cast<int>(input), 2);
  if (impedance1 == kLowImpedance) SetChannelImpedance(1, kLowImpedance);
  if (impedance2 == kLowImpedance) SetChannelImpedance(2, kLowImpedance);
  if (failed) {
    // The range stays applied with the codes it had.
    WriteCalDac(offsetDac, CalCodeOf(input, true, range));
    WriteCalDac(gainDac, CalCodeOf(input, false, range));
    return 0;
  }
  CalCodeOf(input, true, range) = static_cast<uint16_t>(offsetCode);
  CalCodeOf(input, false, range) = static_cast<uint16_t>(bestGain);
  return 1;
}

// Steps the offset DAC of the current range until the level equals midScale four times in total,
// not necessarily in a row, or 256 rounds have passed; both endings return 1. The code found goes
// to the DAC and not to the calibration table.
int CRk300FrontEnd::AdjustDcOffset(unsigned input) {
  const RK300_CAL_PARAMS& p = CalParams();
  const unsigned dac = input == 2 ? 3 : 2;
  int32_t code = CalCodeOf(input, true, inputs[input].range);
  RK300_CAPTURE_SETTINGS saved;
  SaveRestoreCaptureSettings(true, saved);
  unsigned hits = 0;
  for (unsigned round = 0; round < kDcOffsetRounds && hits < kDcOffsetHits; ++round) {
    uint32_t level = 0;
    if (Reading(input, frontEnd_.bitSettle, &level) != 1) {
      SaveRestoreCaptureSettings(false, saved);
      return 0;
    }
    if (level == p.midScale) {
      ++hits;
      continue;
    }
    // The step shrinks with the distance but is never 0, so small errors still move the code: with
    // a divisor of 4, a difference of 20 steps by 5 and one of 3 steps by 1.
    const int32_t step = std::max<int32_t>(static_cast<int32_t>(std::llabs(int64_t{p.midScale} - level) / frontEnd_.dcOffsetStepDivisor), 1);
    code = std::clamp(level < p.midScale ? code - step : code + step, 0, 4095);
    WriteCalDac(dac, static_cast<uint32_t>(code));
  }
  SaveRestoreCaptureSettings(false, saved);
  PulseCaptureReset();
  return 1;
}

}  // namespace qv::kdrv::rk300
