// The Hessel family's configuration: the acquisition and channel records, depth, segments and
// multiple record, the front end's relays, impedances and filters with the calibration a range
// change asks for, and the defaults of a system.
#include <algorithm>

#include "QvDrvMessages.h"
#include "QvHesselHw.h"
#include "QvRk300Utilities.h"
#include "QvStatus.h"

namespace qv::kdrv::rk300::hessel {

using namespace indexed_reg;

namespace {

// This bit of optionWord gates multiple record. SetMultipleRecordMode tests it on each board of a
// chain separately, so boards of one chain may end up in different modes.
constexpr uint32_t kOptionMultipleRecord = 0x1;
constexpr uint8_t kCounterDepth = 0xBA, kCounterDepthMultiple = 0xB4;

// The external input shares slot 0 of inputs, which leaves inputs 1 and 2 to index their own
// slots. Other values are not range-checked here.
unsigned InputIndex(int input) { return input == kExternalInput ? 0 : static_cast<unsigned>(input); }

}  // namespace

// ---- acquisition ----

uint32_t CQvHesselHw::ExternalClockWord(uint32_t asked) const {
  // The model narrows low and high first, and one expression then does the rounding. When both
  // limits are equal, each request yields that one word. For "QVHexar" and "QVHexarC" requests
  // round down to a step: 3000 gives 2000, 5000 gives 4000, 9000 gives 8000.
  uint32_t low = 2000, high = 8000;
  if (IsTalen()) low = high = 1000;
  if (boardType != kModelTalen && boardType != kModelHexar && boardType != kModelHexarC) low = high = 8000;
  return asked >= high ? high : asked <= low ? low : asked < 4000 ? 2000 : 4000;
}

// Works in 16-bit samples per channel, so dual mode halves the room. With memorySize 0x4000000,
// dual mode leaves 0x1000000 samples. Depth rounds up to a multiple of 64 with a minimum of 64, so
// 1000 becomes 1024.
int64_t CQvHesselHw::AdjustSegmentSize(uint32_t mode, int64_t /*rate*/, int64_t depth, int64_t* pretrigger) {
  int64_t m = static_cast<int64_t>(memorySize / 2);
  if (mode & kModeDual) m /= 2;
  depth = std::max<int64_t>((depth + 63) / 64 * 64, 64);
  depth = std::min(depth, m);
  if (!alternateImage) depth = std::min(depth, m - ((mode & kModeSingle) ? 256 : 128));
  // Depth has priority: the pretrigger shrinks until both fit. Callers without a pretrigger, such
  // as SetDepth, pass null.
  if (pretrigger && depth + *pretrigger > m) *pretrigger = m - depth;
  return depth;
}

// Segments shorter than 128 samples are counted as 128, which also avoids dividing by zero. Eight
// samples stay reserved, so an exact fit loses one segment: 0x1000000 samples at depth 1024 give
// 16383, not 16384.
uint32_t CQvHesselHw::GetMaxSegmentCount(uint32_t mode, int64_t depth) {
  int64_t m = static_cast<int64_t>(memorySize / 2);
  if (mode & kModeDual) m /= 2;
  return static_cast<uint32_t>(std::max<int64_t>((m - 8) / std::max<int64_t>(depth, 128), 0));
}

void CQvHesselHw::SetDepth(int64_t depth) {
  if (depth == -1) {
    // A depth of -1 only loads a count of 64; the stored depth and segment code stay as they were.
    WriteIntervalCounter(64, kCounterDepth);
    return;
  }
  depth = AdjustSegmentSize(acquisition.mode, acquisition.sampleRate, depth, nullptr);
  acquisition.depth = depth;
  const bool multiple = (acquisition.multipleRecordFlags & 1) != 0;
  if (multiple) {
    // A greater depth lowers the number of segments that fit, so the stored code is limited again
    // here. The code holds the count itself with alternateImage and the count less one otherwise;
    // the floor of 1 keeps that subtraction from wrapping.
    const uint32_t most = GetMaxSegmentCount(acquisition.mode, depth);
    acquisition.segmentCode = std::min(acquisition.segmentCode, alternateImage ? most : std::max<uint32_t>(most, 1) - 1);
  }
  // The counter runs in granules of 64 samples: a depth of 1024 loads 16.
  SetPostTriggerCounter(static_cast<uint32_t>(std::max<int64_t>(depth / 64, 1)), multiple ? kCounterDepthMultiple : kCounterDepth);
}

void CQvHesselHw::SetMultipleRecordMode(bool on) {
  auto apply = [on](CQvHesselHw& b) {
    if (!(b.optionWord & kOptionMultipleRecord)) {
      b.acquisition.multipleRecordFlags = 0;
      b.acquisition.segmentCode = 0;
      return;
    }
    b.acquisition.multipleRecordFlags = on ? 1 : 0;
    if (!on) b.acquisition.segmentCode = 0;
    // Before the board is configured only the stored flags change; the clock and engine registers
    // are left alone.
    if (b.IsConfigured()) {
      b.WriteIndexedRegisterBit(kClock, 6, on);
      on ? b.SetRegisterBits(board::kEngine, 0x100) : b.ClearRegisterBits(board::kEngine, 0x100);
    }
  };
  ForChainFromMaster<CQvHesselHw>(apply);
}

uint32_t CQvHesselHw::SetSegmentCount(uint32_t count) {
  auto apply = [count](CQvHesselHw& b) {
    if (!(b.acquisition.multipleRecordFlags & 1)) {
      b.acquisition.segmentCode = 0;
      return;
    }
    // Each board limits the count by its own mode and depth, so both must be set before the
    // segment count.
    const uint32_t n = std::min(count, b.GetMaxSegmentCount(b.acquisition.mode, b.acquisition.depth));
    b.acquisition.segmentCode = b.alternateImage ? n : (n ? n - 1 : 0);
  };
  ForChainFromMaster<CQvHesselHw>(apply);
  return acquisition.segmentCode + 1;
}

// ---- channels ----

void CQvHesselHw::ApplyChannelConfig(QVCHANNELCONFIG* rows, uint32_t count) {
  ForEachChannelRecord<CQvHesselHw>(rows, count, [](CQvHesselHw& hw, int input, const QVCHANNELCONFIG& row) {
    // The range follows impedance, filter and coupling because SetChannelRange may start a
    // calibration, which then sees the final input path. The DC offset adjustment comes after it,
    // on the range just set. Coupling carries two settings: 5 means filter 4 and coupling 1.
    hw.SetChannelImpedance(input, row.Impedance);
    hw.SetInputFilter(input, row.Coupling & 4);
    hw.SetChannelCoupling(input, row.Coupling & 3);
    hw.SetChannelRange(input, row.InputRange);
    if (row.CalibrationControl) hw.AdjustDcOffset(static_cast<unsigned>(input));
  });
}

void CQvHesselHw::SetChannelImpedance(int input, uint32_t ohms) {
  RK300_INPUT& in = inputs[InputIndex(input)];
  // The external input has no relay written here, and a value other than kHighImpedance is
  // silently ignored.
  if (input == kExternalInput) {
    if (ohms == kHighImpedance) in.impedance = ohms;
    return;
  }
  if (ohms != kHighImpedance && ohms != kLowImpedance) return;
  if (input == 1) {
    WriteIndexedRegisterBit(kControl, 0, ohms == kHighImpedance);
  } else {
    WriteIndexedRegisterBit(kTrigger, 4, ohms == kHighImpedance);
  }
  // The relay settles for about 100 ms.
  if (in.impedance != ohms) PitDelay(1000);
  // Stored after the comparison above, so that repeating the same impedance rewrites the bit but
  // skips the wait.
  in.impedance = ohms;
}

int CQvHesselHw::SetInputFilter(int input, uint32_t filter) {
  // Refused values return 0 before a relay or the stored filter changes.
  if ((filter != 0 && filter != 4) || (input != 1 && input != 2)) return 0;
  if (input == 1) {
    WriteIndexedRegisterBit(kRelays, 5, filter == 4);
  } else {
    WriteIndexedRegisterBit(kClock, 0, filter == 4);
  }
  inputs[input].filter = filter;
  return 1;
}

int CQvHesselHw::SetChannelRange(int input, uint32_t millivolts) {
  RK300_INPUT& in = inputs[InputIndex(input)];
  if (input == kExternalInput) {
    if (millivolts != 2000 && millivolts != 10000) return 0;
    in.range = millivolts;
    return 1;
  }
  // A range the relays refuse leaves the calibration codes, the stored range and the calibration
  // mark untouched.
  if (!WriteRangeRelays(input, millivolts)) return 0;
  const bool second = input == 2;
  WriteCalDac(second ? 3 : 2, CalCode(second ? kCalRowOffset2 : kCalRowOffset1, millivolts));
  WriteCalDac(second ? 5 : 4, CalCode(second ? kCalRowGain2 : kCalRowGain1, millivolts));
  // The mark outlives this call: if calibration is disabled or fails, a later call retries it even
  // with an unchanged range. A failure is logged, and the range still counts as set.
  if (in.range != millivolts) in.needsCalibration = true;
  in.range = millivolts;
  if (in.needsCalibration && !calibrationDisabled) {
    if (CalibrateInput(static_cast<unsigned>(input), millivolts) == 1) {
      in.needsCalibration = false;
    } else {
      LogEvent(QVDRV_MSG_AUTO_CALIBRATION_ERROR);
    }
  }
  return 1;
}

// ---- defaults ----

void CQvHesselHw::SetDefaultFrontEnd() {
  // The same order as in ApplyChannelConfig: the range comes last because it can calibrate.
  for (int input : {1, 2}) {
    SetChannelImpedance(input, kLowImpedance);
    SetInputFilter(input, 0);
    SetChannelCoupling(input, 1);
    SetChannelRange(input, 2000);
  }
}

void CQvHesselHw::SetDefaultTriggers() {
  SetIndexedRegisterBit(kTrigger, 6);
  SetIndexedRegisterBit(kTrigger, 5);
  SetDefaultTriggerEngines();
}

}  // namespace qv::kdrv::rk300::hessel
