// The calibration data of a board: the working calibration block, its tables rebuilt by the
// valid-word rules against the calibration file's block, loaded from and saved to the add-on
// flash, and the calibration's registry switches.
#include <algorithm>
#include <cstring>

#include "QvBoardDevice.h"
#include "QvFlashMap.h"

namespace qv::kdrv {

using namespace qv::kernel;

namespace {

constexpr uint32_t kMaxCalibrationDelay = 1440;  // minutes

}  // namespace

bool CBoardDevice::KeepsSecondConverterPair() const { return !family().calDacs || family().calDacs->pairByTiming; }

void CBoardDevice::ApplyCalibrationRules(uint32_t tables) {
  const auto* loaded = calibrationFromFile_ ? reinterpret_cast<const CAL_BLOCK*>(calibrationBlock_) : nullptr;
  for (CalTable table : kCalTables) {
    if (tables & table) ApplyCalTableRule(calibration_, loaded, table, *family().calDefaults, digitalTriggerAvailable_);
  }
}

QV_STATUS CBoardDevice::LoadCalibFromAddonFlash() {
  CAL_BLOCK block;
  const QV_STATUS status = ReadAddonFlash(&block, flashmap::kAddonCalibration, sizeof block);
  if (status != QV_STATUS_SUCCESS) return status;
  // Only the tables' bit pairs mean anything (an erased word is every table to be re-measured).
  block.valid &= 0xFFFF0000;
  if (settings_.useDefaultTrigAddrOffset) block.valid &= ~kCalTrigAddrOffsets;
  calibration_ = block;
  // Usable tables stay as the flash has them; each tells what may be reused.
  uint32_t rebuild = 0;
  for (CalTable table : kCalTables) {
    if (!CalTableUsable(block.valid, table)) rebuild |= table;
  }
  openLoopReferences_ = !(rebuild & kCalReferences);
  if (!(rebuild & kCalFrontEnd)) calSettings_.fastDcCal = true;
  if (!(rebuild & kCalTiming)) calSettings_.fastAcCal = true;
  ApplyCalibrationRules(rebuild);
  if (KeepsSecondConverterPair() && !(rebuild & kCalPingPong)) {
    calSettings_.gainDelta = PingPongGainDelta(calibration_);
    calSettings_.pingPongOffset = PingPongOffsetCode(calibration_);
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS CBoardDevice::WriteCalibToAddonFlash(uint32_t bits) {
  CAL_BLOCK& block = calibration_;
  block.valid = SavedValidWord(block.valid, bits);
  // The pair the timing calibration measured (not the stale entry of another range).
  if (KeepsSecondConverterPair() && (block.valid & kCalPingPong)) {
    PingPongGainDelta(block) = static_cast<int16_t>(calSettings_.gainDelta);
    PingPongOffsetCode(block) = static_cast<int16_t>(calSettings_.pingPongOffset);
  }
  return WriteAddonFlash(&block, flashmap::kAddonCalibration, sizeof block, 0);
}

void CBoardDevice::LoadCalibrationSettings(const RegistryKey& parameters) {
  CALIBRATION_SETTINGS& c = calSettings_;
  settings_.useDefaultTrigAddrOffset = parameters.QueryDword("UseDefaultTrigAddrOffset", settings_.useDefaultTrigAddrOffset) != 0;
  auto flag = [&](const char* name, bool current) { return parameters.QueryDword(name, current ? 1u : 0u) != 0; };
  c.fastDcCal = flag("FastDcCal", c.fastDcCal);
  c.fastAcCal = flag("FastAcCal", c.fastAcCal);
  c.noCalibrationDelay = std::min(parameters.QueryDword("NoCalibrationDelay", c.noCalibrationDelay), kMaxCalibrationDelay);
  c.neverCalibrateAc = flag("NeverCalibrateAc", c.neverCalibrateAc);
  c.neverCalibrateDc = flag("NeverCalibrateDc", c.neverCalibrateDc);
  c.traceCalib = parameters.QueryDword("TraceCalib", c.traceCalib);
  c.ignoreCalibError = flag("IgnoreCalibError", c.ignoreCalibError);
  c.debugCalibSource = parameters.QueryDword("DebugCalibSource", c.debugCalibSource);
  // The second converter's pair and its match exist only where the timing calibration matches
  // the pair. Values outside what the DACs can take are ignored.
  if (!KeepsSecondConverterPair()) return;
  const auto gainDelta = static_cast<int32_t>(parameters.QueryDword("GainDelta", static_cast<uint32_t>(c.gainDelta)));
  if (gainDelta >= -4095 && gainDelta <= 4095) c.gainDelta = gainDelta;
  const uint32_t pingPongOffset = parameters.QueryDword("PingPongOffset", static_cast<uint32_t>(c.pingPongOffset));
  if (pingPongOffset < 4096) c.pingPongOffset = static_cast<int32_t>(pingPongOffset);
  c.matchGainDc = flag("MatchGainDc", c.matchGainDc);
}

}  // namespace qv::kdrv
