// The front-end calibration of a new-generation board: the reference source measured by the
// calibration ADC, the calibration captures' averages, the offset, gain and DC-offset midpoint
// searches on the family's DACs, the codes cached per range index and reused after warm-up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "QvBoardDevice.h"
#include "QvBoardRegisters.h"
#include "QvDrvMessages.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kCmdCalAdc = 0x800B20, kCalAdcArgument = 0x40011;
constexpr int32_t kAdcCenter = 0x8000;
constexpr int32_t kSourceSpan = 375'000;  // DAC 15's half span, 10 uV
// In the same 10 uV units. One DAC step is 375,000 / 2048, about 183, so the loop stops once it is
// within a step; a tighter limit might never be met.
constexpr int32_t kSourceTolerance = 183;
constexpr int32_t kSettleTolerance = 50;
constexpr int kSourceTries = 32;
// The top code doubles as the mark for "not measured" in the cached front-end codes and reference
// rows, so a result of 4095 cannot be told from a missing one.
constexpr uint32_t kDacMidscale = 2048, kDacTop = 4095;
constexpr uint32_t kCaptureSamples = 5120;
// At 100 us a poll this allows a capture at least one second before it is given up.
constexpr int kCapturePolls = 10'000;
// 48 hours.
constexpr uint32_t kUptimeCapMinutes = 2880;
// The calibration capture: one segment of 5,120 samples, 4,608 after the trigger.
constexpr int64_t kCalDepth = 4608, kCalSegmentSize = 5120;
constexpr uint32_t kModeImageBits = QV_MODE_FLASH_IMAGE_1 | QV_MODE_FLASH_IMAGE_2;
constexpr uint32_t kTraceSequence = 0x10;  // TraceCalib: each step's line

// A 12-bit successive approximation: for bit 2048 down to 1 the trial code result | bit is kept
// while compare(trial) is below 0, kept and final at 0. compare returns false on a failure.
template <class Compare>
QV_STATUS Approximate(Compare compare, uint32_t* result) {
  // The difference must rise with the code. With the balance at 3000 the search keeps 2048, drops
  // 3072, keeps 2560, 2816 and 2944, drops 3008, keeps 2976 and 2992, and stops at 3000. If it
  // never balances, it ends at 0 or 4095, which the offset and gain searches treat as failures.
  uint32_t code = 0;
  for (uint32_t bit = kDacMidscale; bit != 0; bit >>= 1) {
    const uint32_t trial = code | bit;
    int64_t difference = 0;
    const QV_STATUS status = compare(trial, &difference);
    // A failed trial ends the search with its status and leaves *result unwritten.
    if (status != QV_STATUS_SUCCESS) return status;
    if (difference <= 0) code = trial;
    if (difference == 0) break;
  }
  *result = code;
  return QV_STATUS_SUCCESS;
}

}  // namespace

// Half scales are in 10 uV units and two neighbouring indices share one: 4 and 5 both give 10,000,
// which is 100 mV. An index above 15 gives 0, which callers must treat as no range before dividing
// by it.
int32_t CBoardDevice::GetRangeHalfScale(uint32_t index) {
  static constexpr int32_t kHalfScale[] = {50'000, 5'000, 10'000, 20'000, 50'000, 100'000, 200'000, 500'000};
  return index / 2 < std::size(kHalfScale) ? kHalfScale[index / 2] : 0;
}

// ---- the reference source ----

int32_t CBoardDevice::ReadCalAdc() {
  const auto code = static_cast<int32_t>(ReadNios(kCalAdcArgument, kCmdCalAdc) & 0xFFFF);
  return (code - kAdcCenter) * 300'000 / kAdcCenter * 4;
}

QV_STATUS CBoardDevice::SetCalSourceVoltage(int32_t volts, int16_t* result) {
  const CAL_DAC_MAP& dacs = *family().calDacs;
  int32_t code = std::clamp<int64_t>(int64_t{volts} * 2048 / kSourceSpan, -2048, 2047) + 2048;
  QV_STATUS status = WriteCalDac(dacs.reference, code);
  if (status != QV_STATUS_SUCCESS) return status;
  *result = static_cast<int16_t>(code);
  // With open-loop references the calculated code is taken as it is, without a measurement.
  if (openLoopReferences_) return QV_STATUS_SUCCESS;
  int32_t difference = volts - ReadCalAdc();
  for (int tries = 0; std::abs(difference) > kSourceTolerance; ++tries) {
    if (tries == kSourceTries) return QV_E_CAL_DAC_VOLTAGE;
    // Half a span is added away from zero to round the step to the nearest code. A difference of
    // 184, just past the tolerance, gives (376,832 + 187,500) / 375,000 = 1, so each correction
    // asks for at least one code.
    const int64_t step = (int64_t{difference} * 2048 + (difference > 0 ? kSourceSpan / 2 : -kSourceSpan / 2)) / kSourceSpan;
    code = static_cast<int32_t>(std::clamp<int64_t>(code + step, 0, kDacTop));
    status = WriteCalDac(dacs.reference, code);
    if (status != QV_STATUS_SUCCESS) return status;
    difference = volts - ReadCalAdc();
  }
  // The neighbour on the side of the remaining difference may come closer; the DAC stays there.
  const int32_t neighbour = std::clamp<int32_t>(code + (difference > 0 ? 1 : -1), 0, kDacTop);
  status = WriteCalDac(dacs.reference, neighbour);
  if (status != QV_STATUS_SUCCESS) return status;
  // The neighbour must be strictly closer; on a tie the code found by the loop is kept.
  if (std::abs(volts - ReadCalAdc()) < std::abs(difference)) code = neighbour;
  *result = static_cast<int16_t>(code);
  return QV_STATUS_SUCCESS;
}

// Unlike SetCalSourceVoltage this does not steer the DAC: it writes the given code, waits until
// two successive readings lie within 0.5 mV of each other, and returns the later one as the true
// level.
QV_STATUS CBoardDevice::SetReferenceDac(uint32_t code, int32_t* value) {
  const QV_STATUS status = WriteCalDac(family().calDacs->reference, code);
  if (status != QV_STATUS_SUCCESS) return status;
  int32_t previous = ReadCalAdc(), reading = ReadCalAdc();
  for (int tries = 0; std::abs(reading - previous) > kSettleTolerance; ++tries) {
    if (tries == kSourceTries) return QV_E_CAL_DAC_VOLTAGE;
    previous = reading;
    reading = ReadCalAdc();
  }
  *value = reading;
  return QV_STATUS_SUCCESS;
}

// Finds the reference codes for three symmetric pairs: entries 0 and 1 at +-0.9 h for the gain, 2
// and 3 at +-h/50 for the offset, 4 and 5 at +-h/2 for the DC-offset midpoint. Index 4 (h =
// 10,000) gives +-9000, +-200 and +-5000.
QV_STATUS CBoardDevice::MeasureReferenceRow(uint32_t index) {
  const int32_t h = GetRangeHalfScale(index);
  if (h == 0) return QV_E_MISC;
  const bool tenVolts = h == GetRangeHalfScale(15);
  // In practice the limit acts only on the largest range, where 450,000 becomes 200,000; the next
  // one down needs just 180,000.
  const int32_t full = std::min(h * 9 / 10, tenVolts ? 200'000 : 220'000);
  const int32_t targets[6] = {full, -full, h / 50, -h / 50, h / 2, -h / 2};
  int16_t* row = calibration_.references[index];
  for (unsigned k = 0; k < 6; ++k) {
    // The half-scale pair is not measured on this range. Mid-scale fills the entries so that the
    // row does not look unmeasured to CalibrateFrontEnd, and SetChannelDcOffset forces the offset
    // to 0 here, so the span found from them is not used.
    if (tenVolts && k >= 4) {
      row[k] = static_cast<int16_t>(kDacMidscale);
      continue;
    }
    const QV_STATUS status = SetCalSourceVoltage(targets[k], &row[k]);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return QV_STATUS_SUCCESS;
}

// ---- the cached codes ----

void CBoardDevice::OnCalDacWritten(uint32_t n, uint32_t code) {
  const CAL_DAC_MAP* dacs = family().calDacs;
  // DAC number 0 means that a slot has no DAC, so it must not match the empty slots below.
  if (!dacs || n == 0) return;
  // The code the DAC drives; of two, the second converter's while interleaved, else the other.
  std::optional<std::pair<uint32_t, uint32_t>> kept;
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    for (uint32_t k = 0; k < 4; ++k) {
      if (dacs->Dac(channel, k) != n) continue;
      const bool second = k == CAL_DAC_MAP::SecondCode(dacs->mainOffsetCode) || k == CAL_DAC_MAP::SecondCode(dacs->mainGainCode);
      // The first match is taken, and a later one replaces it only if being a second converter's
      // slot agrees with the interleaving state.
      if (!kept || second == IsPingPongActive()) kept = {channel, k};
    }
  }
  if (kept) {
    const auto [channel, k] = *kept;
    // The offset and gain searches write their codes to the DAC without storing them; this is
    // where a code enters the entry that SendCalib sends later. It goes to the channel's present
    // range, so the range must not change between a search and its use.
    calibration_.frontEnd[channel][GetInputRangeIndex(channel) & 15][k] = static_cast<int16_t>(code);
  }
}

// True lets CalibrateFrontEnd go straight to SendCalib. A bad channel number gets true as well,
// and SendCalib then answers with QV_E_CHANNEL_INDEX.
bool CBoardDevice::IsFrontEndCalReusable(uint32_t channel) const {
  if (calSettings_.neverCalibrateDc || (channel != 1 && channel != 2)) return true;
  const uint32_t index = GetInputRangeIndex(channel);
  const int16_t* entry = calibration_.frontEnd[channel][index];
  // One unmeasured code is enough to refuse the whole entry, even on a warm board.
  if (entry[kFeOffset] == kDacTop || entry[kFeGain] == kDacTop || entry[kFeSpan] == kDacTop) return false;
  // Either the board has warmed up and fast calibration is on, when any measured range will do, or
  // the range is the one this channel was last calibrated at. With a delay of 30 minutes, reuse
  // starts at minute 31.
  return (calSettings_.fastDcCal && calSettings_.noCalibrationDelay < UptimeMinutes()) ||
         static_cast<int32_t>(index) == lastCalibratedIndex_[channel - 1];
}

uint64_t CBoardDevice::UptimeMinutes() {
  // The product is in 100 ns units, hence the division by 10,000,000 for seconds. As the uptime
  // stops at 2880 and must exceed the delay, a delay of 2880 minutes or more turns fast reuse off.
  return std::min<uint64_t>(QueryTickCount() * QueryTimeIncrement() / 10'000'000 / 60, kUptimeCapMinutes);
}

void CBoardDevice::TraceCalibration(uint32_t channel, const char* step) const {
  if (!(calSettings_.traceCalib & kTraceSequence)) return;
  DbgPrint("~~~~Cal. seq: Cahnnel %u SrIndex %2u FeIndex %2u Caller %s\n", channel, GetSampleRateClass(),
           GetInputRangeIndex(channel), step);
}

void CBoardDevice::InvalidateCalibration() {
  const uint32_t tables = kCalTiming | kCalFrontEnd;
  // Copied from the loaded block when valid there, else the defaults: nothing worked out stays.
  calibration_.valid &= ~(tables | tables >> 1);
  ApplyCalibrationRules(tables);
  // -1 equals no range index, so neither channel passes as already calibrated at its present
  // range.
  lastCalibratedIndex_[0] = lastCalibratedIndex_[1] = lastTimingClass_ = -1;
}

// ---- captures ----

QVACQUISITIONCONFIG CBoardDevice::CalibrationCaptureConfig(uint32_t mode) const {
  // Built on savedAcquisition_, so callers must save the present configuration first. Of the saved
  // mode only the flash image bits survive. 4608 of the 5120 samples follow the trigger, which
  // leaves 512 before it.
  QVACQUISITIONCONFIG c = savedAcquisition_;
  c.SegmentCount = 1;
  c.Depth = kCalDepth;
  c.SegmentSize = kCalSegmentSize;
  c.TriggerDelay = c.TriggerHoldoff = 0;
  c.TriggerTimeout = 0;
  c.Mode = (savedAcquisition_.Mode & kModeImageBits) | mode;
  return c;
}

// To be paired with RestoreAcquisitionConfig. The saved copy is the one SetupAcquireAverage uses
// too, so the two must not be nested: the inner save would replace the user's configuration with
// the calibration's.
QV_STATUS CBoardDevice::ApplyTimingCaptureConfig(uint32_t mode) {
  savedAcquisition_ = master_->acquisition_;
  QVACQUISITIONCONFIG c = CalibrationCaptureConfig(mode);
  return master_->ApplyAcquisitionConfig(&c);
}

QV_STATUS CBoardDevice::RestoreAcquisitionConfig() { return master_->ApplyAcquisitionConfig(&savedAcquisition_); }

// Called with on before the captures and with off after them, the off call also when the on call
// failed. On routes the calibration source to the channel, applies the capture configuration to
// the master board and allocates the sample buffer; off undoes this.
QV_STATUS CBoardDevice::SetupAcquireAverage(uint32_t channel, bool on) {
  CBoardDevice& head = *master_;
  TraceCalibration(channel, "SetupAcquireAverage");
  const CAL_CAPTURE_SETTINGS capture = CalibrationCaptureSettings();
  // When this board is itself the master, the call through head already configures it.
  const bool configureBoard = capture.configureBoard && this != &head;
  if (on) {
    calibrating_ = true;
    QV_STATUS status = SelectCalSource(channel, 1);
    // Saved even if selecting the source failed, because the off call restores from these copies
    // whatever happened here.
    savedAcquisition_ = head.acquisition_;
    savedFrontEnd_ = frontEnd(channel);
    QVACQUISITIONCONFIG c = CalibrationCaptureConfig(capture.mode);
    c.ExtClock = 0;
    c.SampleRate = CalibrationSampleRate(savedAcquisition_.SampleRate, savedAcquisition_.ExtClock != 0);
    if (status == QV_STATUS_SUCCESS && configureBoard) status = ApplyAcquisitionConfig(&c);
    if (status == QV_STATUS_SUCCESS) status = head.ApplyAcquisitionConfig(&c);
    if (status == QV_STATUS_SUCCESS) {
      // AC coupling is taken out, since it would block the constant reference levels to be
      // measured.
      status = SetupChannelFrontEnd(channel, savedFrontEnd_.range, savedFrontEnd_.coupling & ~kCouplingAcFlag,
                                    savedFrontEnd_.impedance);
    }
    if (status == QV_STATUS_SUCCESS) {
      calCapture_ = std::make_unique<PoolBuffer>(kCaptureSamples * sizeof(uint16_t));
      if (!calCapture_->as<uint16_t>()) status = QV_E_KERNEL_MEMORY;
    }
    if (status == QV_STATUS_SUCCESS && capture.reselectSource) status = SelectCalSource(channel, 1);
    return status;
  }
  calCapture_.reset();
  if (configureBoard) ApplyAcquisitionConfig(&savedAcquisition_);
  QV_STATUS status = head.ApplyAcquisitionConfig(&savedAcquisition_);
  // For families with this setting a failed restore stops here: the front end and source stay as
  // they are and calibrating_ remains set.
  if (status != QV_STATUS_SUCCESS && capture.failedRestoreKeepsFlag) return status;
  const QV_STATUS restored = SetupChannelFrontEnd(channel, savedFrontEnd_.range, savedFrontEnd_.coupling,
                                                  savedFrontEnd_.impedance, savedFrontEnd_.dcOffset);
  const QV_STATUS source = SelectCalSource(channel, 0);
  // Both steps have been tried by now; the first failure among the three is the one reported.
  for (QV_STATUS step : {restored, source}) {
    if (status == QV_STATUS_SUCCESS) status = step;
  }
  calibrating_ = false;
  return status;
}

// Busy while any of the low 16 status bits is set. Each poll that finds the board busy forces a
// trigger, so the capture does not depend on a trigger event. On a timeout the capture is aborted,
// so that the master is not left running.
QV_STATUS CBoardDevice::RunCalibrationCapture() {
  CBoardDevice& head = *master_;
  head.StartSystemCapture();
  for (int poll = 0; poll < kCapturePolls; ++poll) {
    if (!(head.ReadBusyStatus() & 0xFFFF)) return QV_STATUS_SUCCESS;
    StallExecution(100);
    head.ForceTrigger();
  }
  head.AbortSystemCapture();
  return QV_E_CAL_BUSY_TIMEOUT;
}

// Valid only between the on and off calls of SetupAcquireAverage, which own the sample buffer.
// Note that MeasureAverage is handed odd before even, the reverse of this method's parameters.
QV_STATUS CBoardDevice::AcquireChannelAverage(uint32_t channel, int32_t* even, int32_t* odd) {
  const QV_STATUS status = RunCalibrationCapture();
  if (status != QV_STATUS_SUCCESS) return status;
  return MeasureAverage(static_cast<uint16_t>(GetChannelStep(channel)), calCapture_->as<uint16_t>(), kCaptureSamples, odd,
                        even);
}

QV_STATUS CBoardDevice::AverageAtReference(uint32_t channel, int16_t code, int32_t* even, int32_t* odd) {
  QV_STATUS status = WriteCalDac(family().calDacs->reference, static_cast<uint16_t>(code));
  if (status == QV_STATUS_SUCCESS) status = AcquireChannelAverage(channel, even, odd);
  return status;
}

// ---- the searches ----

template <class Decide>
QV_STATUS CBoardDevice::SearchAtTwoReferences(uint32_t channel, uint32_t dac, uint32_t control, int16_t first,
                                              int16_t second, Decide decide, uint32_t* code) {
  // Each trial takes two captures, one at each reference, so a full search of 12 bits costs 24.
  // After a failure decide sees zeros, but Approximate checks the status first and never uses that
  // result.
  return Approximate(
      [&](uint32_t trial, int64_t* compared) {
        int32_t even1 = 0, odd1 = 0, even2 = 0, odd2 = 0;
        QV_STATUS s = WriteCalDac(dac, trial, control);
        if (s == QV_STATUS_SUCCESS) s = AverageAtReference(channel, first, &even1, &odd1);
        if (s == QV_STATUS_SUCCESS) s = AverageAtReference(channel, second, &even2, &odd2);
        *compared = decide(REFERENCE_READINGS{odd1, even1, odd2, even2});
        return s;
      },
      code);
}

// The failure is logged even when it is then ignored. Otherwise the channel is folded into the
// status: a failure of -5 on channel 1 returns -65536 - 5 = -65541.
QV_STATUS CBoardDevice::CalibrationFailure(uint32_t channel, QV_STATUS failure, uint32_t code) {
  char text[48];
  std::snprintf(text, sizeof text, "%d, Channel %u code %u", failure, channel, code);
  LogEvent(eventLog, QVDRV_MSG_CALIBRATION_ERROR, text, 1);
  if (calSettings_.ignoreCalibError) return QV_STATUS_SUCCESS;
  return -static_cast<int32_t>(channel << 16) + failure;
}

// Pass 1 searches the main converter's DAC, pass 0 the second converter's. Pass 1 must come first,
// because pass 0 takes the even samples as its target.
QV_STATUS CBoardDevice::CalibrateOffset(uint32_t channel, uint32_t pass) {
  TraceCalibration(channel, "CalibrateOffset");
  const CAL_DAC_MAP& dacs = *family().calDacs;
  const uint32_t dac = dacs.Dac(channel, pass ? dacs.mainOffsetCode : CAL_DAC_MAP::SecondCode(dacs.mainOffsetCode));
  const int16_t* references = calibration_.references[GetInputRangeIndex(channel)];
  // Pass 1 brings the even samples' sum at +-h/50 to 0, pass 0 the odd sum to the even one.
  const auto decide = [pass](const REFERENCE_READINGS& r) {
    // The references are symmetric, so without an offset the two averages cancel. Averages of 30
    // and -10 sum to 20, so the trial bit is dropped.
    const int64_t even = r.even1 + r.even2;
    return pass ? even : r.odd1 + r.odd2 - even;
  };
  uint32_t code = 0;
  QV_STATUS status = SearchAtTwoReferences(channel, dac, 0, references[2], references[3], decide, &code);
  // The search leaves the DAC at its last trial, which may have been rejected, so the result has
  // to be written.
  if (status == QV_STATUS_SUCCESS) status = WriteCalDac(dac, code);
  if (status != QV_STATUS_SUCCESS) return status;
  // A code at either end means that the balance point was not found within the DAC's range.
  return code == 0 || code == kDacTop ? CalibrationFailure(channel, QV_E_CAL_COARSE_OFFSET, code) : status;
}

QV_STATUS CBoardDevice::CalibrateGain(uint32_t channel, uint32_t pass) {
  TraceCalibration(channel, "CalibrateGain");
  const CAL_DAC_MAP& dacs = *family().calDacs;
  const uint32_t index = GetInputRangeIndex(channel);
  // Index 0 is not searched: the family's fixed codes go into the entry, and SendCalib writes them
  // to the DACs.
  if (index == 0) {
    calibration_.frontEnd[channel][0][dacs.mainGainCode] = dacs.directInputGain[0];
    calibration_.frontEnd[channel][0][CAL_DAC_MAP::SecondCode(dacs.mainGainCode)] = dacs.directInputGain[1];
    return QV_STATUS_SUCCESS;
  }
  const uint32_t dac = dacs.Dac(channel, pass ? dacs.mainGainCode : CAL_DAC_MAP::SecondCode(dacs.mainGainCode));
  const int16_t* references = calibration_.references[index];
  // Pass 1 brings the even samples' difference at +-0.9 h to the span the source measured
  // (full scale at h), pass 0 the odd difference to the even one.
  int64_t target = 0;
  if (pass) {
    int32_t high = 0, low = 0;
    QV_STATUS status = SetReferenceDac(static_cast<uint16_t>(references[0]), &high);
    if (status == QV_STATUS_SUCCESS) status = SetReferenceDac(static_cast<uint16_t>(references[1]), &low);
    if (status != QV_STATUS_SUCCESS) return status;
    // The expected sample difference for the measured span. Readings of 9000 and -9000 at h =
    // 10,000 with a resolution of 8192 give 18,000 * 8192 / 10,000 = 14,745. Using readings
    // instead of the nominal levels keeps the source's own error out of the gain.
    target = (int64_t{high} - low) * std::abs(model_.sampleResolution) / GetRangeHalfScale(index);
  }
  const auto decide = [pass, target](const REFERENCE_READINGS& r) {
    const int64_t even = r.even1 - r.even2;
    return pass ? even - target : r.odd1 - r.odd2 - even;
  };
  uint32_t code = 0;
  // trialControl goes with the trial writes only; the final write below uses the default.
  QV_STATUS status = SearchAtTwoReferences(channel, dac, dacs.trialControl, references[0], references[1], decide, &code);
  if (status == QV_STATUS_SUCCESS) status = WriteCalDac(dac, code);
  if (status != QV_STATUS_SUCCESS) return status;
  return code == 0 || code == kDacTop ? CalibrationFailure(channel, QV_E_CAL_GAIN, code) : status;
}

// Finds how many DC-offset DAC codes move the signal by h/2, the scale by which SetChannelDcOffset
// turns an offset into a code. It relies on offset and gain having been set before.
QV_STATUS CBoardDevice::CalibrateOffsetMidpoint(uint32_t channel) {
  TraceCalibration(channel, "CalibrateOffsetMidpoint");
  const uint32_t index = GetInputRangeIndex(channel);
  int16_t& span = calibration_.frontEnd[channel][index][kFeSpan];
  if (index == 0) {
    span = 0;
    return QV_STATUS_SUCCESS;
  }
  const CAL_DAC_MAP& dacs = *family().calDacs;
  const uint32_t dac = dacs.dcOffset[channel - 1];
  const int16_t* references = calibration_.references[index];
  // The DC-offset DAC that brings a reference of +h/2, then -h/2, to mid-scale: a bit stays while
  // the average is below 0 (the average rises with the DAC).
  uint32_t ends[2] = {};
  for (unsigned k = 0; k < 2; ++k) {
    const QV_STATUS status = Approximate(
        [&](uint32_t trial, int64_t* average) {
          int32_t even = 0, odd = 0;
          QV_STATUS s = WriteCalDac(dac, trial);
          if (s == QV_STATUS_SUCCESS) s = AverageAtReference(channel, references[4 + k], &even, &odd);
          *average = even;
          return s;
        },
        &ends[k]);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  // As the average rises with the DAC, the positive reference needs the lower code and the span
  // comes out negative: ends of 1548 and 2548 give -500.
  span = static_cast<int16_t>((static_cast<int32_t>(ends[0]) - static_cast<int32_t>(ends[1])) / 2);
  // Both DACs are returned to mid-scale, as the last trial left them elsewhere.
  QV_STATUS status = WriteCalDac(dac, kDacMidscale);
  if (status == QV_STATUS_SUCCESS) status = WriteCalDac(dacs.reference, kDacMidscale);
  return status;
}

// Writes the cached codes of the channel's present range to its DACs without measuring. While
// interleaved on a pairByTiming family, channel 2 is refused and channel 1 also gets its second
// converter's pair.
QV_STATUS CBoardDevice::SendCalib(uint32_t channel) {
  TraceCalibration(channel, "SendCalib");
  const CAL_DAC_MAP& dacs = *family().calDacs;
  if ((channel != 1 && channel != 2) || (channel == 2 && dacs.pairByTiming && IsPingPongActive())) {
    return QV_E_CHANNEL_INDEX;
  }
  const int16_t* entry = calibration_.frontEnd[channel][GetInputRangeIndex(channel)];
  for (uint32_t k = 0; k < 4; ++k) {
    // The pair the timing calibration matched replaces the entry's second-converter codes.
    if (!dacs.Dac(channel, k) || (dacs.pairByTiming && k != dacs.mainOffsetCode && k != dacs.mainGainCode)) continue;
    const QV_STATUS status = WriteCalDac(dacs.Dac(channel, k), static_cast<uint16_t>(entry[k]));
    if (status != QV_STATUS_SUCCESS) return status;
  }
  if (!dacs.pairByTiming || !IsPingPongActive()) return QV_STATUS_SUCCESS;
  return WriteSecondConverterPair();
}

QV_STATUS CBoardDevice::WriteSecondConverterPair() {
  // Only once measured (4096 is none): a sum past the DAC's range would be cut to its low bits.
  const CAL_DAC_MAP& dacs = *family().calDacs;
  const CALIBRATION_SETTINGS& c = calSettings_;
  const int32_t gain = calibration_.frontEnd[1][GetInputRangeIndex(1)][dacs.mainGainCode];
  QV_STATUS status = QV_STATUS_SUCCESS;
  // The second gain is stored as a distance from channel 1's main gain, so it follows the range:
  // 2100 with -60 gives 2040, and 4000 with 200 is held at 4095. A delta outside +-4095 means none
  // was measured, and the DAC is left alone.
  if (c.gainDelta >= -4095 && c.gainDelta <= 4095) {
    status = WriteCalDac(dacs.Dac(1, CAL_DAC_MAP::SecondCode(dacs.mainGainCode)),
                         static_cast<uint32_t>(std::clamp<int32_t>(gain + c.gainDelta, 0, kDacTop)));
  }
  // The offset, by contrast, is an absolute DAC code.
  if (status == QV_STATUS_SUCCESS && c.pingPongOffset < 4096) {
    status = WriteCalDac(dacs.Dac(1, CAL_DAC_MAP::SecondCode(dacs.mainOffsetCode)), c.pingPongOffset);
  }
  return status;
}

// Only records the pair; the DACs change at the next WriteSecondConverterPair.
void CBoardDevice::RecordSecondConverterPair(int32_t gainDelta, int32_t offset) {
  calSettings_.gainDelta = gainDelta;
  calSettings_.pingPongOffset = offset;
}

// Takes the offset in millivolts, limits it to the full half scale and keeps the limited value in
// dcOffsets_. At h = 10,000, b is 50 mV, or h/2; with a span of -500, an offset of 50 gives code
// -500 and the DAC gets 1548.
QV_STATUS CBoardDevice::SetChannelDcOffset(uint32_t channel, int32_t offset) {
  if (channel != 1 && channel != 2) return QV_E_CHANNEL_INDEX;
  const uint32_t index = GetInputRangeIndex(channel);
  const int32_t b = GetRangeHalfScale(index) / 200;
  if (index == 0 || GetRangeHalfScale(index) == GetRangeHalfScale(15)) offset = 0;
  offset = std::clamp(offset, -2 * b, 2 * b);
  dcOffsets_[channel - 1] = offset;
  const int64_t span = calibration_.frontEnd[channel][index][kFeSpan];
  // The zero test also guards the division: an index without a half scale gives b = 0, and the
  // clamp above has then made the offset 0.
  const int64_t code = offset == 0 ? 0 : std::clamp<int64_t>(offset * span / b, -2048, 2047);
  return WriteCalDac(family().calDacs->dcOffset[channel - 1], static_cast<uint32_t>(code + kDacMidscale));
}

QV_STATUS CBoardDevice::RecalibrateOnRequest() {
  if (!family().calDacs) return CalibrateAll();
  // Everything measured before is forgotten, so that both front ends capture afresh.
  InvalidateCalibration();
  const QV_STATUS status = CalibrateFrontEnd(1);
  // Only a negative status stops the run before channel 2.
  return status < 0 ? status : CalibrateFrontEnd(2);
}

// Reuses cached codes where allowed; otherwise measures missing references, searches offset, gain
// and midpoint between the on and off calls of SetupAcquireAverage, and sends the result. An
// interleaved channel 2 on a pairByTiming family has nothing of its own to calibrate and succeeds
// at once.
QV_STATUS CBoardDevice::CalibrateFrontEnd(uint32_t channel) {
  TraceCalibration(channel, "CalibrateFrontEnd");
  const CAL_DAC_MAP& dacs = *family().calDacs;
  if (channel == 2 && dacs.pairByTiming && IsPingPongActive()) return QV_STATUS_SUCCESS;
  if (IsFrontEndCalReusable(channel)) return SendCalib(channel);
  const uint32_t index = GetInputRangeIndex(channel);
  const int16_t* references = calibration_.references[index];
  // A single unmeasured code has the references measured, before the capture setup begins.
  if (std::any_of(references, references + 6, [](int16_t code) { return code == kDacTop; })) {
    const QV_STATUS status = MeasureCalibReferences(static_cast<int32_t>(index));
    if (status != QV_STATUS_SUCCESS) return status;
  }
  QV_STATUS status = SetupAcquireAverage(channel, true);
  // Each of the channel's converters: the main one searched at mid-scale of the second, then
  // (interleaved) the second one matched to it. Mid-scale stays the second's code otherwise.
  const auto search = [&](QV_STATUS (CBoardDevice::*calibrate)(uint32_t, uint32_t), uint32_t mainCode) {
    if (status == QV_STATUS_SUCCESS && !dacs.pairByTiming) {
      status = WriteCalDac(dacs.Dac(channel, CAL_DAC_MAP::SecondCode(mainCode)), kDacMidscale);
    }
    if (status == QV_STATUS_SUCCESS) status = (this->*calibrate)(channel, 1);
    if (status == QV_STATUS_SUCCESS && !dacs.pairByTiming && IsPingPongActive()) status = (this->*calibrate)(channel, 0);
  };
  // Offset before gain before midpoint: each search runs with the codes found by the ones before
  // it. After a failure the shared status makes the remaining ones do nothing.
  search(&CBoardDevice::CalibrateOffset, dacs.mainOffsetCode);
  search(&CBoardDevice::CalibrateGain, dacs.mainGainCode);
  if (status == QV_STATUS_SUCCESS) status = CalibrateOffsetMidpoint(channel);
  // Runs after a failed search too, so that the user's configuration comes back. The search's
  // failure is reported ahead of the restore's.
  const QV_STATUS restored = SetupAcquireAverage(channel, false);
  if (status != QV_STATUS_SUCCESS) return status;
  if (restored != QV_STATUS_SUCCESS) return restored;
  // Set only after complete success; a failed run does not make this range count as the last one
  // calibrated.
  lastCalibratedIndex_[channel - 1] = static_cast<int32_t>(index);
  return SendCalib(channel);
}

}  // namespace qv::kdrv
