// Initialisation and system ownership: connecting to the resource manager, taking a system for
// the process and giving it back, and the calls that need no open system. Also the state-machine
// debugging exports.
#include <cstring>

#include "QvApi.h"
#include "QvGuard.h"
#include "QvLowerLayers.h"
#include "QvSystemTable.h"
#include "QvThread.h"

namespace {

using namespace qv::api;
namespace os = qv::os;

QV_STATUS MarkInitialisedOnSuccess(QV_STATUS status) {
  if (status >= 0) MarkInitialised();
  return status;
}

// How long a system's driver may still be held by the process that had it before: a process
// that ended is closed by the host a moment after the resource manager sees it gone.
constexpr uint32_t kPreviousOwnerWaitMs = 3000;
constexpr uint32_t kPreviousOwnerPollMs = 10;

// Opens the system in the driver. While the driver still answers that another process holds the
// system, the open is tried again for a while.
QV_STATUS OpenInDriver(QV_SYSTEM_HANDLE handle) {
  const uint32_t start = os::GetTickCount();
  for (;;) {
    const QV_STATUS status = Lower().DrvAcquisitionSystemInit(handle, 1);
    if (status != QV_E_HANDLE_LOCKED || os::GetTickCount() - start >= kPreviousOwnerWaitMs) return status;
    os::Sleep(kPreviousOwnerPollMs);
  }
}

// Answers of the driver's open that say the system cannot be had now: another process still
// holds it, a lock another process holds did not come free, or this user has no resources left.
bool CannotBeHad(QV_STATUS opened) {
  return opened == QV_E_HANDLE_LOCKED || opened == QV_E_LOCK_BUSY || opened == QV_E_NO_RESOURCES;
}

// Opens the system in the driver and creates its record. When the system cannot be had or the
// record cannot be made, the system goes back: cleaned up in the driver and freed at the resource
// manager. Other answers of the driver's open show in the record's creation.
QV_STATUS OpenLockedSystem(QV_SYSTEM_HANDLE handle) {
  const QV_STATUS opened = OpenInDriver(handle);
  if (CannotBeHad(opened)) {
    Lower().RmFreeSystem(handle);
    return opened;
  }
  const QV_STATUS status = qv::Guard([&]() -> QV_STATUS { return CreateSystemRecord(handle); });
  if (status < 0) {
    Lower().DrvAcquisitionSystemCleanup(handle);
    Lower().RmFreeSystem(handle);
  }
  return status;
}

bool NamesKnownSystem(const QV_SYSTEM_HANDLE* handle, uint32_t boardType, uint32_t channelCount,
                      uint32_t sampleBits) {
  return *handle != 0 && boardType == QV_GET_SYSTEM_RELOCK &&
         channelCount == QV_GET_SYSTEM_RELOCK && sampleBits == QV_GET_SYSTEM_RELOCK;
}

}  // namespace

QV_EXPORT QV_STATUS QvInitialize(void) {
  return qv::Guard([]() -> QV_STATUS { return MarkInitialisedOnSuccess(Lower().RmInitialize()); });
}

QV_EXPORT QV_STATUS QvReInitialize(uint16_t mode) {
  return qv::Guard(
      [&]() -> QV_STATUS { return MarkInitialisedOnSuccess(Lower().RmReInitialize(mode)); });
}

QV_EXPORT QV_STATUS QvGetAvailableSystems(void) {
  return qv::Guard([]() -> QV_STATUS {
    return IsInitialised() ? Lower().RmGetAvailableSystems() : QV_E_NOT_INITIALIZED;
  });
}

QV_EXPORT QV_STATUS QvGetSystem(QV_SYSTEM_HANDLE* handle, uint32_t boardType, uint32_t channelCount,
                                uint32_t sampleBits, int16_t index) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!handle) return QV_E_NULL_POINTER;
    if (!IsInitialised()) return QV_E_NOT_INITIALIZED;
    if (NamesKnownSystem(handle, boardType, channelCount, sampleBits)) {
      const QV_STATUS locked = Lower().RmLockSystem(*handle);
      if (locked < 0) return locked;
      return OpenLockedSystem(*handle);
    }
    *handle = 0;
    QV_SYSTEM_HANDLE found = 0;
    const QV_STATUS status =
        Lower().RmGetSystem(boardType, channelCount, sampleBits, &found, index);
    if (status < 0) return status;
    const QV_STATUS opened = OpenLockedSystem(found);
    if (opened < 0) return opened;
    *handle = found;
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvFreeSystem(QV_SYSTEM_HANDLE handle) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = OpenSystem(handle);
    if (record->freeing.exchange(true)) return QV_E_INVALID_HANDLE;  // another call frees it
    // No transfer reaches the driver any more, and the driver's abort ends the ones it runs:
    // they close with what the driver says they wrote, while the system is open in the driver.
    record->jobs->Close();
    if (record->Raise(QVSSM_EVENT_ABORT)) Lower().DrvDo(handle, QV_ACTION_ABORT, nullptr);
    CloseTransfersForRelease(*record);
    // The driver lets the system go before the resource manager may offer it to another
    // process: a process that takes it then can always open it.
    Lower().DrvAcquisitionSystemCleanup(handle);
    const QV_STATUS status = Lower().RmFreeSystem(handle);
    if (status < 0) {
      // The system stays this process's: open in the driver again, as after a reset.
      if (!IsUnloading()) ReopenSystem(*record);
      record->jobs->Reopen();
      record->freeing = false;
      return status;
    }
    DeleteSystemRecord(handle);
    return status;
  });
}

QV_EXPORT QV_STATUS QvGetSystemInfo(QV_SYSTEM_HANDLE handle, QVSYSTEMINFO* info) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!IsInitialised()) return QV_E_NOT_INITIALIZED;
    if (handle & QV_SYSTEM_HANDLE_REFUSED_BIT) return QV_E_INVALID_HANDLE;
    if (!info) return QV_E_NULL_POINTER;
    const uint32_t size = info->Size;
    if (size < 1 || size > sizeof(QVSYSTEMINFO)) return QV_E_STRUCT_SIZE;
    const SystemRecordPtr record = FindSystem(handle);
    {
      std::lock_guard lock(record->configLock);
      std::memcpy(info, &record->info, size);
    }
    std::memcpy(info, &size, sizeof size);
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvBorrowSystem(uint32_t* out, uint32_t, uint32_t, uint32_t, uint32_t) {
  return qv::Guard([&]() -> QV_STATUS {
    if (out) *out = 0;
    return QV_E_INVALID_FUNCTION;
  });
}

QV_EXPORT QV_STATUS QvReleaseSystem(uint32_t) {
  return qv::Guard([]() -> QV_STATUS { return QV_E_INVALID_FUNCTION; });
}

QV_EXPORT QV_STATUS QvGetOptionText(uint32_t boardType, uint32_t kind,
                                    QVOPTION_TEXT_REQUEST* request) {
  return qv::Guard([&]() -> QV_STATUS {
    switch (kind) {
      case QV_OPTION_TEXT_FIRMWARE: return Lower().DrvGetFwOptionText(boardType, request);
      case QV_OPTION_TEXT_HARDWARE: return Lower().DrvGetHwOptionText(boardType, request);
      default: return QV_E_INVALID_PARAMETER;
    }
  });
}

QV_EXPORT QV_STATUS QvGetFwlQviInfo(void* buffer, uint32_t* size) {
  return qv::Guard([&]() -> QV_STATUS { return Lower().DrvGetFwlQviInfo(buffer, size); });
}

// ---- State-machine debugging --------------------------------------------------------------------

QV_EXPORT int32_t QvDebugRetrieveStateName(QV_SYSTEM_HANDLE handle, char* buffer, int32_t size) {
  return qv::Guard(
      [&]() -> QV_STATUS { return OpenSystem(handle)->machine.GetStateName(buffer, size); });
}

QV_EXPORT int32_t QvDebugSetTrace(QV_SYSTEM_HANDLE handle, int32_t on, QV_TRACE_STREAM* stream) {
  return qv::Guard([&]() -> QV_STATUS {
    OpenSystem(handle)->machine.SetTrace(on != 0, stream);
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT int32_t QvDebugPerformTransition(QV_SYSTEM_HANDLE handle, int32_t code) {
  return qv::GuardOr(0, [&] { return OpenSystem(handle)->Raise(code) ? 1 : 0; });
}
