// The front ends' calibration: the reference and the calibration voltage measured by the add-on's
// calibration ADC, the null-amplifier, front-end offset, gain and position searches on one input's
// calibration captures, the codes cached per input and range, and the DC offset written on the
// calibrated front-end offset.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"
#include "QvKernelTime.h"
#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

// Calibrates the analog front end of one input at a time against a voltage the board generates and
// measures itself. The reference DAC sets the scale, the calibration DAC puts out a voltage within
// it, and captures read through DMA show what the input's converter makes of that voltage. Offsets
// come first, then gain, then position, because each search relies on the codes and the reference
// left by the one before. The codes found live in calTable_ per input and range, from where they
// can be written again without a new search. CalibrateFrontEnds drives the whole sequence, and
// WriteDcOffset then shifts the calibrated offset by the user's DC offset.
constexpr uint32_t kCmdReference = 0x8100A0, kReferenceStart = 31, kReferenceRead = 0x10011;
constexpr uint32_t kPortCalAdcControl = 136, kPortCalAdcData = 137;
constexpr uint32_t kCalAdcReady = 1u << 17, kCalAdcValid = 1u << 16;
constexpr int kCalAdcReadings = 64;
constexpr uint32_t kDacCalVoltage = 12, kDacReference = 13;
// Each input's DAC of a pair: null amplifier, front-end offset, gain, position.
constexpr uint32_t kNullDac[2] = {0, 5}, kOffsetDac[2] = {2, 7}, kGainDac[2] = {3, 8}, kPositionDac[2] = {4, 9};
constexpr int32_t kDacTop = 4095, kDacMid = 2048, kGainTop = 254, kPositionMost = 255;
constexpr int kReferencePasses = 32, kVoltageSteps = 31;
// The 200 and 100 mV ranges bypass the null amplifier (range code bit 6).
constexpr uint32_t kRangeCodeNarrowPath = 0x40;
// The front-end offset's search window: 1536 + 0..1023.
constexpr int32_t kOffsetBase = 1536, kOffsetSpan = 1023;
// The samples of a calibration capture its averages take, and the ones they leave out at its
// start: 64 KiB of the 600,512 captured average the converters' noise out as well as the whole
// capture, at a ninth of the read-out.
constexpr uint32_t kAverageBytes = 65'536, kAverageSkip = 512;
// The converters' codes (whatever the data path delivers): offset and resolution.
constexpr int64_t kCodeOffset = 127, kCodeResolution = -128;
// The 32-bit image's: its words, and its signed samples' offset.
constexpr uint32_t kAverageWords = 16'384;
constexpr int64_t kSumsOffset = kCodeOffset - 128;
constexpr uint32_t kUptimeCapMinutes = 2880;

// Rounds to the nearest integer with halves going away from zero: 7/2 gives 4 and -7/2 gives -4.
// The divisor must not be 0.
int64_t RoundDiv(int64_t a, int64_t b) { return (a >= 0) == (b >= 0) ? (a + b / 2) / b : (a - b / 2) / b; }

}  // namespace

// Inputs count from 1. The entry follows the input's current range index, so a range change makes
// the same call return another set of codes; the mask keeps the index within 0..15.
QUENDA_CAL_ENTRY& CQuendaDevice::CalEntry(uint32_t input) { return calTable_[input - 1][inputs_[input - 1].rangeIndex & 15]; }

// Logs the failed search, then decides whether it counts: with ignoreCalibError set the caller
// gets success and carries on with the codes it has. Otherwise the channel is packed above the
// failure, so -300 on channel 1 becomes -65536 - 300 = -65836, from which CalibrateFrontEnds takes
// the -300 back with % 65536.
QV_STATUS CQuendaDevice::CalibrationFailure(uint32_t input, QV_STATUS failure, const char* what, int32_t code) {
  const uint32_t channel = MapChannelToInput(input);
  char text[64];
  std::snprintf(text, sizeof text, "%d, Channel %u %s %d", failure, channel, what, code);
  LogEvent(eventLog, QVDRV_MSG_CALIBRATION_ERROR, text, 1);
  if (quenda_.ignoreCalibError) return QV_STATUS_SUCCESS;
  return -static_cast<int32_t>(channel << 16) + failure;
}

// ---- the calibration DACs ----

QV_STATUS CQuendaDevice::SetCalCode(uint32_t kind, uint32_t input, int32_t value, uint8_t settle) {
  if (input != 1 && input != 2) return QV_E_CHANNEL_INDEX;
  QUENDA_CAL_ENTRY& entry = CalEntry(input);
  const unsigned i = input - 1;
  switch (kind) {
    case 0: entry.null = static_cast<int16_t>(std::clamp(value, 0, kDacTop)); return WriteCalDac(kNullDac[i], entry.null, settle);
    case 1: entry.offset = static_cast<int16_t>(std::clamp(value, 0, kDacTop)); return WriteCalDac(kOffsetDac[i], entry.offset, settle);
    // Kind 2 is relative to the stored offset and leaves the entry alone. The position search and
    // the DC offset depend on this: they can move the DAC freely and still find the calibrated
    // zero, with a value of 0 bringing it back.
    case 2: return WriteCalDac(kOffsetDac[i], std::clamp(entry.offset + value, 0, kDacTop), settle);
    case 3: entry.gain = static_cast<int16_t>(std::clamp(value, 0, kGainTop)); return WriteCalDac(kGainDac[i], entry.gain, settle);
    case 4:
      entry.position = static_cast<int16_t>(std::clamp(value, -kPositionMost, kPositionMost));
      return WriteCalDac(kPositionDac[i], entry.position, settle);
    default: return QV_E_FW_DAC_ADDRESS;
  }
}

// ---- the reference and the calibration voltage ----

QV_STATUS CQuendaDevice::SetCalReference(int32_t mv) {
  if (mv == calReferenceMv_) return QV_STATUS_SUCCESS;
  const int64_t h = mv >= 7002 ? 3500 : mv / 2;
  const int64_t v = h * 2000;
  // The reference is not asked to go below 200 mV: a 400 mV range works out at 190,285 uV and is
  // raised to 200,000.
  const int64_t target = std::max<int64_t>(v * 10000 / 21021, 200'000);
  // A first guess from the nominal scale, 153 for a 400 mV range; the loop below corrects it by
  // measurement.
  int64_t code = std::min<int64_t>(v * 39'976'960'000 / 103'843'740'000'000, kDacTop);
  for (int pass = 0; pass < kReferencePasses; ++pass) {
    QV_STATUS status = WriteCalDac(kDacReference, static_cast<int32_t>(code), 0);
    if (status == QV_STATUS_SUCCESS) status = WriteNios(kReferenceStart, kCmdReference);
    if (status != QV_STATUS_SUCCESS) return status;
    uint32_t reading = 0;
    constexpr int kReadingPolls = 300;  // 300 ms
    // A reading of 0 stands for no result yet, so a reference that really reads 0 ends as a
    // timeout too.
    for (int poll = 0; poll < kReadingPolls && reading == 0; ++poll) {
      reading = ReadNios(kReferenceRead, kCmdReference);
      if (reading == 0) StallExecution(1000);
    }
    if (reading == 0) return QV_E_CAL_REFERENCE_ADC;
    // The reading is a fraction of 65536 of 5 V, kept in microvolts. What is stored is the
    // measured reference and not the target, since the voltage measurements and the gain's
    // expected values are scaled by it.
    calReferenceUv_ = int64_t{reading} * 5'000'000 / 65536;
    if (calReferenceUv_ == 0) return QV_E_CAL_REFERENCE_ADC;
    calFullScaleUv_ = calReferenceUv_ * 1'051'050 / 1'000'000;
    if (calReferenceUv_ >= target) break;
    int64_t next = std::min<int64_t>(RoundDiv(code * target, calReferenceUv_), kDacTop);
    // Close to the target the ratio can round back to the same code: 153 * 200,000 / 199,966 gives
    // 153 again. One step up keeps the loop moving. Only at 4095 does the code stay put, and the
    // reference reached there is accepted.
    if (next == code) next = std::min<int64_t>(next + 1, kDacTop);
    if (next == code) break;
    code = next;
  }
  calReferenceMv_ = mv;
  return QV_STATUS_SUCCESS;
}

// Averages up to 64 conversions of the calibration ADC into microvolts. A mean reading r stands
// for r / 2048 of the measured reference, so 512 at a reference of 1,000,000 uV gives 250,000, to
// which the configured ADC offset is added. SetCalReference must have run, or the scale is
// missing.
QV_STATUS CQuendaDevice::MeasureCalVoltage(int32_t* value) {
  QV_STATUS status = WriteAddonPort(kPortCalAdcControl, 1);
  if (status == QV_STATUS_SUCCESS) status = WriteAddonPort(kPortCalAdcControl, 0);
  if (status != QV_STATUS_SUCCESS) return status;
  uint32_t port = 0;
  constexpr int kReadyPolls = 1000;  // 1 s
  for (int poll = 0; poll < kReadyPolls && !(port & kCalAdcReady); ++poll) {
    // A failed port read counts as not ready, so whatever it left in the variable cannot end the
    // wait.
    if (ReadAddonPort(kPortCalAdcData, &port) != QV_STATUS_SUCCESS) port = 0;
    if (!(port & kCalAdcReady)) StallExecution(1000);
  }
  if (!(port & kCalAdcReady)) return QV_E_CAL_CAPTURE;
  int64_t sum = 0, n = 0;
  for (int k = 0; k < kCalAdcReadings; ++k) {
    WriteAddonPort(kPortCalAdcControl, 2);
    WriteAddonPort(kPortCalAdcControl, 0);
    // Conversions without the valid bit are left out of both the sum and the count, so they don't
    // pull the mean towards 0; fewer than two good ones fail the measurement.
    if (ReadAddonPort(kPortCalAdcData, &port) != QV_STATUS_SUCCESS || !(port & kCalAdcValid)) continue;
    // Sign-extends the 12-bit reading: 0xFFF becomes -1 and 0x800 becomes -2048.
    sum += static_cast<int32_t>((port & 0xFFF) << 20) >> 20;
    ++n;
  }
  if (n < 2) return QV_E_CAL_ADC;
  *value = static_cast<int32_t>(RoundDiv(sum * calReferenceUv_ * 10000, n * 20'480'000)) + quenda_.calAdcOffset;
  return QV_STATUS_SUCCESS;
}

// Steps the calibration DAC until the measured voltage meets the target, and returns both the code
// and the voltage really reached. A code of 0..4095 passed in is the starting point, which
// shortens a repeated search; -1 asks for a computed start. Code and measured value are written
// only on success.
QV_STATUS CQuendaDevice::SetCalibrationVoltage(int32_t mv, bool fullScale, int32_t* measured, int16_t* code) {
  // Without a reference there is no scale to divide by; the outputs stay as the caller set them.
  if (calReferenceMv_ == 0) return QV_STATUS_SUCCESS;
  int64_t limit = calFullScaleUv_ * (fullScale ? 1 : 2);
  const int64_t target = std::clamp<int64_t>(int64_t{mv} * 1000, -limit, limit);
  // Code 2048 is nominally 0 V and higher codes go negative. With a full scale of 1,000,000 uV,
  // 900 mV starts at 2048 - 1843 = 205 and -900 mV at 3891.
  int32_t c = *code >= 0 && *code <= kDacTop ? *code : static_cast<int32_t>(std::clamp<int64_t>(kDacMid - target * kDacMid / limit, 0, kDacTop));
  int32_t value = 0;
  auto apply = [&](int32_t dac, int32_t* read) {
    const QV_STATUS status = WriteCalDac(kDacCalVoltage, dac, quenda_.calDacSettleDelay);
    return status == QV_STATUS_SUCCESS ? MeasureCalVoltage(read) : status;
  };
  QV_STATUS status = apply(c, &value);
  if (status != QV_STATUS_SUCCESS) return status;
  // From here on limit is the DAC's whole span, so error * 4096 / limit is a number of codes: 5000
  // uV at a span of 2,000,000 is a step of 10.
  limit *= 2;
  // The voltage falls as the code rises: an error above the target moves the code up.
  int64_t error = value - target, previousStep = 0;
  for (int steps = 0; error != 0; ++steps) {
    if (steps == kVoltageSteps) return QV_E_CAL_DAC_VOLTAGE;
    int64_t step = error * 4096 / limit;
    if (step == 0) step = error > 0 ? 1 : -1;
    const auto next = static_cast<int32_t>(std::clamp<int64_t>(c + step, 0, kDacTop));
    // A step is at least one code, so an unchanged code means the DAC is at 0 or 4095 and the
    // target lies beyond it.
    if (next == c) return QV_E_CAL_DAC_RANGE;
    int32_t nextValue = 0;
    if ((status = apply(next, &nextValue)) != QV_STATUS_SUCCESS) return status;
    const int64_t nextError = nextValue - target;
    // The step jumped over the target and landed farther away than it started. Doubling the limit
    // halves the later steps, which stops the search from swinging wider.
    if (std::abs(nextError) > std::abs(error) && (nextError > 0) != (error > 0)) limit *= 2;
    if (std::abs(step) == 1 && step == -previousStep) {
      // Back and forth between two codes: the better one stays.
      if (std::abs(nextError) <= std::abs(error)) {
        c = next, value = nextValue, error = nextError;
      } else if ((status = apply(c, &value)) != QV_STATUS_SUCCESS) {
        return status;
      }
      error = value - target;
      break;
    }
    previousStep = step;
    c = next, value = nextValue, error = nextError;
  }
  // The error left may be at most 0.5 percent of the reference, 4757 uV at 951,429.
  if (std::abs(error) > calReferenceUv_ * 50 / 10000) return QV_E_CAL_DAC_VOLTAGE;
  *code = static_cast<int16_t>(c);
  *measured = value;
  return QV_STATUS_SUCCESS;
}

// ---- calibration captures ----

QV_STATUS CQuendaDevice::MeasureChannelAverage(uint32_t input, int16_t* odd, int16_t* even) {
  if (!calBuffer_) return QV_E_CALIBRATION_MODE;
  QV_STATUS status = RunCalibrationCapture();
  if (status != QV_STATUS_SUCCESS) return status;
  uint32_t word = 0, sub = 0;
  ComputeTransferStart(1, 0, &word, &sub);
  if ((status = SetupTransferReadout(1, GetChannelStep(MapChannelToInput(input)), word)) != QV_STATUS_SUCCESS) return status;
  int64_t sums[2] = {}, counts[2] = {};
  int64_t sampleOffset = kCodeOffset;
  if (averagingImage()) {
    // One segment's sums: the signed samples themselves.
    uint8_t* words = calBuffer_->as<uint8_t>();
    if ((status = ReadOutByDma(words, kAverageWords * 4)) != QV_STATUS_SUCCESS) return status;
    const std::vector<int32_t> samples = InputSums(words, kAverageWords * 4, channelMode_ == 2, input);
    for (uint32_t i = kAverageSkip; i < samples.size(); ++i) {
      sums[i & 1] += samples[i];
      ++counts[i & 1];
    }
    // Signed samples lie 128 below the converter's codes, so code 127 reads as -1 here and both
    // paths report the same scale.
    sampleOffset = kSumsOffset;
  } else {
    uint8_t* samples = calBuffer_->as<uint8_t>();
    if ((status = ReadOutByDma(samples, kAverageBytes)) != QV_STATUS_SUCCESS) return status;
    for (uint32_t i = kAverageSkip; i < kAverageBytes; ++i) {
      sums[i & 1] += samples[i];
      ++counts[i & 1];
    }
  }
  if (counts[0] == 0 || counts[1] == 0) return QV_E_CAL_CAPTURE;
  const int64_t offset = sampleOffset * 10;
  *even = static_cast<int16_t>(RoundDiv(sums[0] * 10, counts[0]) - offset);
  *odd = static_cast<int16_t>(RoundDiv(sums[1] * 10, counts[1]) - offset);
  return QV_STATUS_SUCCESS;
}

// The division drops the fraction towards 0, so halves summing to 1 or -1 read as exactly 0. A
// failed capture leaves the caller with 0, which is why the status must be checked before the
// average is used.
QV_STATUS CQuendaDevice::MeasureMeanAverage(uint32_t input, int32_t* average) {
  int16_t odd = 0, even = 0;
  const QV_STATUS status = MeasureChannelAverage(input, &odd, &even);
  *average = (odd + even) / 2;
  return status;
}

// ---- the searches ----

QV_STATUS CQuendaDevice::CalibrateOffsets(uint32_t input) {
  int32_t measured = 0;
  int16_t voltageCode = -1;
  QV_STATUS status = SetCalReference(400);
  if (status == QV_STATUS_SUCCESS) status = SetCalCode(1, input, kDacMid, 0);
  if (status == QV_STATUS_SUCCESS) status = SetCalCode(3, input, 127, 0);
  if (status == QV_STATUS_SUCCESS) status = SetCalibrationVoltage(0, true, &measured, &voltageCode);
  if (status == QV_STATUS_SUCCESS) status = SelectCalSource(input, 1, kCalSettle);
  if (status != QV_STATUS_SUCCESS) return status;

  // The null amplifier: the reading falls as its code rises; a bit stays while it is above 0.
  int32_t null = 0;
  // Ranges that bypass the null amplifier skip this search and keep code 0, which the check below
  // then does not count as a failure.
  if (!(inputRanges_[inputs_[input - 1].rangeIndex].code & kRangeCodeNarrowPath)) {
    // Tries the 12 bits from the top and ends at the highest code that still reads above 0. If
    // that is 2500, the bits 2048, 256, 128, 64 and 4 stay and the others drop out.
    for (int32_t bit = kDacMid; bit != 0; bit >>= 1) {
      int32_t reading = 0;
      status = SetCalCode(0, input, null | bit, 0);
      if (status == QV_STATUS_SUCCESS) status = MeasureCalVoltage(&reading);
      if (status != QV_STATUS_SUCCESS) return status;
      if (reading > 0) null |= bit;
    }
  }
  // The last trial may have been a rejected bit, so the DAC and the entry need the final code
  // written once more.
  if ((status = SetCalCode(0, input, null, 0)) != QV_STATUS_SUCCESS) return status;
  // A code at either end means no trial crossed 0, so the balance point lies outside the DAC's
  // span.
  if (null == kDacTop || (null == 0 && !(inputRanges_[inputs_[input - 1].rangeIndex].code & kRangeCodeNarrowPath))) {
    if ((status = CalibrationFailure(input, QV_E_CAL_COARSE_OFFSET, "code", null)) != QV_STATUS_SUCCESS) return status;
  }

  // The front-end offset: the average falls as the code rises; a bit stays while it is above 0.
  // Each trial is 1536 + (x | bit): the bit joins x before the base is added.
  int32_t x = 0;
  for (int32_t bit = 512; bit != 0; bit >>= 1) {
    int32_t average = 0;
    // The base 1536 already contains the bit 512, so or-ing the bit into the sum would leave the
    // first trial without effect. As written, it tests 1536 + 512 = 2048, the middle of the
    // window.
    status = SetCalCode(1, input, kOffsetBase + (x | bit), 0);
    if (status == QV_STATUS_SUCCESS) status = MeasureMeanAverage(input, &average);
    if (status != QV_STATUS_SUCCESS) return status;
    if (average > 0) x |= bit;
  }
  if ((status = SetCalCode(1, input, kOffsetBase + x, 0)) != QV_STATUS_SUCCESS) return status;
  return x == 0 || x == kOffsetSpan ? CalibrationFailure(input, QV_E_CAL_FINE_OFFSET, "code", x) : QV_STATUS_SUCCESS;
}

// Finds the gain code at which a known voltage reads what the range says it should, once at +t and
// once at -t, and stores the mean of both so that a leftover offset largely cancels. With
// interleaving, the other converter's gain is then matched to this one.
QV_STATUS CQuendaDevice::CalibrateGain(uint32_t input) {
  const QUENDA_INPUT& in = inputs_[input - 1];
  const auto range = static_cast<int32_t>(in.range);
  QV_STATUS status = SetCalReference(range);
  if (status != QV_STATUS_SUCCESS) return status;
  // Tests at 90 percent of half the range, or of the full scale where that is smaller, which
  // leaves the converter headroom. A 2000 mV range gives 900 mV; at 10000 mV the full scale of
  // about 3500 mV limits it to about 3150.
  const auto t = static_cast<int32_t>(std::min<int64_t>(range / 2, (calFullScaleUv_ + 500) / 1000) * 9 / 10);
  const bool interleaved = pingPong_ && channelMode_ == 1;
  // With interleaving, the half (odd or even samples) this input's converter delivers: the one
  // that moves more between its gain's ends.
  bool useOdd = false;
  auto average = [&](int32_t* value) -> QV_STATUS {
    int16_t odd = 0, even = 0;
    const QV_STATUS s = MeasureChannelAverage(input, &odd, &even);
    *value = interleaved ? (useOdd ? odd : even) : (odd + even) / 2;
    return s;
  };
  // An 8-bit search of the gain code: keep(average, expected) tells whether a bit stays.
  auto search = [&](int32_t mv, bool above, int32_t* gain, int16_t* voltageCode) -> QV_STATUS {
    int32_t measured = 0;
    QV_STATUS s = SetCalibrationVoltage(mv, true, &measured, voltageCode);
    if (s != QV_STATUS_SUCCESS) return s;
    // The average expected for the voltage really measured, in tenths of a code: 128 * 900,000 /
    // (2000 * 50) = 1152, or 115.2 codes of the 128 in half a range. Using the measured value
    // keeps the DAC's remaining error out of the gain.
    const int64_t expected = -(kCodeResolution * measured) / (int64_t{range} * 50);
    int32_t code = 0;
    for (int32_t bit = 128; bit != 0; bit >>= 1) {
      int32_t value = 0;
      s = WriteCalDac(kGainDac[input - 1], code | bit, 0);
      if (s == QV_STATUS_SUCCESS) s = average(&value);
      if (s != QV_STATUS_SUCCESS) return s;
      // A higher gain code shrinks the reading, so a bit stays while the reading is still too
      // large: above expected at +t, below it at -t.
      if (above ? expected < value : value < expected) code |= bit;
    }
    *gain = code;
    return QV_STATUS_SUCCESS;
  };
  int16_t plusCode = -1, minusCode = -1;
  if (interleaved) {
    int32_t measured = 0;
    int16_t odd[2] = {}, even[2] = {};
    status = SetCalibrationVoltage(t, true, &measured, &plusCode);
    for (unsigned k = 0; k < 2 && status == QV_STATUS_SUCCESS; ++k) {
      status = WriteCalDac(kGainDac[input - 1], k == 0 ? 0 : 255, 0);
      if (status == QV_STATUS_SUCCESS) status = MeasureChannelAverage(input, &odd[k], &even[k]);
    }
    if (status != QV_STATUS_SUCCESS) return status;
    // The average lambda holds useOdd by reference, so both searches below read only the half
    // chosen here.
    useOdd = std::abs(odd[1] - odd[0]) > std::abs(even[1] - even[0]);
  }
  int32_t plus = 0, minus = 0;
  status = search(t, true, &plus, &plusCode);
  if (status == QV_STATUS_SUCCESS) status = search(-t, false, &minus, &minusCode);
  if (status == QV_STATUS_SUCCESS) status = SetCalCode(3, input, (plus + minus) / 2, quenda_.calDacSettleDelay);
  if (status != QV_STATUS_SUCCESS) return status;
  const int32_t gain = CalEntry(input).gain;
  if (interleaved) {
    // The other converter's gain: the code whose swing between -t and +t on its samples comes
    // closest to this converter's.
    const uint32_t otherDac = kGainDac[2 - input];
    // Five candidates around this converter's code, 118 to 122 for a gain of 120, measured at -t
    // and +t. Near the ends the clamp makes some of them the same code.
    int16_t odd[2][5] = {}, even[2][5] = {};
    for (unsigned side = 0; side < 2; ++side) {
      int32_t measured = 0;
      status = SetCalibrationVoltage(side == 0 ? -t : t, true, &measured, side == 0 ? &minusCode : &plusCode);
      for (int32_t k = 0; k < 5 && status == QV_STATUS_SUCCESS; ++k) {
        status = WriteCalDac(otherDac, std::clamp(gain - 2 + k, 0, kGainTop), 0);
        if (status == QV_STATUS_SUCCESS) status = MeasureChannelAverage(input, &odd[side][k], &even[side][k]);
      }
      if (status != QV_STATUS_SUCCESS) return status;
    }
    int32_t best = 0;
    int64_t bestDifference = INT64_MAX;
    for (int32_t k = 0; k < 5; ++k) {
      const int64_t oddSwing = odd[1][k] - odd[0][k], evenSwing = even[1][k] - even[0][k];
      const int64_t difference = useOdd ? std::abs(evenSwing - oddSwing) : std::abs(oddSwing - evenSwing);
      // Only a smaller difference replaces the best, so among equal candidates the lowest code
      // wins.
      if (difference < bestDifference) bestDifference = difference, best = k;
    }
    return WriteCalDac(otherDac, std::clamp(gain - 2 + best, 0, kGainTop), quenda_.calDacSettleDelay);
  }
  return gain == 0 || gain == kGainTop ? CalibrationFailure(input, QV_E_CAL_GAIN, "code", gain) : QV_STATUS_SUCCESS;
}

// Measures how far the front-end offset must move to shift the trace by a quarter of the range
// each way, and keeps the mean as dcScale, the conversion WriteDcOffset uses. It relies on the
// reference CalibrateGain set and on the gain and offset already being in place.
QV_STATUS CQuendaDevice::CalibratePosition(uint32_t input) {
  int32_t measured = 0;
  int16_t voltageCode = -1;
  QV_STATUS status = SetCalibrationVoltage(0, true, &measured, &voltageCode);
  if (status != QV_STATUS_SUCCESS) return status;
  // 640 tenths are 64 of the converter's 256 codes, a quarter of the range.
  const int32_t target = 5 * -kCodeResolution;
  // The relative front-end offset that brings the average to +target (negative offsets raise it),
  // then to -target.
  int32_t ends[2] = {};
  for (unsigned side = 0; side < 2; ++side) {
    const int32_t sign = side == 0 ? -1 : 1;
    for (int32_t step = 2048; step != 0; step >>= 1) {
      int32_t average = 0;
      const int32_t trial = ends[side] + sign * step;
      status = SetCalCode(2, input, trial, 0);
      if (status == QV_STATUS_SUCCESS) status = MeasureMeanAverage(input, &average);
      if (status != QV_STATUS_SUCCESS) return status;
      if (side == 0 ? average < target : average > -target) ends[side] = trial;
    }
  }
  // The trials left the DAC away from the calibrated offset; a relative 0 brings it back.
  if ((status = SetCalCode(2, input, 0, 0)) != QV_STATUS_SUCCESS) return status;
  // Trials beyond the DAC are clamped to its end, so when the target can't be reached all bits
  // stay and the result is 4095 in size. A result of 0 means that no shift was accepted. Both
  // count as failures.
  const bool positive = ends[0] != 0 && ends[0] != -kDacTop, negative = ends[1] != 0 && ends[1] != kDacTop;
  // Ends of -600 and 620 give 610 codes per quarter range. A failed side stores 0, which makes any
  // DC offset a shift of 0 codes.
  CalEntry(input).dcScale = static_cast<int16_t>(positive && negative ? (ends[1] - ends[0]) / 2 : 0);
  // Each search that failed is logged.
  if (!positive) status = CalibrationFailure(input, QV_E_CAL_POSITION, "Pos. code", ends[0]);
  if (!negative) {
    const QV_STATUS failed = CalibrationFailure(input, QV_E_CAL_POSITION, "Neg. code", ends[1]);
    if (status == QV_STATUS_SUCCESS) status = failed;
  }
  return status;
}

// ---- the cached codes and the DC offset ----

bool CQuendaDevice::RestoreCalibration(uint32_t input, bool force) {
  QUENDA_INPUT& in = inputs_[input - 1];
  const QUENDA_CAL_ENTRY entry = CalEntry(input);
  if (!force && (!entry.valid || in.calApplied)) return false;
  QV_STATUS status = SetCalCode(0, input, entry.null, 0);
  if (status == QV_STATUS_SUCCESS) status = SetCalCode(1, input, entry.offset, 0);
  if (status == QV_STATUS_SUCCESS) status = SetCalCode(3, input, entry.gain, quenda_.calDacSettleDelay);
  if (status == QV_STATUS_SUCCESS && pingPong_) status = WriteCalDac(kGainDac[2 - input], entry.gain, quenda_.calDacSettleDelay);
  if (status != QV_STATUS_SUCCESS) return false;
  // Must follow the offset write above, which puts the DAC at the plain calibrated code and so
  // removes any DC shift.
  WriteDcOffset(input, in.dcOffset);
  in.calApplied = true;
  return true;
}

// Turns millivolts into a shift of the calibrated offset code: with 610 codes per quarter of a
// 2000 mV range, 100 mV is 100 * 610 / 500 = 122 codes. A request beyond the range or
// kDcOffsetMost clears the stored offset and leaves the DAC as it is.
QV_STATUS CQuendaDevice::WriteDcOffset(uint32_t input, int32_t mv) {
  if (input != 1 && input != 2) return QV_E_CHANNEL_INDEX;
  QUENDA_INPUT& in = inputs_[input - 1];
  const int64_t quarter = std::max<int64_t>(in.range / 4, 1);
  if (std::abs(int64_t{mv}) > kDcOffsetMost || std::abs(int64_t{mv}) > in.range) {
    in.dcOffset = 0;
    return QV_E_DC_OFFSET;
  }
  const QUENDA_CAL_ENTRY& entry = CalEntry(input);
  const int64_t delta = int64_t{mv} * entry.dcScale / quarter;
  // The DAC's span bounds the code; what it cannot reach is reported once until reached again.
  const int64_t code = std::clamp<int64_t>(entry.offset + delta, 0, kDacTop);
  // A dcScale of 0 gives a shift of 0 and so ends in this branch, as long as the stored offset is
  // within the DAC; the division by dcScale below is then not reached.
  if (code == entry.offset + delta) {
    in.dcAttained = true;
  } else {
    // Converts the clamped shift back to millivolts and stores it as the offset in force. From
    // offset 2048 only 2047 codes remain, so at 610 codes per 500 mV a larger request ends at 1678
    // mV.
    const auto attained = static_cast<int32_t>(RoundDiv(quarter * (code - entry.offset), entry.dcScale));
    in.dcOffset = attained;
    if (in.dcAttained) {
      in.dcAttained = false;
      char text[48];
      std::snprintf(text, sizeof text, "to %d mV on channel %u", attained, MapChannelToInput(input));
      LogEvent(eventLog, QVDRV_MSG_DC_OFFSET_ADJUSTED, text, 1);
    }
  }
  return SetCalCode(2, input, static_cast<int32_t>(code - entry.offset), 0) == QV_STATUS_SUCCESS ? QV_STATUS_SUCCESS : 0;
}

// ---- the whole front end ----

bool CQuendaDevice::WarmedUp() const {
  const uint64_t minutes = std::min<uint64_t>(QueryTickCount() * QueryTimeIncrement() / 10'000'000 / 60, kUptimeCapMinutes);
  return minutes > quenda_.noCalibrationDelay;
}

// Calibrates one input, or writes back its cached codes when no calibration is pending or
// fastDcCal is set. In single-channel mode only the input that channel 1 maps to is handled.
QV_STATUS CQuendaDevice::CalibrateChannel(uint32_t input) {
  if (channelMode_ == 1 && input != MapChannelToInput(1)) return QV_STATUS_SUCCESS;
  QUENDA_INPUT& in = inputs_[input - 1];
  if (quenda_.fastDcCal || !in.calibrationPending) {
    // RestoreCalibration turns down an input whose codes count as applied, so the mark is cleared
    // first.
    in.calApplied = false;
    if (RestoreCalibration(input, false)) return QV_STATUS_SUCCESS;
  }
  in.dcAttained = true;
  // The calibration source takes the input's path off its coupling; switching it off restores it.
  QV_STATUS status = ResetAdc();
  if (status == QV_STATUS_SUCCESS) status = CalibrateOffsets(input);
  if (status == QV_STATUS_SUCCESS) status = CalibrateGain(input);
  if (status == QV_STATUS_SUCCESS) status = CalibratePosition(input);
  if (status != QV_STATUS_SUCCESS) {
    // Also on failure the input goes back to its own signal; CalibrateOffsets may have left the
    // calibration source on.
    SelectCalSource(input, 0, kCalSettle);
    return status;
  }
  // Codes found while the board warms up are used, not kept for reuse.
  CalEntry(input).valid = WarmedUp();
  in.calibrationPending = false;
  in.calApplied = true;
  status = SelectCalSource(input, 0, kCalSettle);
  if (status != QV_STATUS_SUCCESS) return status;
  return WriteDcOffset(input, in.dcOffset);
}

// Calibrates the inputs when one of them asks for it or debugCalSrc is set; otherwise, or with
// neverCalibrateDc, only the DC offsets are written again and the first failure is returned.
QV_STATUS CQuendaDevice::CalibrateFrontEnds() {
  bool requested = false;
  for (uint32_t channel = 1; channel <= channels(); ++channel) requested = requested || inputs_[MapChannelToInput(channel) - 1].calibrationPending;
  if ((!requested && !quenda_.debugCalSrc) || quenda_.neverCalibrateDc) {
    QV_STATUS status = QV_STATUS_SUCCESS;
    for (uint32_t channel = 1; channel <= channels(); ++channel) {
      const uint32_t input = MapChannelToInput(channel);
      const QV_STATUS written = WriteDcOffset(input, inputs_[input - 1].dcOffset);
      if (status == QV_STATUS_SUCCESS) status = written;
    }
    return status;
  }
  // New front-end codes call for the other two calibrations again, so both are marked before the
  // work starts.
  msCalibrationPending = timingCalibrationPending = true;
  QV_STATUS result = EnterCalibrationMode(true, kCalFrontEnd);
  if (result != QV_STATUS_SUCCESS) return result;
  for (uint32_t channel = 1; channel <= channels(); ++channel) {
    const uint32_t input = MapChannelToInput(channel);
    const QV_STATUS status = CalibrateChannel(input);
    if (quenda_.debugCalSrc && inputs_[input - 1].filter) SelectCalSource(input, 1, kCalSettle);
    // A failed channel does not stop the next one, and calibration mode is still left below; the
    // last failure is what the caller gets.
    if (status != QV_STATUS_SUCCESS) {
      char text[48];
      std::snprintf(text, sizeof text, "%d, Channel %u code %d", status, channel, status % 65536);
      LogEvent(eventLog, QVDRV_MSG_CALIBRATION_ERROR, text, 1);
      result = status;
    }
  }
  // Leaving the calibration's rate may mark the inputs again: what was calibrated stays done.
  bool pending[2] = {inputs_[0].calibrationPending, inputs_[1].calibrationPending};
  const QV_STATUS left = EnterCalibrationMode(false, kCalFrontEnd);
  inputs_[0].calibrationPending = pending[0];
  inputs_[1].calibrationPending = pending[1];
  return result != QV_STATUS_SUCCESS ? result : left;
}

}  // namespace qv::kdrv::quenda
