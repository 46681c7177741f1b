// The Karst boards' calibration: their DACs, the reference table measured through channel 1's
// front end, the calibration captures' rate, the timing calibration of the interleaved converters
// and CalibrateAll over both.
#include "QvBoardRegisters.h"
#include "QvKarstDevice.h"

namespace qv::kdrv::karst {

namespace {

constexpr uint32_t kCmdFrontEnd1 = 0x810108;
constexpr uint32_t kCmdCalAdcSetup = 0x810B20;
constexpr uint32_t kCalAdcSetupWords[] = {31, 16};
constexpr uint32_t kReferenceRows = 16;
// Channel 1's front-end word for a range index: 50 Ohm at odd indexes, the range bits of index / 2.
constexpr uint32_t kReferenceRangeBits[8] = {0x38, 0x30, 0x28, 0x18, 0x38, 0x78, 0xB8, 0xF8};

// The timing calibration: channel 1 at 2000 mV, AC, 50 Ohm (range index 11) on the AC timing
// signal (calibration source kind 3), captured in single-channel mode.
constexpr uint32_t kTimingRange = 2000, kTimingImpedance = 50, kTimingRangeIndex = 11;
constexpr uint32_t kTimingSource = 3;
// Timing channel 0 delays the even (first) converter, 3 the odd (second) one.
constexpr uint32_t kEvenTiming = 0, kOddTiming = 3;
constexpr uint32_t kMatchedTrimBytes[] = {0, 4, 3, 7};
constexpr uint32_t kMatchedTimingChannels[] = {kEvenTiming, kOddTiming};
constexpr uint32_t kOddStartTrim = 5;
constexpr uint32_t kStatisticsSamples = 4096;
// The gain match keeps a bit while the even variance is not below the odd one by more than this
// fraction of their sum.
constexpr int64_t kGainMatchFraction = 7000;
constexpr int16_t kNotCalibrated = 4095;

// A 12-bit search of a DAC (trial codes with the trial control, the final one with control 0)
// that keeps each bit the measurement accepts.
template <class Accept>
QV_STATUS SearchDac(CKarstDevice& board, uint32_t dac, uint32_t control, Accept accept, uint32_t* result) {
  uint32_t kept = 0;
  for (uint32_t bit = 2048; bit != 0; bit >>= 1) {
    const uint32_t trial = kept | bit;
    QV_STATUS status = board.WriteCalDac(dac, trial, control);
    CKarstDevice::EVEN_ODD_STATISTICS statistics;
    if (status == QV_STATUS_SUCCESS) status = board.AcquireEvenOddStatistics(1, &statistics);
    if (status != QV_STATUS_SUCCESS) return status;
    if (accept(statistics)) kept = trial;
  }
  *result = kept;
  return board.WriteCalDac(dac, kept);
}

}  // namespace

// Offsets 5 and 7, gains 1 and 3, DC offsets 9 and 10; interleaved, channel 1's second converter
// is channel 2's (offset 8, gain 3), matched by the timing calibration. The reference 15; gain
// trials carry control 9; the direct input's gain codes 0 and 1.
const CAL_DAC_MAP kKarstCalDacs = {.codes = {{5, 8, 1, 3}, {7, 0, 3, 0}},
                                   .mainOffsetCode = kFeOffset,
                                   .mainGainCode = kFeGain,
                                   .dcOffset = {9, 10},
                                   .reference = 15,
                                   .trialControl = 9,
                                   .directInputGain = {0, 1},
                                   .pairByTiming = true};

FRONT_END_SETTINGS CKarstDevice::frontEnd(uint32_t channel) const {
  const KARST_CHANNEL& c = channels_[channel - 1];
  return {c.range, c.coupling, c.impedance, dcOffset(channel)};
}

int64_t CKarstDevice::CalibrationSampleRate(int64_t rate, bool externalClock) const {
  const bool family380 = Is380Family();
  const int64_t low = family380 ? 95'000'000 : 100'000'000;
  if (externalClock) return rate > 210'000'000 ? (family380 ? 380'000'000 : 400'000'000) : low;
  return rate >= 100'000'000 ? rate : low;
}

QV_STATUS CKarstDevice::MeasureCalibReferences(int32_t index) {
  if (index > 15) return QV_E_MISC;
  QV_STATUS status = QV_STATUS_SUCCESS;
  for (uint32_t word : kCalAdcSetupWords) {
    if (status == QV_STATUS_SUCCESS) status = WriteNios(word, kCmdCalAdcSetup);
  }
  const uint32_t first = index < 0 ? 0 : static_cast<uint32_t>(index);
  const uint32_t last = index < 0 ? kReferenceRows - 1 : first;
  for (uint32_t i = first; i <= last && status == QV_STATUS_SUCCESS; ++i) {
    if (GetRangeHalfScale(i) == 0) return QV_E_MISC;
    status = SelectCalSource(1, 1);
    const uint32_t word = ((i & 1) ? 0x8001 : 0x8005) | kReferenceRangeBits[i / 2];
    if (status == QV_STATUS_SUCCESS) status = WriteNios(word, kCmdFrontEnd1);
    if (status == QV_STATUS_SUCCESS) status = MeasureReferenceRow(i);
  }
  const QV_STATUS restored = WriteNios(frontEndWords_[0], kCmdFrontEnd1);
  SelectCalSource(1, 0);
  return status == QV_STATUS_SUCCESS ? restored : status;
}

QV_STATUS CKarstDevice::CalibrateAll() {
  if (!systemRecord() || calibrating()) return QV_STATUS_SUCCESS;
  QV_STATUS status = CalibrateTimingFft();
  if (status < 0) {
    ResetTimingTrims();
    return status;
  }
  status = CalibrateFrontEnd(1);
  if (status >= 0) status = CalibrateFrontEnd(2);
  return status;
}

// ---- timing calibration ----

QV_STATUS CKarstDevice::CalibrateTimingFft() {
  TraceCalibration(1, "CalibrateTimingFft");
  QV_STATUS status;
  if (IsTimingCalReusable()) {
    status = WriteCachedTimingTrims();
  } else {
    status = SetupForFftCalib(true);
    if (status >= 0) status = calibrationSettings().matchGainDc ? CalibrateSecondAD_DcMethod() : CalibrateSecondAD_AcMethod();
    if (status >= 0) status = CalibrateTimingChannelFft();
    const QV_STATUS restored = SetupForFftCalib(false);
    if (status >= 0) status = restored;
  }
  if (status >= 0) SetLastTimingClass(static_cast<int32_t>(GetSampleRateClass()));
  return status;
}

bool CKarstDevice::IsTimingCalReusable() const { return TimingCalReusable(kMatchedTrimBytes, true); }

QV_STATUS CKarstDevice::WriteCachedTimingTrims() {
  if (IsPingPongActive()) {
    const QV_STATUS status = WriteSecondConverterPair();
    if (status != QV_STATUS_SUCCESS) return status;
  }
  return WriteStoredTimingTrims(kMatchedTimingChannels);
}

QV_STATUS CKarstDevice::SetupForFftCalib(bool on) {
  TraceCalibration(1, "SetupForFftCalib");
  if (!on) {
    // Also after a set-up that failed before it was set: the restore calibrates nothing.
    SetCalibrating(true);
    AllocateFftWorkArea(false);
    QV_STATUS status = RestoreAcquisitionConfig();
    if (status == QV_STATUS_SUCCESS) status = SelectCalSource(1, 0);
    if (status == QV_STATUS_SUCCESS) {
      const FRONT_END_SETTINGS& s = timingSavedFrontEnd_;
      status = SetupChannelFrontEnd(1, s.range, s.coupling, s.impedance, s.dcOffset);
    }
    SetCalibrating(false);
    return status;
  }
  timingSavedFrontEnd_ = frontEnd(1);
  // Measured afresh at the timing range: the front-end calibration runs in the set-up below.
  calibration_.frontEnd[1][kTimingRangeIndex][kFeOffset] = kNotCalibrated;
  QV_STATUS status = SetupChannelFrontEnd(1, kTimingRange, kCouplingAcFlag, kTimingImpedance);
  if (status < 0) return status;
  SetCalibrating(true);
  status = ApplyTimingCaptureConfig(kModeSingle);
  if (status == QV_STATUS_SUCCESS) status = SelectCalSource(1, kTimingSource);
  if (status != QV_STATUS_SUCCESS) return status;
  return AllocateFftWorkArea(true);
}

QV_STATUS CKarstDevice::CalibrateSecondAD_AcMethod() {
  TraceCalibration(1, "CalibrateSecondAD_AcMethod");
  const CAL_DAC_MAP& dacs = *family().calDacs;
  // The offset: a bit stays while the odd samples' mean is not above the even ones'.
  uint32_t offset = 0;
  QV_STATUS status = SearchDac(*this, dacs.Dac(1, kFeSecondOffset), dacs.trialControl,
                               [](const EVEN_ODD_STATISTICS& s) { return s.evenMean - s.oddMean >= 0; }, &offset);
  if (status != QV_STATUS_SUCCESS) return status;
  // The gain: a bit stays while the odd variance is not above the even one beyond the margin.
  uint32_t gain = 0;
  status = SearchDac(
      *this, dacs.Dac(1, kFeSecondGain), dacs.trialControl,
      [](const EVEN_ODD_STATISTICS& s) {
        const int64_t difference = int64_t{s.evenVariance} - s.oddVariance;
        const int64_t total = int64_t{s.evenVariance} + s.oddVariance;
        return difference > total / kGainMatchFraction || difference >= total / -kGainMatchFraction;
      },
      &gain);
  if (status != QV_STATUS_SUCCESS) return status;
  RecordSecondConverterPair(static_cast<int32_t>(gain) - calibration_.frontEnd[1][GetInputRangeIndex(1)][kFeGain],
                            static_cast<int32_t>(offset));
  return QV_STATUS_SUCCESS;
}

QV_STATUS CKarstDevice::CalibrateSecondAD_DcMethod() {
  TraceCalibration(1, "CalibrateSecondAD_DcMethod");
  return QV_E_GAIN;
}

QV_STATUS CKarstDevice::AcquireEvenOddStatistics(uint32_t channel, EVEN_ODD_STATISTICS* statistics) {
  const QV_STATUS status = RunCalibrationCapture();
  if (status != QV_STATUS_SUCCESS) return status;
  return MeasureEvenOddStatistics(channel, calibrationCapture(), kStatisticsSamples, statistics);
}

QV_STATUS CKarstDevice::MeasureEvenOddStatistics(uint32_t channel, uint16_t* buffer, uint32_t count,
                                                 EVEN_ODD_STATISTICS* statistics) {
  const QV_STATUS status = ReadCalibrationRecord(static_cast<uint16_t>(GetChannelStep(channel)), buffer, count);
  if (status != QV_STATUS_SUCCESS) return status;
  int64_t even = 0, odd = 0, evenSquares = 0, oddSquares = 0, pairs = 0;
  for (uint32_t i = 0; i + 1 < count; i += 2, ++pairs) {
    const int64_t e = static_cast<int16_t>(buffer[i]), o = static_cast<int16_t>(buffer[i + 1]);
    even += e;
    odd += o;
    evenSquares += e * e;
    oddSquares += o * o;
  }
  if (pairs == 0) return QV_E_CAL_CAPTURE;
  EVEN_ODD_STATISTICS& s = *statistics;
  s.evenMean = even / pairs;
  s.oddMean = odd / pairs;
  s.evenVariance = static_cast<int32_t>(evenSquares / pairs - s.evenMean * s.evenMean);
  s.oddVariance = static_cast<int32_t>(oddSquares / pairs - s.oddMean * s.oddMean);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CKarstDevice::CalibrateTimingChannelFft() {
  TraceCalibration(1, "CalibrateTimingChannelFft");
  SetTimingTrim(kOddTiming, kOddStartTrim, false, false);
  SetTimingTrim(kOddTiming, kOddStartTrim, false, true);
  SetTimingTrim(kOddTiming, 0, true, false);
  const QV_STATUS status = SearchTimingTrims(kEvenTiming, kOddTiming, 1);
  const QV_STATUS source = SelectCalSource(1, 0);
  return status != QV_STATUS_SUCCESS ? status : source;
}

}  // namespace qv::kdrv::karst
