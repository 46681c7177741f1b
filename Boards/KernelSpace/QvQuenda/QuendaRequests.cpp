// The parameter ids whose answer differs on the high-speed boards; every other id is the
// generation's (BoardParams.cpp).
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
// The time-stamp counter's clocks with the time-stamp option, single and dual channel.
constexpr uint32_t kTimeStampClockSingle = 2'400'000'000u, kTimeStampClockDual = 1'200'000'000u;

bool Listed(const uint32_t* ids, size_t count, uint32_t id) {
  for (size_t i = 0; i < count; ++i) {
    if (ids[i] == id) return true;
  }
  return false;
}

}  // namespace

bool CQuendaDevice::GetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  auto answer = [&](const void* data, size_t length) {
    *status = WriteUser(record, data, length) ? QV_STATUS_SUCCESS : QV_E_INVALID_POINTER;
    return true;
  };
  if (Listed(kUnservedGet, std::size(kUnservedGet), id)) {
    *status = QV_E_PARAMETER_ID;
    return true;
  }
  switch (id) {
    case kParamTimeStampClock: {
      const bool option = acquisition().TimeStampConfig & 0x1;
      const uint32_t clock = channelMode_ == 1 ? kTimeStampClockSingle : kTimeStampClockDual;
      const uint32_t words[2] = {option ? clock : static_cast<uint32_t>(rate_), 0};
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
    default:
      return false;
  }
}

bool CQuendaDevice::SetFamilyParams(uint32_t id, UserAddress record, QV_STATUS* status) {
  if (Listed(kUnservedSet, std::size(kUnservedSet), id)) {
    *status = QV_E_PARAMETER_ID;
    return true;
  }
  switch (id) {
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
      PoolBuffer bytes(request.length);
      if (!bytes.as<uint8_t>()) {
        *status = QV_E_KERNEL_MEMORY;
      } else if (!ReadUser(request.buffer, bytes.as<uint8_t>(), request.length)) {
        *status = QV_E_INVALID_POINTER;
      } else {
        *status = WriteAddonFlash(bytes.as<uint8_t>(), request.offset, request.length, 0);
      }
      // The identity may have been rewritten: the system's first option word follows it.
      if (*status == QV_STATUS_SUCCESS) *status = ReadAddonIdentity(false);
      if (*status == QV_STATUS_SUCCESS) systemRecord()->info.AddonOptions = addon_.options;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qv::kdrv::quenda
