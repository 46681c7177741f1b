// The Karst boards' calibration: their DACs, the reference table measured through channel 1's
// front end, the calibration captures' rate, and CalibrateAll over the front ends.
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
constexpr uint32_t kOption380 = 0x8;

}  // namespace

// Offsets 5 and 7, gains 1 and 3, DC offsets 9 and 10, the second converter's offset 8, the
// reference 15; gain trials carry control 9.
const CAL_DAC_MAP kKarstCalDacs = {{5, 7}, {1, 3}, {9, 10}, 8, 15, 9};

FRONT_END_SETTINGS CKarstDevice::frontEnd(uint32_t channel) const {
  const KARST_CHANNEL& c = channels_[channel - 1];
  return {c.range, c.coupling, c.impedance, dcOffset(channel)};
}

int64_t CKarstDevice::CalibrationSampleRate(int64_t rate, bool externalClock) const {
  const bool family380 = firmwareInfo().addonImageInUseOptions & kOption380;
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
  QV_STATUS status = CalibrateFrontEnd(1);
  if (status >= 0) status = CalibrateFrontEnd(2);
  return status;
}

}  // namespace qv::kdrv::karst
