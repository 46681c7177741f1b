// The timing calibration's shared part: the delay trims of the timing channels and their table
// entry by sample-rate class, the stored trims' reuse, and the search of a timing channel's trims
// for the smallest interleaving image in the driver's own transform. A family's model class
// supplies the flow (which converters it matches, which channels it measures).
#include <algorithm>
#include <limits>

#include "QvBoardDevice.h"
#include "QvTimingFft.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kCmdTimingTrim = 0x810004;
constexpr uint32_t kTimingCodes[4] = {0, 4, 2, 6};  // register codes of timing channels 0..3
constexpr uint32_t kCodeIgnoredBits = 0x38, kCodeBits = 0x6;
constexpr uint32_t kSelectFineCoarse = 0x28, kSelectFallingEdge = 0x30;
constexpr uint32_t kTrimMax = 63, kFineCoarseMax = 127;
constexpr uint32_t kTimingClasses = sizeof(CAL_BLOCK::timing) / sizeof(CAL_BLOCK::timing[0]);
constexpr uint8_t kUncalibratedTimingByte = 0xFF;
constexpr uint32_t kResetTrim = 5;
// The searches: coarse delays 0..10, then fine delays 0..36 at two coarse delays, each averaged
// over ten captures; a best coarse delay of 0 moves the reference channel's coarse delay here.
constexpr uint32_t kCoarseLast = 10, kFineLast = 36, kFineAverage = 10, kFallbackCoarse = 6;
// The samples of a record read for the transform or the statistics, in a buffer of 5,120.
constexpr uint32_t kRecordSamples = 4096, kCaptureBufferSamples = 5120;
static_assert(kRecordSamples >= CTimingFft::kRecordSamples);

uint32_t Reverse7(uint32_t value) {
  uint32_t reversed = 0;
  for (uint32_t bit = 0; bit < 7; ++bit) reversed |= ((value >> bit) & 1) << (6 - bit);
  return reversed;
}

}  // namespace

QV_STATUS CBoardDevice::WriteTimingTrim(uint32_t code, uint32_t value, bool fineCoarse, bool fallingEdge) {
  code &= ~kCodeIgnoredBits;
  if (code & ~kCodeBits) return QV_E_FW_DELAY_EDGE;
  if (!fineCoarse && !fallingEdge) value += GetClockSkewTrim() & 0xFF;
  uint32_t select = code;
  if (fineCoarse) {
    select |= kSelectFineCoarse;
    value = std::min(value, kFineCoarseMax);
  } else {
    if (fallingEdge) select |= kSelectFallingEdge;
    value = std::min(value, kTrimMax);
  }
  return WriteNios(Reverse7(value), kCmdTimingTrim | select << 8);
}

QV_STATUS CBoardDevice::SetTimingTrim(uint32_t channel, uint32_t value, bool fineCoarse, bool fallingEdge) {
  if (channel >= std::size(kTimingCodes)) return QV_E_FW_DELAY_EDGE;
  if (fineCoarse) {
    value = std::min(value, kFineCoarseMax);
  } else {
    value = std::min(value, kTrimMax);
    const uint32_t rateClass = std::min(GetSampleRateClass(), kTimingClasses - 1);
    calibration_.timing[rateClass][fallingEdge ? 4 + channel : channel] = static_cast<uint8_t>(value);
  }
  return WriteTimingTrim(kTimingCodes[channel], value, fineCoarse, fallingEdge);
}

QV_STATUS CBoardDevice::ResetTimingTrims() {
  // The pairs' order is the board's: 0 and 1 coarse, then fine; 2 and 3 likewise.
  static constexpr struct {
    uint32_t channel;
    bool fallingEdge;
  } kOrder[] = {{0, false}, {1, false}, {0, true}, {1, true}, {2, false}, {3, false}, {2, true}, {3, true}};
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (const auto& trim : kOrder) status = SetTimingTrim(trim.channel, kResetTrim, false, trim.fallingEdge);
  return status;
}

QV_STATUS CBoardDevice::WriteStoredTimingTrims(std::span<const uint32_t> channels) {
  const uint8_t* entry = calibration_.timing[std::min(GetSampleRateClass(), kTimingClasses - 1)];
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t channel : channels) {
    if (channel >= std::size(kTimingCodes)) return QV_E_FW_DELAY_EDGE;
    status = WriteTimingTrim(kTimingCodes[channel], entry[channel], false, false);
    if (status == QV_STATUS_SUCCESS) status = WriteTimingTrim(kTimingCodes[channel], entry[4 + channel], false, true);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return status;
}

bool CBoardDevice::TimingCalReusable(std::span<const uint32_t> checkedBytes, bool pingPongPairNeeded) const {
  const CALIBRATION_SETTINGS& c = calSettings_;
  if (c.neverCalibrateAc || !IsPingPongActive()) return true;
  const uint32_t rateClass = std::min(GetSampleRateClass(), kTimingClasses - 1);
  const uint8_t* entry = calibration_.timing[rateClass];
  if (std::any_of(checkedBytes.begin(), checkedBytes.end(), [entry](uint32_t b) { return entry[b] == kUncalibratedTimingByte; })) {
    return false;
  }
  if (pingPongPairNeeded && (c.gainDelta < -4095 || c.gainDelta > 4095 || c.pingPongOffset >= 4096)) return false;
  if (static_cast<int32_t>(rateClass) == lastTimingClass_) return true;
  return c.fastAcCal && c.noCalibrationDelay < UptimeMinutes();
}

QV_STATUS CBoardDevice::AllocateFftWorkArea(bool on) {
  if (!on) {
    fftWork_.reset();
    calCapture_.reset();
    return QV_STATUS_SUCCESS;
  }
  calCapture_ = std::make_unique<PoolBuffer>(kCaptureBufferSamples * sizeof(uint16_t));
  fftWork_ = std::make_unique<PoolBuffer>(2 * CTimingFft::kPoints * sizeof(int64_t));
  if (calCapture_->as<uint16_t>() && fftWork_->as<int64_t>()) return QV_STATUS_SUCCESS;
  AllocateFftWorkArea(false);
  return QV_E_KERNEL_MEMORY;
}

QV_STATUS CBoardDevice::MeasureSpurPower(uint32_t inputChannel, int32_t* bin, int64_t* power) {
  if (!fftWork_) return QV_E_KERNEL_MEMORY;
  QV_STATUS status = RunCalibrationCapture();
  uint16_t* record = calCapture_->as<uint16_t>();
  if (status == QV_STATUS_SUCCESS) {
    status = ReadCalibrationRecord(static_cast<uint16_t>(GetChannelStep(inputChannel)), record, kRecordSamples);
  }
  if (status != QV_STATUS_SUCCESS) return status;
  int64_t* parts = fftWork_->as<int64_t>();
  CTimingFft fft(parts, parts + CTimingFft::kPoints);
  fft.Transform(record);
  if (*bin == CTimingFft::kUnknownBin) *bin = fft.FindImageBin();
  *power = fft.ImagePower(*bin);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::SearchTimingTrims(uint32_t measured, uint32_t reference, uint32_t inputChannel) {
  int32_t bin = CTimingFft::kUnknownBin;
  int64_t best = std::numeric_limits<int64_t>::max();
  uint32_t coarse = 0;
  for (uint32_t trial = 0; trial <= kCoarseLast; ++trial) {
    SetTimingTrim(measured, trial, false, false);
    int64_t power = 0;
    const QV_STATUS status = MeasureSpurPower(inputChannel, &bin, &power);
    if (status != QV_STATUS_SUCCESS) return status;
    if (power < best) {
      best = power;
      coarse = trial;
    }
  }
  // The fine search needs a coarse delay below the best: at 0 the reference moves later instead.
  if (coarse == 0) {
    SetTimingTrim(reference, kFallbackCoarse, false, false);
    coarse = 1;
  }
  best = std::numeric_limits<int64_t>::max();
  uint32_t chosenCoarse = 0, chosenFine = 0;
  for (uint32_t trialCoarse : {coarse - 1, coarse}) {
    SetTimingTrim(measured, trialCoarse, false, false);
    for (uint32_t fine = 0; fine <= kFineLast; ++fine) {
      SetTimingTrim(measured, fine, false, true);
      int64_t sum = 0;
      for (uint32_t n = 0; n < kFineAverage; ++n) {
        int64_t power = 0;
        const QV_STATUS status = MeasureSpurPower(inputChannel, &bin, &power);
        if (status != QV_STATUS_SUCCESS) return status;
        sum += power;
      }
      if (sum / kFineAverage < best) {
        best = sum / kFineAverage;
        chosenCoarse = trialCoarse;
        chosenFine = fine;
      }
    }
  }
  SetTimingTrim(measured, chosenCoarse, false, false);
  SetTimingTrim(measured, chosenFine, false, true);
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv
