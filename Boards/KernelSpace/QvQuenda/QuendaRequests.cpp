// The parameter ids whose answer differs on the high-speed boards; every other id is the
// generation's (BoardParams.cpp).
#include <algorithm>
#include <iterator>

#include "QvQuendaDevice.h"

namespace qv::kdrv::quenda {

using namespace qv::kernel;

namespace {

// Ids these boards do not serve, by request.
constexpr uint32_t kUnservedGet[] = {15, 16};
constexpr uint32_t kUnservedSet[] = {13, 14, 15, 16, 32, 35};
constexpr uint32_t kParamTimeStampClock = 10, kParamAddonFlashWrite = 21, kParamTriggerOut = 44, kParamClockOut = 50;
constexpr uint32_t kParamTriggerOutLevel = 46;
constexpr uint32_t kParamSendDac = 27, kParamSaveCalibration = 36, kParamCalibMode = 47;
constexpr uint32_t kParamMsCalSource = 53, kParamSkewCorrection = 54, kParamExtTriggerTest = 55;
constexpr uint32_t kParamGeometryOverhead = 56;
constexpr uint32_t kParamTriggerLevelCode = 39, kParamTriggerGainCode = 43;
// What id 56 adds to the geometry's overhead.
constexpr uint32_t kGeometryHeader = 32;

bool Listed(const uint32_t* ids, size_t count, uint32_t id) {
  for (size_t i = 0; i < count; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

// Ids 39 and 43: a board by its number, one of its engines and the engine's code.
struct TRIGGER_CODE_RECORD {
  uint32_t size;
  uint8_t board;
  uint8_t engine;
  int16_t code;
};
// The record is exchanged with user space as raw bytes: 4 + 1 + 1 + 2 with no padding.
static_assert(sizeof(TRIGGER_CODE_RECORD) == 8);

}  // namespace

// Finds the calibration code that belongs to an engine's applied settings, or null for an engine
// the board does not have. The result points into calBlock_, so a write through it changes the
// block in memory.
int16_t* CQuendaDevice::TriggerCode(bool level, uint32_t engine) {
  if (engine >= TriggerEnginesPerBoard()) return nullptr;
  const QUENDA_ENGINE& e = applied_[engine];
  // Six codes a kind: engine 1's three conditions, then the other engines'; the channel's level
  // and gain codes, then the external trigger's levels and gains by its range.
  const uint32_t k = (engine == 1 ? 0 : 3) + std::min(e.condition, 2u);
  uint32_t group = level ? 0 : 1;
  if (e.input < 0) group = (level ? 2 : 4) + (e.range == 2000 ? 0 : 1);
  return &calBlock_.triggerCodes[group * 6 + k];
}

// Serves both directions with one record. It is read even for a get, because it names the board
// and the engine, and the board may be another one than the device that received the request. A
// set changes only the code in memory.
QV_STATUS CQuendaDevice::TriggerCodeRequest(uint32_t id, UserAddress record, bool write) {
  TRIGGER_CODE_RECORD r;
  if (!ReadUser(record, &r, sizeof r)) return QV_E_INVALID_POINTER;
  auto* board = static_cast<CQuendaDevice*>(FindBoardByNumber(r.board));
  if (!board) return QV_E_CARD_INDEX;
  int16_t* code = board->TriggerCode(id == kParamTriggerLevelCode, r.engine);
  if (!code) return QV_E_TRIGGER_INDEX;
  if (write) {
    *code = r.code;
    return QV_STATUS_SUCCESS;
  }
  r.code = *code;
  return WriteUser(record, &r, sizeof r) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
}

// Returns true when the id is settled here, with the outcome in status, be it an answer or a
// refusal. False leaves status untouched and the id to the generation's handling.
bool CQuendaDevice::GetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  auto answer = [&](const void* data, size_t length) {
    *status = WriteUser(record, data, length) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    return true;
  };
  // Refused ids also return true; false would pass them on to the generation's handling instead of
  // rejecting them.
  if (Listed(kUnservedGet, std::size(kUnservedGet), id)) {
    *status = QV_E_PARAMETER_ID;
    return true;
  }
  switch (id) {
    case kParamTriggerLevelCode:
    case kParamTriggerGainCode:
      *status = TriggerCodeRequest(id, record, false);
      return true;
    // Two words go out, the second fixed at 0, so the caller's record must have room for 8 bytes.
    case kParamTimeStampClock: {
      const uint32_t words[2] = {SegmentTimeStampClock(), 0};
      return answer(words, sizeof words);
    }
    case kParamTriggerOut:
      *status = QV_E_INVALID_FUNCTION;
      return true;
    case QV_PARAM_CAPS_RECORD: {
      QVDRV_CAPS_SEGMENT_QUENDA caps;
      FillCapsRecord(caps);
      return answer(&caps, sizeof caps);
    }
    case kParamClockOut: {
      const auto selection = static_cast<uint16_t>(quenda_.clockOut);
      return answer(&selection, sizeof selection);
    }
    case kParamGeometryOverhead: {
      const uint32_t bytes = kGeometryHeader + GetGeometryOverhead(acquisition().Mode);
      return answer(&bytes, sizeof bytes);
    }
    default:
      return false;
  }
}

// Follows the same convention as GetFamilyParams: true means settled here, with the outcome in
// status. Several ids act as switches or steps and don't read the record at all.
bool CQuendaDevice::SetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  if (Listed(kUnservedSet, std::size(kUnservedSet), id)) {
    *status = QV_E_PARAMETER_ID;
    return true;
  }
  switch (id) {
    case kParamTriggerLevelCode:
    case kParamTriggerGainCode:
      *status = TriggerCodeRequest(id, record, true);
      return true;
    case kParamTriggerOut: {
      // Accepted without effect: the boards have no trigger output to drive.
      uint32_t value = 0;
      *status = ReadUser(record, &value, sizeof value) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
      return true;
    }
    case kParamTriggerOutLevel:
      *status = QV_E_INVALID_FUNCTION;
      return true;
    case kParamAddonFlashWrite: {
      FLASH_REQUEST request;
      *status = ReadFlashRequest(record, &request, AddonFlashSize());
      if (*status != QV_STATUS_SUCCESS) return true;
      // The bytes are copied into kernel memory before the flash is touched, so a bad user pointer
      // or a failed allocation leaves the flash as it was.
      PoolBuffer bytes(request.length);
      if (!bytes.as<uint8_t>()) {
        *status = QV_E_KERNEL_MEMORY;
      } else if (!ReadUser(request.buffer, bytes.as<uint8_t>(), request.length)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        // The flash engine's 0 (a byte that would not program, a part that stayed busy) is a failure.
        *status = WriteAddonFlash(bytes.as<uint8_t>(), request.offset, request.length, 0);
        *status = FlashWriteResult(*status, request.offset);
      }
      // The identity may have been rewritten: the system's first option word follows it.
      if (*status == QV_STATUS_SUCCESS) *status = ReadAddonIdentity(false);
      // The new options are published and the add-on reset only after the write and the identity
      // read have both succeeded; the first failure is what the caller sees.
      if (*status == QV_STATUS_SUCCESS) {
        systemRecord()->info.AddonOptions = addon_.options;
        ResetAddonBoard();
      }
      return true;
    }
    // Writes a raw code to any calibration DAC of the named board. It bypasses the cached codes,
    // so the next SetCalCode for that DAC replaces it. The 16-bit value is taken as signed: 0xFFFF
    // is sent as -1.
    case kParamSendDac: {
      struct {
        uint32_t size;
        uint8_t board, flag, dac, reserved;
        uint16_t value, reserved2;
      } dac;
      if (!ReadUser(record, &dac, sizeof dac)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        // The cast relies on the boards found by number being of this family.
        auto* board = static_cast<CQuendaDevice*>(FindBoardByNumber(dac.board));
        *status = board ? board->WriteCalDac(dac.dac, static_cast<int16_t>(dac.value), 0) : QV_E_CARD_INDEX;
      }
      return true;
    }
    case kParamSaveCalibration: {
      uint32_t flags = 0;
      // The flash engine's 0 (a byte that would not program, a part that stayed busy) is a failure.
      if (!ReadUser(record, &flags, sizeof flags)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        *status = FlashWriteResult(SaveCalBlock(flags), CalBlockAddress());
      }
      return true;
    }
    case kParamCalibMode: {
      struct {
        uint32_t size;
        uint16_t channel, reserved;
        uint32_t kind, reserved2;
      } mode;
      if (!ReadUser(record, &mode, sizeof mode)) {
        *status = QV_E_INVALID_POINTER;
        return true;
      }
      // The channel counts across the whole system: it first selects the board, then becomes that
      // board's own channel, and last the input the channel is mapped to.
      CQuendaDevice* board = FindBoardForChannel(mode.channel);
      if (!board) {
        *status = QV_E_CHANNEL_INDEX;
        return true;
      }
      board->SelectCalSource(board->MapChannelToInput(board->BoardChannelOf(mode.channel)), mode.kind, kCalSettle);
      *status = QV_STATUS_SUCCESS;
      return true;
    }
    case kParamClockOut: {
      uint16_t selection = 0;
      if (!ReadUser(record, &selection, sizeof selection)) {
        *status = QV_E_INVALID_POINTER;
        return true;
      }
      *status = QV_STATUS_SUCCESS;
      ForEachSystemBoard([&](CBoardDevice& b) {
        // After the first failure the remaining boards are skipped and that failure is returned;
        // boards already switched keep the new selection.
        if (*status >= 0) *status = static_cast<CQuendaDevice&>(b).SetClockOut(selection);
      });
      return true;
    }
    // Each request moves one step on in a cycle of three: step 1 changes no source, step 2 puts
    // the square source on channel 1's input of the boards, and step 0 switches it off.
    case kParamMsCalSource: {
      // Worked out before the loop, which advances the boards' own counters, so that one decision
      // holds for all of them.
      const uint8_t step = (msCalSourceStep_ + 1) % 3;
      ForEachSystemBoard([&](CBoardDevice& b) {
        auto& board = static_cast<CQuendaDevice&>(b);
        board.msCalSourceStep_ = (board.msCalSourceStep_ + 1) % 3;
        if (step == 2 || step == 0) {
          board.SelectCalSource(board.MapChannelToInput(1), step == 2 ? kCalSourceSquare : 0, kCalSettle);
        }
      });
      *status = QV_STATUS_SUCCESS;
      return true;
    }
    // Flips each board's own flag. The request carries no wanted state, so boards that differed
    // before still differ afterwards.
    case kParamSkewCorrection:
      ForEachSystemBoard([](CBoardDevice& b) {
        auto& board = static_cast<CQuendaDevice&>(b);
        board.skewCorrection_ = !board.skewCorrection_;
      });
      *status = QV_STATUS_SUCCESS;
      return true;
    case kParamExtTriggerTest:
      *status = StepExtTriggerTest();
      return true;
    default:
      return false;
  }
}

// Cycles through three steps, one per request. Step 1 only moves the counter, step 2 feeds the
// edge source to channel 1 with a test trigger, and step 0 switches the source off and configures
// the external trigger from the applied settings again.
QV_STATUS CQuendaDevice::StepExtTriggerTest() {
  extTriggerTestStep_ = (extTriggerTestStep_ + 1) % 3;
  if (extTriggerTestStep_ == 1) return QV_STATUS_SUCCESS;
  // Engine 0 holds the external trigger's settings. Fields still at 0 have not been set, so range
  // 2000, impedance 50 and, when going back, coupling 1 stand in for them.
  const QUENDA_ENGINE external = applied_[0];
  const bool enabled = external.input != 0;
  const uint32_t range = external.range ? external.range : 2000;
  const uint32_t impedance = external.impedance ? external.impedance : 50;
  if (extTriggerTestStep_ == 2) {
    // The edge source at the input of channel 1, seen by a sensitive external trigger.
    SelectCalSource(MapChannelToInput(1), kCalSourceEdge, kCalSettle);
    WriteTriggerSensitivity(1, kCalSensitivity);
    // The test uses level 0, condition 1 and coupling 2 in place of the applied values, but keeps
    // the enable, range and impedance. The last argument is 16 only at range 10000.
    ConfigureExtTrigger(enabled, 0, 1, range, impedance, 2, range == 10000 ? 16 : 0);
  } else {
    SelectCalSource(MapChannelToInput(1), 0, kCalSettle);
    // Puts back the sensitivity from the settings, which step 2 had replaced with the
    // calibration's.
    WriteTriggerSensitivity(1, settings_.dTriggerSensitivity);
    ConfigureExtTrigger(enabled, external.level, external.condition, range, impedance,
                        external.coupling ? external.coupling : 1, 0);
  }
  return QV_STATUS_SUCCESS;
}

}  // namespace qv::kdrv::quenda
