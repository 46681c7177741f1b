// The first older family's self-calibration against the board's own calibration source: the
// offset and gain codes of an input by successive approximation on short captures, the trigger
// comparators' offsets and gain, and the capture settings kept across the calibration captures.
#include <algorithm>
#include <cstdlib>

#include "QvImberHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::imber {

namespace {

// Of the 1024 samples read, only 256 to 767 are averaged, which leaves out both ends of the
// record.
constexpr uint32_t kLevelSamples = 1024, kLevelFrom = 256, kLevelTo = 768;
constexpr uint32_t kSettle = 20;  // 2 ms in PitDelay units
// Both bits, 23 and 5, must be set in the option word for the slower rate; one alone does not
// select it.
constexpr uint32_t kOptionSlowCalibration = 0x800020;
// A calibration whose closest level or span misses its target by more than this has not found the
// board's codes (a DAC that works the other way, a gain out of reach): it fails, the codes stay.
constexpr uint32_t kOffsetTolerance = 16;
// A target of 14746 allows a miss of 230, a target of 6553 one of 102.
constexpr uint32_t kSpanToleranceShift = 6;  // 1/64 of the span target

uint32_t ReferenceLevel(uint32_t range) {
  switch (range) {
    case 100: return 95;
    case 200: return 190;
    case 400: return 380;
    case 1000: return 950;
    case 2000: return 1900;
    case 4000:
    case 10000:
    case 20000: return 3800;
    default: return 1900;
  }
}

// The offset targets of the two passes by range.
uint32_t OffsetTarget(unsigned pass, uint32_t range) {
  // The two targets of a range lie equally far above and below 8192, and the distance shrinks as
  // the range grows: 1921 at 200 mV, 192 at 2000 mV, 38 at 10000 mV.
  static constexpr uint32_t kRanges[] = {200, 400, 1000, 2000, 4000, 10000};
  static constexpr uint32_t kTargets[2][6] = {{10113, 9152, 8576, 8384, 8288, 8230}, {6271, 7232, 7808, 8000, 8096, 8154}};
  for (unsigned i = 0; i < 6; ++i) {
    if (kRanges[i] == range) return kTargets[pass][i];
  }
  // Ranges outside the table, such as 100 and 20000, take the targets of 2000 mV.
  return pass == 0 ? 8384 : 8000;
}

// Successive approximation from the top bit down: keep(value) says whether the trial bit stays;
// score(value) how far the value's result is from the goal, the closest value wins. Returns the
// closest value; failed set when a measurement failed.
template <typename Keep>
uint32_t Approximate(unsigned bits, Keep keep, bool* failed) {
  uint32_t value = 0;
  // The middle code is the answer if the very first measurement fails.
  uint32_t best = 1u << (bits - 1);
  uint32_t bestScore = UINT32_MAX;
  for (uint32_t bit = 1u << (bits - 1); bit; bit >>= 1) {
    value |= bit;
    uint32_t score = 0;
    bool stays = false;
    if (!keep(value, &stays, &score)) {
      *failed = true;
      return best;
    }
    // The closest code tried is remembered apart from value, because a bit that was refused may
    // have come nearer to the goal than the code the search ends on. On a tie the earlier code
    // stays.
    if (score < bestScore) {
      bestScore = score;
      best = value;
    }
    if (!stays) value &= ~bit;
  }
  return best;
}

}  // namespace

// Returns 1 with the level set, kHardwareTimeout when the board stays busy, or 0 when the samples
// cannot be read; in the last two cases level is untouched, so callers must test for 1.
int CQvImberHw::MeasureInputLevel(unsigned input, uint32_t* level) {
  ArmSingleBoard();
  // The delay grows with the depth and is at least one unit: a depth of 2048 gives 2148 / 100 = 21
  // units, 2.1 ms.
  PitDelay(std::max<uint32_t>(static_cast<uint32_t>((acquisition.depth + 100) / 100), 1));
  PulseCaptureReset();
  if (!WaitUntil(CTimerObject::kFourSeconds, [this] { return !IsAcquisitionBusy(); })) return kHardwareTimeout;
  uint16_t samples[kLevelSamples + 2];
  if (ReadSegmentData(0, input, samples, kLevelSamples) != 1) return 0;
  int64_t sum = 0;
  // The samples are signed; adding 8192 moves the mean to the scale of the offset targets, so a
  // mean of 192 becomes 8384.
  for (uint32_t i = kLevelFrom; i < kLevelTo; ++i) sum += static_cast<int16_t>(samples[i]);
  *level = static_cast<uint32_t>(sum / static_cast<int64_t>(kLevelTo - kLevelFrom) + 8192);
  return 1;
}

// Clock selection and the pulse on relay bit 3 go through the master, while the capture itself is
// started on this board only, which lets a slave calibrate without a start of the whole chain.
void CQvImberHw::ArmSingleBoard() {
  CQvImberHw& master = Master();
  if (!IsConfigured()) ConfigureCaptureMode(acquisition.mode, acquisition.sampleRate, false);
  SetCaptureHold(true);
  master.SelectInternalClock();
  master.ClearRegisterBits(board::kEngine, 0x200);
  master.ClearIndexedRegisterBit(reg::kRelays, 3);
  master.PulseIndexedBit(reg::kRelays, 3, master.pulseDelay);
  SetRegisterBits(board::kEngine, 0x200);
  flags |= kArmed;
  SetTriggerOutput(false);
  SetMasterRole(false);
  // The start sequence on this board alone, its own chain start.
  doneLatch = 0;
  armedPending = 1;
  waitingForTrigger = 1;
  WriteRegister(board::kInterruptStatus, 0xFFFF);
  WriteRegister(board::kSegmentCode, acquisition.segmentCode);
  // The two pulses overlap: control bit 7 rises while relay bit 4 is high and falls after it.
  // Clearing control bit 7 first ensures a rising edge even if it was left set.
  ClearIndexedRegisterBit(reg::kControl, 7);
  SetIndexedRegisterBit(reg::kRelays, 4);
  PitDelay(pulseDelay);
  SetIndexedRegisterBit(reg::kControl, 7);
  PitDelay(pulseDelay);
  ClearIndexedRegisterBit(reg::kRelays, 4);
  ClearIndexedRegisterBit(reg::kControl, 7);
  // A trigger cached from an earlier capture does not hold for the one just started.
  flags &= ~kTriggerCached;
  ClearWrapLatch();
}

void CQvImberHw::CaptureAndWait() {
  StartCaptureSequence();
  ForceTrigger();
  PitDelay(std::max<uint32_t>(static_cast<uint32_t>((acquisition.depth + 100) / 100), 1));
  for (unsigned i = 0; i < 1000 && IsAcquisitionBusy(); ++i) {
  }
}

// Saving also changes the board: multiple record off, hold word 0, a short depth and the low two
// trigger bits cleared. A restore must therefore get the record filled by the matching save.
void CQvImberHw::SaveRestoreCaptureSettings(bool save, IMBER_CAPTURE_SETTINGS& record) {
  CQvImberHw& master = Master();
  // Only the masked bits return to their saved state; the others keep what was written since. With
  // a shadow of 0xFC, mask 0x63 and saved 0x21 the result is 0x9C | 0x21 = 0xBD.
  auto merge = [&](unsigned index, uint8_t mask, uint8_t saved) {
    WriteIndexedRegister(index, static_cast<uint8_t>((IndexedShadow(index) & ~mask) | (saved & mask)));
  };
  if (save) {
    record.pulseDelay = master.pulseDelay;
    record.multipleRecordFlags = acquisition.multipleRecordFlags;
    SetMultipleRecordMode(0);
    record.clock = IndexedShadow(reg::kClock) & 0x1C;
    record.trigger = IndexedShadow(reg::kTrigger) & 0x63;
    record.control = IndexedShadow(reg::kControl) & 0x08;
    record.clockDrive = IndexedShadow(reg::kClockDrive) & 0x0E;
    record.depth = acquisition.depth;
    record.holdWord = master.holdWord;
    master.holdWord = 0;
    record.alternateImage = alternateImage;
    SetCaptureHold(true);
    // With the single-channel bit clear this is 512 << 2 = 2048 samples.
    SetDepth(512 << (2 + (acquisitionMode & kModeSingle)));
    WriteIndexedRegister(reg::kTrigger, static_cast<uint8_t>(IndexedShadow(reg::kTrigger) & ~3));
  } else {
    master.pulseDelay = record.pulseDelay;
    merge(reg::kClock, 0x1C, record.clock);
    merge(reg::kTrigger, 0x63, record.trigger);
    merge(reg::kControl, 0x08, record.control);
    merge(reg::kClockDrive, 0x0E, record.clockDrive);
    SetDepth(record.depth);
    master.holdWord = record.holdWord;
    alternateImage = record.alternateImage;
    if (record.multipleRecordFlags & 1) SetMultipleRecordMode(record.multipleRecordFlags);
    SetCaptureHold((record.holdWord & 1) != 0);
  }
  // Both directions end by programming the master's current sample rate, so the caller must set
  // master.acquisition.sampleRate before the call, for the save as well as for the restore.
  master.ConfigureCaptureMode(master.acquisition.mode, master.acquisition.sampleRate, false);
}

// Returns 1 with the new codes in the DACs and the table, or 0 with the table unchanged. In
// single-channel mode input 2 is matched to the levels and span input 1 reached, so input 1 has to
// be calibrated first.
int CQvImberHw::CalibrateInput(unsigned input, uint32_t range) {
  RK300_INPUT& in = inputs[input];
  const unsigned offsetDac = input == 2 ? 3 : 2;
  const bool single = (acquisitionMode & kModeSingle) != 0;
  const uint32_t previousCoupling = in.coupling;
  if (in.coupling != 1) SetChannelCoupling(static_cast<int>(input), 1);
  const uint32_t reference = ReferenceLevel(range);
  SetIndexedRegisterBit(reg::kFrontEnd, 7);
  SetIndexedRegisterBit(reg::kFrontEnd, 5);
  WriteCalDac(7, reference);
  CQvImberHw& master = Master();
  const int64_t previousRate = master.acquisition.sampleRate;
  master.acquisition.sampleRate = (optionWord & kOptionSlowCalibration) == kOptionSlowCalibration ? 25'000'000 : 50'000'000;
  IMBER_CAPTURE_SETTINGS saved;
  SaveRestoreCaptureSettings(true, saved);
  WriteGainDac(input, 1024);
  PitDelay(10);

  const bool tenVolt = range == 10000;
  const bool followFirst = single && input == 2;
  const uint32_t spanTarget = followFirst ? bestSpan : tenVolt ? 6553 : 14746;
  bool failed = false;
  uint32_t offsetCode = 2048, gainCode = 1024, levels[2] = {};
  uint32_t span = 0, offsetMiss = 0, spanMiss = 0;
  auto measure = [&](uint32_t* level) { return MeasureInputLevel(input, level) == 1; };
  // Offset and gain affect each other, so each pass searches the offset with the gain of the pass
  // before, 1024 at first. A pass takes 2 x 12 captures for the offset and 11 x 2 for the gain,
  // 138 captures in three passes.
  for (unsigned pass = 0; pass < 3 && !failed; ++pass) {
    // Only the last pass's results count.
    offsetMiss = 0;
    uint32_t results[2] = {};
    for (unsigned half = 0; half < 2 && !failed; ++half) {
      // The source is set 20 codes either side of 2048, each with its own target, and the mean of
      // the two offset codes is used: 2100 and 2104 give 2102.
      WriteCalDac(6, half == 0 ? 2068 : 2028);
      WriteCalDac(7, 3800);
      const uint32_t target = followFirst ? offsetLevels[half] : OffsetTarget(half, range);
      uint32_t bestLevel = 0, bestScore = UINT32_MAX;
      results[half] = Approximate(
          12,
          [&](uint32_t value, bool* stays, uint32_t* score) {
            // A bit stays while the level is at or above the target, so the search relies on a
            // higher offset code lowering the level.
            WriteCalDac(offsetDac, value);
            PitDelay(kSettle);
            uint32_t level = 0;
            if (!measure(&level)) return false;
            *stays = level >= target;
            *score = static_cast<uint32_t>(std::abs(static_cast<int32_t>(level) - static_cast<int32_t>(target)));
            // Approximate returns only the code; the level that belongs to it is kept here for
            // input 2 to follow.
            if (*score < bestScore) {
              bestScore = *score;
              bestLevel = level;
            }
            return true;
          },
          &failed);
      levels[half] = bestLevel;
      offsetMiss = std::max(offsetMiss, bestScore);
    }
    if (failed) break;
    offsetCode = (results[0] + results[1]) / 2;
    WriteCalDac(7, reference);
    WriteCalDac(offsetDac, offsetCode);
    PitDelay(kSettle);
    // Both pairs are centred on 2048; the 10 V pair is wider, 3412 codes against 3070.
    const uint32_t low = tenVolt ? 342 : 513, high = tenVolt ? 3754 : 3583;
    uint32_t bestSpanFound = 0, bestScore = UINT32_MAX;
    gainCode = Approximate(
        11,
        [&](uint32_t value, bool* stays, uint32_t* score) {
          // A gain bit stays while the span does not exceed its target, so the span must grow with
          // the code. The offset code of this pass is already in place.
          WriteGainDac(input, value);
          uint32_t a = 0, b = 0;
          WriteCalDac(6, low);
          if (!measure(&a)) return false;
          WriteCalDac(6, high);
          if (!measure(&b)) return false;
          const uint32_t s = static_cast<uint32_t>(std::abs(static_cast<int32_t>(a) - static_cast<int32_t>(b)));
          *stays = s <= spanTarget;
          *score = static_cast<uint32_t>(std::abs(static_cast<int32_t>(s) - static_cast<int32_t>(spanTarget)));
          if (*score < bestScore) {
            bestScore = *score;
            bestSpanFound = s;
          }
          return true;
        },
        &failed);
    WriteGainDac(input, gainCode);
    span = bestSpanFound;
    spanMiss = bestScore;
  }
  if (!failed && (offsetMiss > kOffsetTolerance || spanMiss > (spanTarget >> kSpanToleranceShift))) failed = true;
  // Only a successful run may replace the reference for input 2.
  if (!failed && input == 1) {
    bestSpan = span;
    offsetLevels[0] = levels[0];
    offsetLevels[1] = levels[1];
  }
  if (!failed) {
    // The trigger calibration overwrites sources and slopes, so the engines are copied first and
    // set again through their setters.
    const RK300_ENGINE engineSettings[2] = {engines[0], engines[1]};
    CalibrateTriggerOffset(input);
    if (range == 2000) CalibrateTriggerGain();
    for (unsigned e = 1; e <= 2; ++e) {
      SetTriggerSource(e, engineSettings[e - 1].source);
      SetTriggerSlope(e, engineSettings[e - 1].condition);
      SetTriggerLevel(e, engineSettings[e - 1].level);
    }
  }
  // The rate goes back before the restore, which programs it into the board.
  master.acquisition.sampleRate = previousRate;
  SaveRestoreCaptureSettings(false, saved);
  PulseCaptureReset();
  ClearIndexedRegisterBit(reg::kFrontEnd, 7);
  ClearIndexedRegisterBit(reg::kFrontEnd, 5);
  if (previousCoupling != 1) SetChannelCoupling(static_cast<int>(input), previousCoupling);
  if (failed) {
    // The previous codes stay.
    const bool dual = (acquisitionMode & 2) != 0;
    // The DACs still hold trial codes here, so the stored ones are written again.
    WriteCalDac(offsetDac, CalibrationCode(dual, input, true, range));
    WriteGainDac(input, CalibrationCode(dual, input, false, range));
    return 0;
  }
  const bool dual = (acquisitionMode & 2) != 0;
  CalibrationCode(dual, input, true, range) = static_cast<uint16_t>(offsetCode);
  CalibrationCode(dual, input, false, range) = static_cast<uint16_t>(gainCode);
  return 1;
}

// No capture is needed: status bit 1 tells for each trial code whether the bit stays. Input 1 uses
// DAC 4, input 2 DAC 5.
void CQvImberHw::CalibrateTriggerOffset(unsigned input) {
  WriteCalDac(7, 3800);
  WriteCalDac(6, 2048);
  SetTriggerSource(1, static_cast<int32_t>(input));
  SetTriggerSource(2, 0);
  // 128 is the trim code that counts as no gain correction.
  WriteTrimDac(6, 128);
  SetTriggerSlope(1, 1);
  SetTriggerSlope(2, 1);
  const unsigned dac = input == 2 ? 5 : 4;
  uint32_t value = 0;
  for (uint32_t bit = 1u << 11; bit; bit >>= 1) {
    value |= bit;
    WriteCalDac(dac, value);
    PitDelay(kSettle);
    if (!ReadIndexedRegisterBit(reg::kStatus, 1)) value &= ~bit;
  }
  // If the last bit was refused, the DAC still holds the trial code, so the result is written once
  // more.
  WriteCalDac(dac, value);
}

// Relies on the trigger sources CalibrateTriggerOffset has just set, and so must run after it.
void CQvImberHw::CalibrateTriggerGain() {
  WriteCalDac(7, 1900);
  WriteCalDac(6, 1195);
  PitDelay(kSettle);
  SetTriggerSlope(1, 1);
  SetTriggerSlope(2, 1);
  uint32_t value = 0;
  for (uint32_t bit = 1u << 7; bit; bit >>= 1) {
    value |= bit;
    WriteTrimDac(6, value);
    PitDelay(kSettle);
    if (!ReadIndexedRegisterBit(reg::kStatus, 1)) value &= ~bit;
  }
  // The correction is signed around the middle code, -128 to 127: a code of 140 gives 12.
  triggerGainCorrection = static_cast<int32_t>(value) - 128;
}

}  // namespace qv::kdrv::rk300::imber
