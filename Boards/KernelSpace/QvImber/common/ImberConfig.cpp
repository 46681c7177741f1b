// The first older family's configuration: the acquisition, channel and trigger records turned into
// board settings and read back, the sample clock, depth and segments, the front-end relays, the
// trigger engines, and the defaults of a system.
#include <algorithm>
#include <cstdlib>

#include "QvDrvMessages.h"
#include "QvImberHw.h"
#include "QvRk300Utilities.h"

namespace qv::kdrv::rk300::imber {

namespace {

// Applying a record works through shared state: ConfigureCaptureMode stores the mode and rate, and
// SetDepth and SetSegmentCount then compute their counter values from what is stored, so mode and
// rate come first. Front-end changes travel through the needsCalibration flags:
// CheckCalibrationNeeded and the impedance setter raise them, and SetChannelRange acts on them and
// clears them after a successful calibration. The trigger setters read the engine's source and the
// stored sensitivity, so both have to be in place before slope and level. ApplyConfiguration and
// ApplyDefaultConfiguration wrap these steps for a whole chain of boards.
constexpr uint32_t kOptionOwnMasterRole = 0x80, kOption100MHzRefused = 0x800000;
constexpr uint32_t kAveragingBufferBytes = 0x100020;
constexpr int kExternal = kExternalInput;
constexpr uint8_t kCounterRate = 54, kCounterDepth = 186, kCounterDepthMultiple = 180;

// The external input shares the inputs array with the two channels and takes slot 0; inputs 1 and
// 2 use their own numbers.
unsigned InputIndex(int input) { return input == kExternal ? 0 : static_cast<unsigned>(input); }

}  // namespace

// ---- whole configurations ----

int CQvImberHw::ApplyConfiguration(QVACQUISITIONCONFIG& acquisitionRecord, QVCHANNELCONFIG* channels, uint32_t channelCount,
                                   QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) {
  // Has to come before the steps: it compares the request with the stored mode and ranges, which
  // applying the records overwrites, and marks the inputs that need calibrating.
  const int calibrate = CheckCalibrationNeeded(&acquisitionRecord, channels, channelCount);
  // The trigger source stays off until the settling capture below is over. The test on
  // source3Enabled keeps a source that was already off from being switched on at the end.
  if (calibrate && source3Enabled) DisableInterruptSource(kSourceTrigger);
  const int result = RunConfigurationSteps(acquisitionRecord, channels, channelCount, triggers, triggerCount, value);
  ForEachBoard([this](CQvImberHw& b) {
    // The board this runs on takes the master role; another board takes it too if its option word
    // carries bit 0x80.
    b.SetMasterRole(&b == this || (b.optionWord & kOptionOwnMasterRole));
    b.SetTriggerOutput(true);
  });
  if (calibrate) {
    // One short capture settles the boards after the calibration.
    QVACQUISITIONCONFIG capture = acquisitionRecord;
    // Works on a copy, so the caller's record keeps its own depth and count and can be applied
    // again in full below. SegmentSize is not reduced: with 8192 the capture runs with a
    // pretrigger of 8192 - 1024 = 7168.
    capture.Depth = 1024;
    capture.SegmentCount = 1;
    ForEachBoard([&](CQvImberHw& b) { b.ApplyAcquisitionConfig(capture, value); });
    CaptureAndWait();
    ForEachBoard([&](CQvImberHw& b) { b.ApplyAcquisitionConfig(acquisitionRecord, value); });
    if (source3Enabled) EnableInterruptSource(kSourceTrigger);
  }
  return result;
}

int CQvImberHw::CheckAcquisitionRecord(const QVACQUISITIONCONFIG& a) const {
  // SetSampleRate would refuse the clock and leave the board as it was while the commit answered 1
  // and the record read back the rate asked for.
  const int64_t clock = ConverterClock(a.Mode, a.SampleRate);
  // The limits mirror the 100 MHz band of SetSampleRate. An external clock passes because
  // SetSampleRate returns before it reaches the bands.
  const bool refused = !a.ExtClock && (optionWord & kOption100MHzRefused) && clock >= 100'000'000 && clock < 130'000'000;
  return refused ? QV_E_SAMPLE_RATE : QV_STATUS_SUCCESS;
}

int CQvImberHw::ApplyAcquisitionConfig(const QVACQUISITIONCONFIG& a, uint64_t value) {
  const uint32_t count = std::max<uint32_t>(a.SegmentCount, 1);
  // Bit 0 turns multiple record on and the extra-64 mode bit rides along, since
  // SetMultipleRecordMode needs it to size a segment. One segment, or a count of 0, gives flags of
  // 0.
  const uint32_t multipleFlags = count >= 2 ? ((a.Mode & kModeExtra64) | 1) : 0;
  // The flags and extClock must be stored before ConfigureCaptureMode, which reads them for the
  // engine's multiple-record bit, the trigger address offset and the clock source.
  SetMultipleRecordMode(multipleFlags);
  SetSegmentCount(count);
  acquisition.extClock = a.ExtClock;
  ConfigureCaptureMode(a.Mode, a.SampleRate, false);
  SetDepth(a.Depth);
  // The first pass sized the segments from the previous depth and mode. Now that the new ones are
  // stored, the segment code is worked out again.
  if (count >= 2) {
    SetMultipleRecordMode(multipleFlags);
    SetSegmentCount(count);
  }
  if (a.Mode & kModeAveraging) {
    // A buffer from an earlier averaging commit is reused; it is released by a commit without
    // averaging, by the defaults or by the destructor.
    if (!transfer.averagingBuffer) transfer.averagingBuffer = static_cast<uint8_t*>(AllocatePoolBlock(kAveragingBufferBytes, false));
    if (!transfer.averagingBuffer) return QV_E_KERNEL_MEMORY;
    acquisition.averaging = true;
  } else {
    FreePoolBlock(transfer.averagingBuffer);
    // Clearing the pointer keeps the destructor from freeing the block a second time and lets the
    // next averaging commit allocate a new one.
    transfer.averagingBuffer = nullptr;
    acquisition.averaging = false;
  }
  acquisition.segmentCount = CapturedSegmentCount();
  // The part of the segment before the trigger: a segment of 8192 with a depth of 6144 leaves
  // 2048.
  acquisition.pretrigger = a.SegmentSize - a.Depth;
  acquisition.armDelay = static_cast<uint32_t>(value & 0xFFFF);
  acquisition.triggerTimeout = a.TriggerTimeout;
  acquisition.segmentSize = a.SegmentSize;
  // Holdoff applies to a single record; with two or more segments it is stored as 0.
  acquisition.holdoff = count < 2 ? a.TriggerHoldoff : 0;
  return QV_STATUS_SUCCESS;
}

// ---- clock, input mode, depth and segments ----

int CQvImberHw::SetSampleRate(int64_t c) {
  // Returns 1 for an accepted clock and 0 for a refused one. The value -1 is a special setting
  // handled below; 0 and other negative values are turned away before a register is touched, which
  // also protects the divisions by c.
  if (c == 0 || c < -1) return 0;
  const bool master = IsMaster();
  CQvImberHw& m = Master();
  SetClockDrive(master);
  SetClockMode(master ? 0 : 1);
  ClearIndexedRegisterBit(reg::kControl, 3);
  // The delay is kept on the master whichever board is being set. It starts at 0, and the internal
  // bands from 10 MHz upwards leave it there.
  m.pulseDelay = 0;
  if (acquisition.extClock) {
    acquisition.extClockWord = 1000;
    // Uses the stored sample rate instead of c, so the caller must have stored it. At 1,000 Hz the
    // delay is 2 * (10000 / 1000) = 20, at 1 MHz the quotient is raised from 0 to 1 and gives 2,
    // and from 5 MHz it is 0.
    const int64_t rate = std::max<int64_t>(acquisition.sampleRate, 1);
    m.pulseDelay = rate < 5'000'000 ? static_cast<uint32_t>(2 * std::max<int64_t>(1, 10000 / rate)) : 0;
    SetClockMode(2);
    return 1;
  }
  acquisition.extClockWord = 0;
  const unsigned dual = (acquisition.mode & kModeDual) ? 1 : 0;
  auto bits = [this](bool bit2, bool bit3, bool bit4) {
    WriteIndexedRegisterBit(reg::kClock, 2, bit2);
    WriteIndexedRegisterBit(reg::kClock, 3, bit3);
    WriteIndexedRegisterBit(reg::kClock, 4, bit4);
  };
  if (c == -1) {
    SetClockMode(0);
    bits(true, true, true);
    ClearIndexedRegisterBit(reg::kControl, 3);
  } else if (c >= 130'000'000) {
    bits(false, true, true);
    ClearIndexedRegisterBit(reg::kControl, 3);
  } else if (c >= 100'000'000) {
    if (optionWord & kOption100MHzRefused) return 0;
    bits(false, false, false);
    SetIndexedRegisterBit(reg::kControl, 3);
  } else if (c >= 50'000'000) {
    bits(true, false, false);
    SetIndexedRegisterBit(reg::kControl, 3);
  } else if (c >= 20'000'000) {
    bits(false, false, false);
  } else if (c >= 10'000'000) {
    bits(true, false, false);
  } else if (c >= 200) {
    bits(false, false, true);
    // The counter divides 10 MHz and holds the divisor minus one; dual-channel mode halves the
    // clock first. For c = 1,000,000 that is 10,000,000 / 500,000 - 1 = 19 in dual mode and 9 in
    // single mode.
    WriteIntervalCounter(static_cast<uint32_t>(10'000'000 / (c >> dual) - 1), kCounterRate);
    // Slower clocks need a longer pulse: 20,000 Hz gives 400,000 / 20,000 = 20, while 80,000 Hz
    // and above use 1.
    m.pulseDelay = c < 80'000 ? static_cast<uint32_t>(400'000 / c) : 1;
  } else {
    bits(true, false, true);
    // Below 200 Hz the counter value is fixed and the pulse delay alone follows the clock: 100 Hz
    // gives 4000.
    WriteIntervalCounter(100, kCounterRate);
    m.pulseDelay = static_cast<uint32_t>(400'000 / c);
  }
  return 1;
}

void CQvImberHw::SetInputMode(bool single) {
  WriteIndexedRegisterBit(reg::kClock, 5, !single);
  WriteIndexedRegisterBit(reg::kFrontEnd, 2, !single);
  // The ring is counted in sample positions. With 16,777,216 bytes of memory it has 8,388,608
  // positions in single mode and half as many in dual mode, where each position holds a sample of
  // both inputs.
  ringSize = static_cast<uint32_t>(single ? memorySize / 2 : memorySize / 4);
  acquisitionMode = single ? kModeSingle : kModeDual;
  // Must follow the assignment of acquisitionMode, which selects the pair of trims to write.
  WriteClockTrim();
}

void CQvImberHw::SetDepth(int64_t depth) {
  // A depth of -1 loads a fixed count and leaves the stored depth alone.
  if (depth == -1) {
    WriteIntervalCounter(64, kCounterDepth);
    return;
  }
  const uint32_t mode = acquisition.mode;
  depth = AdjustSegmentSize(mode, acquisition.sampleRate, depth, nullptr);
  acquisition.depth = depth;
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  if (multiple) {
    const uint32_t maximum = std::max<uint32_t>(GetMaxSegmentCount(mode, depth), 1);
    // A deeper segment means fewer fit, so a code left from a shallower depth is pulled down. The
    // maximum is at least 1, which keeps maximum - 1 from wrapping.
    acquisition.segmentCode = std::min(acquisition.segmentCode, maximum - 1);
  }
  const bool single = (mode & kModeSingle) != 0;
  // The counter runs in blocks of 64 samples, or 128 in single mode, plus one block for the
  // extra-64 mode. A depth of 8192 gives 128 in dual mode, 64 in single mode, and 65 in single
  // mode with the extra block.
  int64_t count = (depth >> (6 + (single ? 1 : 0))) + ((mode & kModeExtra64) ? 1 : 0);
  // Single mode at exactly 20 MHz needs at least two blocks; elsewhere the minimum is one, so a
  // depth smaller than a block does not load 0.
  if (single && acquisition.sampleRate == 20'000'000) count = std::max<int64_t>(count, 2);
  count = std::max<int64_t>(count, 1);
  WriteCounterBytes(static_cast<uint32_t>(count), 4, multiple ? kCounterDepthMultiple : kCounterDepth);
}

uint32_t CQvImberHw::SetSegmentCount(uint32_t count) {
  if (!(acquisition.multipleRecordFlags & 1)) {
    acquisition.segmentCode = 0;
  } else {
    const uint32_t maximum = GetMaxSegmentCount(acquisition.mode, acquisition.depth);
    const uint32_t n = std::min(maximum, count);
    // The standard image takes the count minus one, the alternate image the count itself. On the
    // standard image, 10 segments asked for where 4 fit store 3 and return 4.
    acquisition.segmentCode = alternateImage ? n : (n ? n - 1 : 0);
  }
  return acquisition.segmentCode + 1;
}

void CQvImberHw::SetMultipleRecordMode(uint32_t flags) {
  // Without the option the flags are dropped, so the later steps that test bit 0 behave as for a
  // single record.
  if (!(optionWord & kOptionMultipleRecord)) {
    acquisition.multipleRecordFlags = 0;
    acquisition.segmentCode = 0;
    return;
  }
  acquisition.multipleRecordFlags = flags;
  const bool on = (flags & 1) != 0;
  if (on) {
    const int64_t a = acquisition.depth + ((flags & kModeExtra64) ? (64 << (acquisition.mode & kModeSingle)) : 0);
    // Starts from as many segments as the ring holds, which SetSegmentCount then lowers to the
    // count asked for. A ring of 1,048,576 with segments of 8192 gives 128 - 1 = 127; segments
    // shorter than 256 are counted as 256.
    const int64_t code = (a < 256 ? int64_t{ringSize} >> 8 : int64_t{ringSize} / std::max<int64_t>(a, 1)) - 1;
    acquisition.segmentCode = static_cast<uint32_t>(std::max<int64_t>(code, 0));
  } else {
    acquisition.segmentCode = 0;
  }
  // Before the first configuration the registers are left alone; ConfigureCaptureMode writes the
  // same two bits from the stored flags.
  if (IsConfigured()) {
    WriteIndexedRegisterBit(reg::kClock, 6, on);
    on ? SetRegisterBits(board::kEngine, 0x100) : ClearRegisterBits(board::kEngine, 0x100);
  }
}

// ---- channels ----

void CQvImberHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const QVCHANNELCONFIG& row = rows[i];
    CRk300Device* board = device->FindBoardByChannel(row.ChannelIndex);
    // A row whose channel belongs to no board is skipped without an error.
    if (!board) continue;
    auto& hw = static_cast<CQvImberHw&>(board->hardware());
    const int input = static_cast<int>(device->GetInputForChannel(row.ChannelIndex));
    const bool single = (hw.acquisitionMode & kModeSingle) != 0;
    auto apply = [&](int in) {
      // Impedance goes before range because a changed impedance marks the input, and
      // SetChannelRange then calibrates it with the new relay setting in place.
      hw.SetChannelImpedance(in, row.Impedance);
      hw.SetChannelCoupling(in, row.Coupling);
      hw.SetChannelRange(in, row.InputRange);
    };
    apply(input);
    // In single-channel mode both converters sample input 1: input 2 follows it.
    if (single && input != 2) apply(2);
    if (row.CalibrationControl) {
      // An offset of 0 starts the search for the zero level instead of writing a given correction.
      hw.AdjustDcOffset(static_cast<unsigned>(input), 0);
      if (single && input != 2) hw.AdjustDcOffset(2, 0);
    }
  }
}

void CQvImberHw::SetChannelImpedance(int input, uint32_t ohms) {
  RK300_INPUT& in = inputs[InputIndex(input)];
  if (input == kExternal) {
    // The external input has no relay write here: high impedance is recorded and other values are
    // ignored.
    if (ohms == kHighImpedance) in.impedance = ohms;
    return;
  }
  if (ohms != kHighImpedance && ohms != kLowImpedance) return;
  if (input == 1) {
    WriteIndexedRegisterBit(reg::kControl, 0, ohms == kHighImpedance);
  } else {
    WriteIndexedRegisterBit(reg::kTrigger, 4, ohms == kHighImpedance);
  }
  // A new termination invalidates the calibration; the next SetChannelRange redoes it, even if the
  // range stays the same.
  if (in.impedance != ohms) in.needsCalibration = true;
  in.impedance = ohms;
}

int CQvImberHw::SetChannelRange(int input, uint32_t millivolts) {
  RK300_INPUT& in = inputs[InputIndex(input)];
  if (input == kExternal) {
    if (millivolts == 2000 || millivolts == 10000) in.range = millivolts;
    return 1;
  }
  // If the relays refuse the range, the DACs and the stored range keep their old values and 0 is
  // returned.
  if (!WriteRangeRelays(input, millivolts)) return 0;
  const bool second = input == 2;
  const bool dual = (acquisitionMode & kModeDual) != 0;
  WriteCalDac(second ? 3 : 2, CalibrationCode(dual, input, true, millivolts));
  WriteGainDac(input, CalibrationCode(dual, input, false, millivolts));
  if (in.range != millivolts) in.needsCalibration = true;
  in.range = millivolts;
  if (!calibrationDisabled && in.needsCalibration) {
    if (CalibrateInput(static_cast<unsigned>(input), millivolts) == 1) {
      in.needsCalibration = false;
    } else {
      // The flag stays set after a failure, so the next range change tries again. The range itself
      // is in force and the result is still 1.
      LogEvent(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
    }
  }
  return 1;
}

int CQvImberHw::AdjustDcOffset(unsigned input, int32_t offset) {
  const bool single = (acquisitionMode & kModeSingle) != 0;
  // In single mode both converters sample input 1, so input 2 is adjusted with input 1's range.
  const uint32_t range = inputs[single && input == 2 ? 1 : input].range;
  const bool dual = !single;
  int32_t code = CalibrationCode(dual, input, true, range);
  const unsigned dac = input == 2 ? 3 : 2;
  if (offset) {
    WriteGainDac(input, CalibrationCode(dual, input, false, range));
    // The correction goes to the DAC and not into the calibration table, so the next
    // SetChannelRange writes the table's code again.
    WriteCalDac(dac, static_cast<uint32_t>(std::clamp(code + offset, 0, 4095)));
  } else {
    IMBER_CAPTURE_SETTINGS saved;
    SaveRestoreCaptureSettings(true, saved);
    unsigned exact = 0;
    // Ends after four readings of exactly 8192, the middle of the 14-bit scale, which need not be
    // consecutive, or after 256 passes.
    for (unsigned i = 0; i < 256 && exact < 4; ++i) {
      WriteCalDac(dac, static_cast<uint32_t>(std::clamp(code, 0, 4095)));
      PitDelay(20);
      uint32_t level = 0;
      if (MeasureInputLevel(input, &level) != 1) {
        // The capture settings were changed for the measurement, so they are put back on the
        // failing path too.
        SaveRestoreCaptureSettings(false, saved);
        return 0;
      }
      // The step shrinks with the error: a level of 8000 moves the code by 192 / 8 = 24, and 8190
      // by the minimum of 1. A higher code lowers the level, hence the subtraction when the
      // reading is too low.
      const int32_t step = std::max<int32_t>(std::abs((8192 - static_cast<int32_t>(level)) / 8), 1);
      if (level <= 8191) {
        code -= step;
      } else if (level >= 8193) {
        code += step;
      } else {
        ++exact;
      }
    }
    SaveRestoreCaptureSettings(false, saved);
  }
  PulseCaptureReset();
  return 1;
}

// ---- triggers ----

void CQvImberHw::SetTriggerSlope(unsigned engine, uint32_t condition) {
  // Turns the percentage into DAC steps around the middle: 50 gives 128, so the DAC gets 255 or 0,
  // and 10 gives 26, so it gets 153 or 102.
  const uint32_t h = (sensitivity * 256 + 50) / 100;
  const bool external = engines[engine - 1].source == kExternal;
  const unsigned slope = engine == 1 ? 2 : 3, hysteresis = engine == 1 ? 4 : 3;
  // The external input has the opposite polarity, so conditions 0 and 1 swap branches for it. The
  // engine's source must therefore be set first.
  if ((condition == 1) != external) {
    ClearIndexedRegisterBit(reg::kTrigger, slope);
    WriteTrimDac(hysteresis, 127 + h);
  } else if ((condition == 0) != external) {
    SetIndexedRegisterBit(reg::kTrigger, slope);
    WriteTrimDac(hysteresis, 128 - h);
  }
  engines[engine - 1].condition = condition;
}

void CQvImberHw::SetTriggerLevel(unsigned engine, int32_t level) {
  // In 64 bits: a level far beyond the range saturates the DAC as the range's ends do.
  int32_t g = static_cast<int32_t>(std::clamp<int64_t>((int64_t{level} + 100) * 4096 / 200, 0, 4095));
  if (engines[engine - 1].source == kExternal) g = 4095 - g;
  // Scales the 12-bit value to 0..200 and centres it on 128. Level 0 gives 2048, then 128, then
  // 100, and writes 128 with or without a gain correction; without one, level 100 writes 228 and
  // level -100 writes 28.
  int32_t h = (g >> 4) * 200 / 255;
  h = triggerGainCorrection ? triggerGainCorrection * (h - 100) / 50 + 128 : h + 28;
  WriteTrimDac(engine == 1 ? 6 : 5, static_cast<uint32_t>(std::clamp(h, 0, 255)));
  engines[engine - 1].level = level;
}

// Zero selects 50, which is also the ceiling: more would push the hysteresis values of
// SetTriggerSlope outside 0..255. The new value reaches the DAC at the next SetTriggerSlope.
void CQvImberHw::SetTriggerSensitivity(uint32_t percent) { sensitivity = percent == 0 ? 50 : std::min<uint32_t>(percent, 50); }

// ---- defaults ----

void CQvImberHw::SetDefaultAcquisition() {
  // Multiple record and the external clock are switched off first because ConfigureCaptureMode
  // reads both.
  SetMultipleRecordMode(0);
  acquisition.segmentCount = 1;
  acquisition.segmentCode = 0;
  acquisition.extClock = 0;
  ConfigureCaptureMode(kModeDual, boardType == 7 ? 50'000'000 : 25'000'000, false);
  SetDepth(8192);
  acquisition.segmentSize = 8192;
  FreePoolBlock(transfer.averagingBuffer);
  transfer.averagingBuffer = nullptr;
  acquisition.averaging = false;
  acquisition.triggerTimeout = -1;
  acquisition.holdoff = 0;
  acquisition.armDelay = 0;
  acquisition.pretrigger = 0;
}

void CQvImberHw::SetDefaultFrontEnd() {
  for (int input : {1, 2}) {
    SetChannelImpedance(input, kLowImpedance);
    SetChannelCoupling(input, 1);
    SetChannelRange(input, 2000);
  }
}

void CQvImberHw::SetDefaultTriggers() {
  const bool master = IsMaster();
  // An unset chain position counts as 1. Trigger ids run on along the chain, two to a board:
  // position 3 gets 5 and 6.
  const uint32_t position = device->chainPosition ? device->chainPosition : 1;
  sensitivity = 50;
  inputs[0].impedance = kHighImpedance;
  SetChannelCoupling(kExternal, 1);
  SetChannelRange(kExternal, 2000);
  // On the master, engine 1 listens to input 1; on the other boards both engines get source 0. The
  // source precedes slope and level, which depend on it.
  SetTriggerSource(1, master ? 1 : 0);
  SetTriggerSlope(1, 1);
  SetTriggerLevel(1, 0);
  engines[0].triggerId = 2 * position - 1;
  SetTriggerSource(2, 0);
  SetTriggerSlope(2, 1);
  SetTriggerLevel(2, 0);
  engines[1].triggerId = 2 * position;
  SetMasterRole(master);
  SetTriggerOutput(true);
}

void CQvImberHw::ApplyDefaultConfiguration() {
  // Without a record the check measures the boards against the defaults about to be applied:
  // dual-channel mode and 2000 mV.
  const int calibrate = CheckCalibrationNeeded(nullptr, nullptr, 0);
  if (calibrate && source3Enabled) DisableInterruptSource(kSourceTrigger);
  ForEachBoard([](CQvImberHw& b) {
    b.SetDefaultAcquisition();
    b.SetDefaultFrontEnd();
    b.SetDefaultAcquisition();
    b.SetDefaultFrontEnd();
    b.SetDefaultTriggers();
  });
  if (calibrate) {
    if (source3Enabled) EnableInterruptSource(kSourceTrigger);
    CaptureAndWait();
  }
  if (device->system) device->system->state = kSystemIdle;
}

int CQvImberHw::CheckCalibrationNeeded(const QVACQUISITIONCONFIG* a, const QVCHANNELCONFIG* channels, uint32_t channelCount) {
  if (calibrationDisabled) return 0;
  int marked = 0;
  if (a) {
    // A switch between single and dual affects the calibration of both inputs on each board, so
    // the ranges need no look. Besides marking, this stores the new mode bits, after which
    // ConfigureCaptureMode sees no mode change of its own.
    if ((a->Mode ^ acquisition.mode) & (kModeSingle | kModeDual)) {
      ForEachBoard([&](CQvImberHw& b) {
        b.inputs[1].needsCalibration = b.inputs[2].needsCalibration = true;
        b.acquisition.mode = (b.acquisition.mode & ~(kModeSingle | kModeDual)) | (a->Mode & (kModeSingle | kModeDual));
      });
      return 1;
    }
    for (uint32_t i = 0; i < channelCount; ++i) {
      CRk300Device* board = device->FindBoardByChannel(channels[i].ChannelIndex);
      if (!board) continue;
      auto& hw = static_cast<CQvImberHw&>(board->hardware());
      const unsigned input = device->GetInputForChannel(channels[i].ChannelIndex);
      if (hw.inputs[input].range == channels[i].InputRange) continue;
      hw.inputs[input].needsCalibration = true;
      // Input 2 follows input 1 in single mode, so it needs calibrating along with it.
      if (hw.acquisitionMode & kModeSingle) hw.inputs[2].needsCalibration = true;
      marked = 1;
    }
    return marked;
  }
  ForEachBoard([&](CQvImberHw& b) {
    for (unsigned input : {1u, 2u}) {
      if (!(b.acquisitionMode & kModeDual) || b.inputs[input].range != 2000) {
        b.inputs[input].needsCalibration = true;
        marked = 1;
      }
    }
  });
  return marked;
}

}  // namespace qv::kdrv::rk300::imber
