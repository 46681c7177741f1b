// The Medra boards' calibration: their DAC map and block defaults, the calibration captures'
// rate, and the timing calibration that matches each channel's two converters in time.
#include <array>
#include <numeric>

#include "QvMedraDevice.h"

namespace qv::kdrv::medra {

namespace {

// The timing set-up: both channels at 4000 mV, AC, 50 Ohm (range index 13) on the AC timing
// signal (calibration source kind 3), captured in dual-channel mode.
constexpr uint32_t kTimingRange = 4000, kTimingImpedance = 50, kTimingRangeIndex = 13;
constexpr uint32_t kTimingSource = 3, kModeDual = 2;
constexpr int16_t kNotCalibrated = 4095;
// Per channel the timing channel of its main converter (the reference, at 5/5) and of its second
// converter (the odd samples, searched).
constexpr uint32_t kReferenceTiming[2] = {1, 3}, kMeasuredTiming[2] = {0, 2};
constexpr uint32_t kReferenceTrim = 5;
constexpr uint32_t kTimingChannels[] = {0, 1, 2, 3};
constexpr uint32_t kEntryBytes[] = {0, 1, 2, 3, 4, 5, 6, 7};

constexpr std::array<uint8_t, 24> kUnmeasuredTiming = [] {
  std::array<uint8_t, 24> bytes{};
  std::iota(bytes.begin(), bytes.end(), uint8_t{8});  // the entries of the interleaved classes 1 to 3
  return bytes;
}();

}  // namespace

// Per channel: the second converter's offset (6, 8) and the main one's (5, 7), then the gains
// (2, 4 and 1, 3). Gain trials carry control 8; the direct input's gain codes are mid-scale.
const CAL_DAC_MAP kMedraCalDacs = {.codes = {{6, 5, 2, 1}, {8, 7, 4, 3}},
                                   .mainOffsetCode = kFeSecondOffset,
                                   .mainGainCode = kFeSecondGain,
                                   .dcOffset = {9, 10},
                                   .reference = 15,
                                   .trialControl = 8,
                                   .directInputGain = {2048, 2048},
                                   .pairByTiming = false};

const CAL_BLOCK_DEFAULTS kMedraCalDefaults = {
    .secondCodesMidscale = false,
    .unmeasuredTimingBytes = kUnmeasuredTiming,
    .channelOffsets = {1815, 1810, 2048, 1815, 1810, 2048},
    .externalOffset = 2070,
    .trigAddrOffsets = {{16, 14}, {16, 14}, {9, 7}, {9, 7}, {10, 7}, {10, 8}, {6, 4}, {6, 4}, {4, 1}, {3, 0}, {2, 0},
                        {2, 0},   {2, 0},   {1, 0}, {1, 0}, {1, 0},  {0, 0},  {0, 0}, {0, 0}, {0, 0}, {0, 0}},
    .digitalTrigAddrOffset = 3,
    .extra = {15, 13, 10, 8},
};

int64_t CMedraDevice::CalibrationSampleRate(int64_t rate, bool externalClock) const {
  if (externalClock) return rate <= 100'000'000 ? 100'000'000 : 160'000'000;
  return std::max<int64_t>(rate, 40'000'000);
}

// ---- timing calibration ----

QV_STATUS CMedraDevice::CalibrateTimingFft() {
  TraceCalibration(1, "CalibrateTimingFft");
  QV_STATUS status;
  if (IsTimingCalReusable()) {
    status = WriteCachedTimingTrims();
  } else {
    ForgetCalibratedFrontEnds();
    status = SetupForFftCalib(true);
    for (uint32_t channel = 1; channel <= 2 && status >= 0; ++channel) status = CalibrateTimingChannelFft(channel);
    // Also after a set-up that failed part-way: what it changed is given back.
    const QV_STATUS restored = SetupForFftCalib(false);
    if (status >= 0) status = restored;
  }
  if (status >= 0) SetLastTimingClass(static_cast<int32_t>(GetSampleRateClass()));
  return status;
}

bool CMedraDevice::IsTimingCalReusable() const { return TimingCalReusable(kEntryBytes, false); }

QV_STATUS CMedraDevice::WriteCachedTimingTrims() { return WriteStoredTimingTrims(kTimingChannels); }

QV_STATUS CMedraDevice::SetupForFftCalib(bool on) {
  TraceCalibration(1, "SetupForFftCalib");
  if (!on) {
    // The restores set nothing up for calibration; a failing step leaves the flag set.
    SetCalibrating(true);
    AllocateFftWorkArea(false);
    QV_STATUS status = RestoreAcquisitionConfig();
    for (uint32_t channel = 1; channel <= 2 && status == QV_STATUS_SUCCESS; ++channel) status = SelectCalSource(channel, 0);
    for (uint32_t channel = 1; channel <= 2 && status == QV_STATUS_SUCCESS; ++channel) {
      const FRONT_END_SETTINGS& s = timingSavedFrontEnds_[channel - 1];
      status = SetupChannelFrontEnd(channel, s.range, s.coupling, s.impedance, s.dcOffset);
    }
    if (status == QV_STATUS_SUCCESS) SetCalibrating(false);
    return status;
  }
  for (uint32_t channel = 1; channel <= 2; ++channel) timingSavedFrontEnds_[channel - 1] = frontEnd(channel);
  for (uint32_t channel = 1; channel <= 2; ++channel) {
    // Measured afresh at the timing range: the front-end calibration runs in the set-up.
    calibration_.frontEnd[channel][kTimingRangeIndex][kFeOffset] = kNotCalibrated;
    const QV_STATUS status = SetupChannelFrontEnd(channel, kTimingRange, kCouplingAcFlag, kTimingImpedance);
    if (status < 0) return status;
  }
  SetCalibrating(true);
  const QV_STATUS status = ApplyTimingCaptureConfig(kModeDual);
  if (status != QV_STATUS_SUCCESS) return status;
  return AllocateFftWorkArea(true);
}

QV_STATUS CMedraDevice::CalibrateTimingChannelFft(uint32_t channel) {
  TraceCalibration(channel, "CalibrateTimingChannelFft");
  QV_STATUS status = SelectCalSource(channel, kTimingSource);
  if (status != QV_STATUS_SUCCESS) return status;
  const uint32_t reference = kReferenceTiming[channel - 1], measured = kMeasuredTiming[channel - 1];
  SetTimingTrim(reference, kReferenceTrim, false, false);
  SetTimingTrim(reference, kReferenceTrim, false, true);
  SetTimingTrim(reference, 0, true, false);
  SetTimingTrim(measured, 0, false, false);
  SetTimingTrim(measured, 0, false, true);
  SetTimingTrim(measured, 0, true, false);
  status = SearchTimingTrims(measured, reference, channel);
  const QV_STATUS source = SelectCalSource(channel, 0);
  return status != QV_STATUS_SUCCESS ? status : source;
}

}  // namespace qv::kdrv::medra
