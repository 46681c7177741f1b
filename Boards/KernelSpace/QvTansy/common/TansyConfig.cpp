// The Tansy family's configuration: the whole configuration with its capture-mode change, the
// channel records, depth (the cascaded counter of some board types), segments
// and multiple record, the inputs' attenuators and impedances with the calibration a range change
// asks for, and the defaults of a system.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvRk300Utilities.h"
#include "QvTansyHw.h"

namespace qv::kdrv::rk300::tansy {

using namespace indexed_reg;

namespace {

constexpr uint32_t kOptionMultipleRecord = 0x1;
constexpr uint8_t kCounterDepth = 0xBA, kCounterDepthMultiple = 0xB4, kCounterNoEnd = 0xB8;

unsigned InputIndex(int input) { return input == kExternalInput ? 0 : static_cast<unsigned>(input); }

}  // namespace

// ---- the whole configuration ----

int CQvTansyHw::ApplyConfiguration(QVACQUISITIONCONFIG& a, QVCHANNELCONFIG* channels, uint32_t channelCount,
                                   QVTRIGGERCONFIG* triggers, uint32_t triggerCount, uint64_t value) {
  // A new channel mode: the inputs calibrate (unless NoCalOnModeChange) at the channel step,
  // already in the new mode's half of the table. A clock the board refuses keeps the converters
  // in their mode, and the channel step with them.
  if (((a.Mode ^ acquisition.mode) & 3) && !RefusesClock(ConverterClock(a.Mode, a.SampleRate), a.ExtClock != 0)) {
    ForEachBoardAs<CQvTansyHw>([&a](CQvTansyHw& b) {
      b.inputs[1].needsCalibration = b.inputs[2].needsCalibration = b.recalibrateOnModeChange;
      b.acquisition.mode = a.Mode;
    });
  }
  return RunConfigurationSteps(a, channels, channelCount, triggers, triggerCount, value);
}

// ---- acquisition ----

int64_t CQvTansyHw::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  const int64_t m = ModeMemory(mode), g = granule;
  depth = std::max<int64_t>((depth + g - 1) / g * g, g);
  if (!alternateImage) depth = std::min(depth, m - g * ((mode & kModeSingle) ? 2 : 1) * 2);
  if (pretrigger && depth + *pretrigger > m) *pretrigger = m - depth;
  return depth;
}

uint32_t CQvTansyHw::GetMaxSegmentCount(uint32_t mode, int64_t depth) {
  const int64_t m = ModeMemory(mode), stride = depth + SegmentPad(mode);
  if (stride < 128 && (mode & kModeDual)) return static_cast<uint32_t>(m >> 7);
  if (stride < 256 && (mode & kModeSingle)) return static_cast<uint32_t>(m >> 8);
  return static_cast<uint32_t>(m / std::max<int64_t>(stride, 1));
}

void CQvTansyHw::SetDepth(int64_t depth) {
  if (depth == -1) {
    WriteIntervalCounter(0x40, kCounterDepth);
    return;
  }
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  depth = AdjustSegmentSize(acquisition.mode, acquisition.sampleRate, depth, nullptr);
  acquisition.depth = depth;
  if (multiple) {
    const uint32_t most = GetMaxSegmentCount(acquisition.mode, depth);
    acquisition.segmentCode = std::min(acquisition.segmentCode, alternateImage ? most : std::max<uint32_t>(most, 1) - 1);
  }
  uint32_t n = static_cast<uint32_t>(std::min<int64_t>(depth >> (6 + single), UINT32_MAX));
  if (single && acquisition.sampleRate == 20'000'000 && n < 2) n = 2;
  n = std::max<uint32_t>(n, 1);
  // The alternate image counts without an end where the counter cannot hold the depth.
  if (!HasCascadedCounter() && n > 0xFFFF && alternateImage) {
    WriteIndexedRegister(kCounterControl, kCounterNoEnd);
    return;
  }
  SetPostTriggerCounter(n, multiple ? kCounterDepthMultiple : kCounterDepth);
}

void CQvTansyHw::SetMultipleRecordMode(bool on) {
  auto apply = [on](CQvTansyHw& b) {
    if (!(b.optionWord & kOptionMultipleRecord)) {
      b.acquisition.multipleRecordFlags = 0;
      b.acquisition.segmentCode = 0;
      return;
    }
    b.acquisition.multipleRecordFlags = on ? 1 : 0;
    b.acquisition.segmentCode =
        on ? std::max<uint32_t>(b.GetMaxSegmentCount(b.acquisition.mode, b.acquisition.depth), 1) - 1 : 0;
    if (b.IsConfigured()) {
      b.WriteIndexedRegisterBit(kClock, 6, on);
      on ? b.SetRegisterBits(board::kEngine, 0x100) : b.ClearRegisterBits(board::kEngine, 0x100);
    }
  };
  ForChainFromMaster<CQvTansyHw>(apply);
}

uint32_t CQvTansyHw::SetSegmentCount(uint32_t count) {
  auto apply = [count](CQvTansyHw& b) {
    if (!(b.acquisition.multipleRecordFlags & 1)) {
      b.acquisition.segmentCode = 0;
      return;
    }
    const uint32_t most = b.GetMaxSegmentCount(b.acquisition.mode, b.acquisition.depth);
    if (b.alternateImage) {
      b.acquisition.segmentCode = most >= count ? count : most;
    } else {
      b.acquisition.segmentCode = most < count ? std::max<uint32_t>(most, 1) - 1 : count - 1;
    }
  };
  ForChainFromMaster<CQvTansyHw>(apply);
  return acquisition.segmentCode + 1;
}

// ---- channels ----

void CQvTansyHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ForEachChannelRecord<CQvTansyHw>(rows, count, [](CQvTansyHw& hw, int input, const QVCHANNELCONFIG& row) {
    // In single-channel mode input 2's converter samples input 1: it follows it, also when a whole
    // configuration switches to that mode (its channel step runs before the converters switch).
    const int last = input == 1 && (hw.acquisition.mode & kModeSingle) ? 2 : input;
    for (int target = input; target <= last; ++target) {
      hw.SetChannelImpedance(target, row.Impedance);
      hw.SetChannelCoupling(target, row.Coupling & 3);
      hw.SetChannelRange(target, row.InputRange);
      if (row.CalibrationControl) hw.AdjustDcOffset(static_cast<unsigned>(target));
    }
  });
}

void CQvTansyHw::SetChannelImpedance(int input, uint32_t ohms) {
  if (input == kExternalInput) {
    if (ohms == kHighImpedance) inputs[0].impedance = ohms;
    return;
  }
  if ((ohms != kHighImpedance && ohms != kLowImpedance) || (input != 1 && input != 2)) return;
  if (input == 1) {
    WriteIndexedRegisterBit(kControl, 0, ohms == kHighImpedance);
  } else {
    WriteIndexedRegisterBit(kTrigger, 4, ohms == kHighImpedance);
  }
  inputs[input].impedance = ohms;
}

int CQvTansyHw::SetChannelRange(int input, uint32_t millivolts) {
  RK300_INPUT& in = inputs[InputIndex(input)];
  if (input == kExternalInput) {
    if (millivolts != 2000 && millivolts != 10000) return 0;
    in.range = millivolts;
    return 1;
  }
  if (input != 1 && input != 2) return 0;
  const auto i = static_cast<unsigned>(input);
  WriteIndexedRegisterBit(kFrontEnd, i - 1, millivolts > 4000);
  WriteCalDac(i + 1, CalCodeOf(i, true, millivolts));
  WriteCalDac(i + 3, CalCodeOf(i, false, millivolts));
  if (in.range != millivolts) in.needsCalibration = true;
  in.range = millivolts;
  if (in.needsCalibration && !calibrationDisabled) {
    if (CalibrateTansyInput(i, millivolts) == 1) {
      in.needsCalibration = false;
    } else {
      LogEvent(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
    }
  }
  return 1;
}

int CQvTansyHw::CalibrateTansyInput(unsigned input, uint32_t millivolts) {
  // The attenuators of the converters that sample the input: both in single-channel mode.
  if (input == 1 || single) WriteIndexedRegisterBit(kFrontEnd, 0, millivolts > 4000);
  if (input == 2 || single) WriteIndexedRegisterBit(kFrontEnd, 1, millivolts > 4000);
  return CalibrateInput(input, millivolts);
}

// ---- defaults ----

void CQvTansyHw::SetDefaultFrontEnd() {
  for (int input : {1, 2}) {
    SetChannelImpedance(input, kLowImpedance);
    SetChannelCoupling(input, 1);
    SetChannelRange(input, 2000);
  }
}

void CQvTansyHw::SetDefaultTriggers() {
  SetIndexedRegisterBit(kTrigger, 6);
  WriteIndexedRegisterBit(kTrigger, 5, IsMaster());
  SetDefaultTriggerEngines();
}

}  // namespace qv::kdrv::rk300::tansy
