// Transfers, events and callbacks: QvTransfer, QvTransferAS, QvGetTransferASResult,
// QvGetEventHandle, QvRegisterCallbackFnc, and the pass-through calls for streaming and on-board
// processing.
#include <algorithm>

#include "QvApi.h"
#include "QvGuard.h"
#include "QvLowerLayers.h"
#include "QvMemory.h"
#include "QvSync.h"
#include "QvSystemTable.h"
#include "QvThread.h"

namespace {

using namespace qv::api;
namespace os = qv::os;

// The status a closed transfer ended with: 1, or its failure.
QV_STATUS FinishedStatus(QVSSM_SYSTEM_RECORD& r, int32_t token) {
  std::lock_guard lock(r.asyncLock);
  for (const AsyncResult& entry : r.results) {
    if (SameToken(entry.token, static_cast<uint32_t>(token))) return entry.status < 0 ? entry.status : QV_STATUS_SUCCESS;
  }
  return kTransferCutShort;
}

// The record for a transfer: before QvInitialize QV_E_NOT_INITIALIZED, a handle with the refused
// bit QV_E_INVALID_REQUEST, an unknown one QV_E_INVALID_HANDLE.
SystemRecordPtr OpenTransferSystem(QV_SYSTEM_HANDLE handle) {
  if (!IsInitialised()) throw qv::StatusError(QV_E_NOT_INITIALIZED);
  if (handle & QV_SYSTEM_HANDLE_REFUSED_BIT) throw qv::StatusError(QV_E_INVALID_REQUEST);
  return FindSystem(handle);
}

// QvTransferAS once the token is known writable (and set to 0) and the record found.
QV_STATUS QueueTransfer(const SystemRecordPtr& record, const IN_PARAMS_TRANSFERDATA* request,
                        OUT_PARAMS_TRANSFERDATA* result, int32_t* token) {
  if (!record->HasDriverEvents()) return QV_E_ASYNC_NOT_SUPPORTED;
  if (!request) return QV_E_NULL_POINTER;
  // The token carries the channel above its counter; a channel that reaches the token's state
  // bits would make a transfer that never ran answer as running or finished.
  if (request->Channel > kHighestTokenChannel) return QV_E_CHANNEL_INDEX;
  HANDLE appEvent = 0;
  if (request->NotifyEvent) {
    if (!os::IsReadable(request->NotifyEvent, sizeof(HANDLE))) return QV_E_INVALID_POINTER;
    appEvent = *request->NotifyEvent;
  }
  QVSSM_SYSTEM_RECORD& r = *record;
  uint32_t unitBytes = sizeof(int64_t);
  if (request->Mode != QV_TRANSFER_TIMESTAMP) {
    std::lock_guard lock(r.configLock);
    unitBytes = std::max<uint32_t>(r.info.SampleSize, 1);
  }
  size_t index = 0;
  uint32_t newToken = 0;
  {
    std::lock_guard lock(r.asyncLock);
    if (r.freeing) return QV_E_INVALID_HANDLE;
    while (index < kRequestSlots && r.slots[index].inUse) ++index;
    if (index == kRequestSlots) return QV_E_ASYNC_PENDING;
    newToken = (uint32_t{request->Channel} << 16) | ++r.transferCounter;
    RequestSlot& slot = r.slots[index];
    slot.inUse = true;
    slot.request = *request;
    slot.callerResult = result;
    slot.appEvent = appEvent;
    slot.token = newToken;
    slot.unitBytes = unitBytes;
    r.lastToken = newToken;
  }
  if (!QueueTransferJob(record, index, newToken)) {
    // The system is being freed: the transfer never reaches the driver.
    std::lock_guard lock(r.asyncLock);
    r.slots[index] = RequestSlot{.cell = std::move(r.slots[index].cell)};
    return QV_E_INVALID_HANDLE;
  }
  *token = static_cast<int32_t>(newToken);
  return QV_STATUS_SUCCESS;
}

// With an end-of-transfer callback a transfer runs as an asynchronous one, so that the callback
// fires; the caller waits for the event of its own request and gets the transfer's own status
// (a failure when a free or an abort ended it, with the length it wrote).
QV_STATUS TransferWithCallback(const SystemRecordPtr& record, const IN_PARAMS_TRANSFERDATA& request,
                               OUT_PARAMS_TRANSFERDATA* result) {
  HANDLE done = os::CreateEvent(false, false);
  if (!done) return QV_E_MISC;
  IN_PARAMS_TRANSFERDATA own = request;
  own.NotifyEvent = &done;
  int32_t token = 0;
  QV_STATUS status = qv::Guard([&]() -> QV_STATUS { return QueueTransfer(record, &own, result, &token); });
  if (status > 0) {
    os::WaitForSingleObject(done, os::INFINITE);
    status = FinishedStatus(*record, token);
  }
  os::CloseHandle(done);
  return status;
}

}  // namespace

QV_EXPORT QV_STATUS QvTransfer(QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                               OUT_PARAMS_TRANSFERDATA* result) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = OpenTransferSystem(handle);
    if (!request) return QV_E_NULL_POINTER;
    QVSSM_SYSTEM_RECORD& r = *record;
    // On the completion watcher (an end-of-transfer callback) nobody would end the transfer the
    // caller waited for: the transfer then runs synchronously, without callback.
    if (r.endOfTransferCallback.load() && r.completionWatcherId != os::GetCurrentThreadId()) {
      return TransferWithCallback(record, *request, result);
    }

    std::lock_guard lock(ApiLock());
    const bool locked = r.locked;
    if (locked) {
      // A locked system is not watched: it may still be acquiring.
      if (AcquisitionStatus(r) != QV_ACQUISITION_READY) {
        os::Sleep(10);
        if (AcquisitionStatus(r) != QV_ACQUISITION_READY) return QV_STATUS_UNNECESSARY;
      }
    } else {
      r.RaiseOrFail(QVSSM_EVENT_TRANSFER);
      r.RaiseOrFail(QVSSM_EVENT_READ);
    }
    QV_STATUS status = Lower().DrvTransferData(handle, *request, result);
    if (!locked && !r.Raise(QVSSM_EVENT_DONE)) status = QV_E_INVALID_STATE;
    return status;
  });
}

QV_EXPORT QV_STATUS QvTransferAS(QV_SYSTEM_HANDLE handle, const IN_PARAMS_TRANSFERDATA* request,
                                 OUT_PARAMS_TRANSFERDATA* result, int32_t* token) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!os::IsWritable(token, sizeof *token)) return QV_E_INVALID_PARAMETER;
    *token = 0;
    return QueueTransfer(OpenTransferSystem(handle), request, result, token);
  });
}

QV_EXPORT QV_STATUS QvGetTransferASResult(QV_SYSTEM_HANDLE handle, int32_t token, int64_t* result) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = FindSystem(handle);
    if (!result) return QV_E_NULL_POINTER;
    QVSSM_SYSTEM_RECORD& r = *record;
    QV_STATUS state = 0;
    QV_STATUS status = 0;
    uint32_t wanted = 0;
    int64_t value = 0;
    {
      std::lock_guard lock(r.asyncLock);
      wanted = token == -1 ? r.lastToken : static_cast<uint32_t>(token);
      if (!SameToken(wanted, r.lastToken)) return QV_E_ASYNC_TOKEN;
      if (r.lastToken & kTokenStarted) {
        state = QV_TRANSFER_AS_PENDING;
      } else if (r.lastToken & kTokenFinished) {
        state = QV_TRANSFER_AS_FINISHED;
        for (const AsyncResult& entry : r.results) {
          if (SameToken(entry.token, wanted)) {
            value = entry.value;
            break;
          }
        }
      } else {
        return QV_E_INVALID_STATE;  // its job has not started
      }
      status = r.lastStatus;
    }
    // A call the driver refused wrote nothing, whatever the driver keeps of an earlier transfer.
    if (state == QV_TRANSFER_AS_PENDING && status >= 0) {
      QVDRV_ASYNC_TRANSFER_RESULT driverResult{};
      const auto channel = static_cast<uint8_t>((wanted & QV_TRANSFER_TOKEN_MASK) >> 16);
      Lower().DrvGetAsyncTransferDataResult(handle, channel, &driverResult, false);
      value = driverResult.TransferCount;
    }
    *result = value;
    return status < 0 ? status : state;
  });
}

QV_EXPORT QV_STATUS QvGetEventHandle(QV_SYSTEM_HANDLE handle, int32_t type, HANDLE* event) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!IsInitialised()) return QV_E_NOT_INITIALIZED;
    if (handle & QV_SYSTEM_HANDLE_REFUSED_BIT) return QV_E_INVALID_HANDLE;
    if (!event) return QV_E_NULL_POINTER;
    const SystemRecordPtr record = FindSystem(handle);
    HANDLE found = 0;
    switch (type) {
      case QVDRV_EVENT_TRIGGER: found = record->appTrigger; break;
      case QVDRV_EVENT_END_OF_ACQUISITION: found = record->appEndOfAcquisition; break;
      default: return QV_E_EVENT_TYPE;
    }
    if (!found) return QV_E_ASYNC_NOT_SUPPORTED;
    *event = found;
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvRegisterCallbackFnc(QV_SYSTEM_HANDLE handle, int32_t type,
                                          QV_CALLBACK_FNC callback) {
  return qv::Guard([&]() -> QV_STATUS {
    const SystemRecordPtr record = FindSystem(handle);
    if (!record->HasDriverEvents()) return QV_E_ASYNC_NOT_SUPPORTED;
    switch (type) {
      case QV_CALLBACK_END_OF_ACQUISITION: record->endOfAcquisitionCallback = callback; break;
      case QV_CALLBACK_END_OF_TRANSFER: record->endOfTransferCallback = callback; break;
      default: return QV_E_EVENT_TYPE;
    }
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvRegisterStreamingBuffers(QV_SYSTEM_HANDLE handle, uint8_t stream,
                                               QVSTREAM_BUFFER_LIST* buffers, HANDLE* semaphore,
                                               void** streamState) {
  return qv::Guard([&]() -> QV_STATUS {
    OpenSystem(handle);
    return Lower().DrvRegisterStreamingBuffers(handle, stream, buffers, semaphore, streamState);
  });
}

QV_EXPORT QV_STATUS QvReleaseStreamingBuffers(QV_SYSTEM_HANDLE handle, uint8_t stream) {
  return qv::Guard([&]() -> QV_STATUS {
    OpenSystem(handle);
    return Lower().DrvReleaseStreamingBuffers(handle, stream);
  });
}

QV_EXPORT QV_STATUS QvArborCall(QV_SYSTEM_HANDLE handle, QVDRV_ARBOR_REQUEST* request) {
  return qv::Guard([&]() -> QV_STATUS {
    OpenSystem(handle);
    return Lower().DrvArborCall(handle, request);
  });
}
