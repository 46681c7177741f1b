// The record's life and its three threads: the event watcher (driver trigger and end of
// acquisition), the completion watcher (ends of asynchronous transfers) and the job thread that
// runs the asynchronous transfers.
#include "QvSystemRecord.h"

#include <stdexcept>
#include <utility>

#include "QvGuard.h"
#include "QvLowerLayers.h"
#include "QvSync.h"
#include "QvSystemTable.h"
#include "QvThread.h"

namespace qv::api {
namespace {

constexpr uint32_t kThreadStopTimeoutMs = CSystemJobQueue::kStopTimeoutMs;

void CallBack(QV_CALLBACK_FNC callback, QV_SYSTEM_HANDLE handle, uint32_t channel) {
  if (!callback) return;
  QVCALLBACK_INFO info{sizeof(QVCALLBACK_INFO), handle, channel, 0};
  callback(&info);
}

// Driver trigger: the application's trigger event. Driver end of acquisition: the application's
// end-of-acquisition event and, unless the system is locked, the callback (outside the API lock).
void WatchEvents(const SystemRecordPtr& record, HANDLE stop) {
  QVSSM_SYSTEM_RECORD& r = *record;
  const HANDLE waits[] = {stop, r.driverTrigger, r.driverEndOfAcquisition};
  for (;;) {
    const uint32_t woke = os::WaitForMultipleObjects(3, waits, false, os::INFINITE);
    if (woke == os::WAIT_OBJECT_0) return;
    if (woke == os::WAIT_OBJECT_0 + 1) {
      std::lock_guard lock(ApiLock());
      if (r.locked || r.Raise(QVSSM_EVENT_HW_EVENT)) os::SetEvent(r.appTrigger);
    } else if (woke == os::WAIT_OBJECT_0 + 2) {
      bool callBack = false;
      {
        std::lock_guard lock(ApiLock());
        if (r.locked) {
          os::SetEvent(r.appEndOfAcquisition);
        } else if (r.Raise(QVSSM_EVENT_HW_EVENT)) {
          os::SetEvent(r.appEndOfAcquisition);
          callBack = true;
        }
      }
      if (callBack) CallBack(r.endOfAcquisitionCallback, r.handle, 0);
    } else {
      os::Sleep(1);  // a failed wait is retried
    }
  }
}

// Closes the transfer of one slot: its result entry, the last token's finished bit, done on the
// state machine, the caller's event; then the end-of-transfer callback outside the API lock.
void CompleteTransfer(QVSSM_SYSTEM_RECORD& r, size_t index) {
  uint32_t token = 0;
  {
    std::lock_guard api(ApiLock());
    RequestSlot& slot = r.slots[index];
    {
      std::lock_guard lock(r.asyncLock);
      if (!slot.inUse) return;  // a stray signal
      token = slot.token;
    }
    QVDRV_ASYNC_TRANSFER_RESULT driverResult{};
    Lower().DrvGetAsyncTransferDataResult(r.handle, static_cast<uint8_t>(token >> 16),
                                          &driverResult, false);
    HANDLE appEvent = 0;
    {
      std::lock_guard lock(r.asyncLock);
      r.results.push_front({token, slot.status, driverResult.TransferCount});
      if (r.results.size() > kResultsKept) r.results.pop_back();
      if (SameToken(token, r.lastToken))
        r.lastToken = (r.lastToken & ~kTokenStarted) | kTokenFinished;
      appEvent = std::exchange(slot.appEvent, 0);
      slot = RequestSlot{.complete = slot.complete};
    }
    r.Raise(QVSSM_EVENT_DONE);
    if (appEvent) os::SetEvent(appEvent);
  }
  CallBack(r.endOfTransferCallback, r.handle, token >> 16);
}

void WatchCompletions(const SystemRecordPtr& record, HANDLE stop) {
  QVSSM_SYSTEM_RECORD& r = *record;
  HANDLE waits[1 + kRequestSlots] = {stop};
  for (size_t i = 0; i < kRequestSlots; ++i) waits[1 + i] = r.slots[i].complete;
  for (;;) {
    const uint32_t woke = os::WaitForMultipleObjects(1 + kRequestSlots, waits, false, os::INFINITE);
    if (woke == os::WAIT_OBJECT_0) return;
    if (woke > os::WAIT_OBJECT_0 && woke <= os::WAIT_OBJECT_0 + kRequestSlots) {
      CompleteTransfer(r, woke - os::WAIT_OBJECT_0 - 1);
    } else {
      os::Sleep(1);  // a failed wait is retried
    }
  }
}

// The job of one asynchronous transfer. The token is marked started before the driver call, under
// the lock its completion takes, so a transfer that ends before the call returns is still closed
// as finished.
void AsyncTransferJob(QVSSM_SYSTEM_RECORD& r, size_t index, OUT_PARAMS_TRANSFERDATA* result) {
  r.Raise(QVSSM_EVENT_TRANSFER);
  r.Raise(QVSSM_EVENT_READ);
  RequestSlot& slot = r.slots[index];
  IN_PARAMS_TRANSFERDATA request;
  uint32_t token = 0;
  {
    std::lock_guard lock(r.asyncLock);
    request = slot.request;
    token = slot.token;
    if (SameToken(token, r.lastToken)) {
      r.lastToken |= kTokenStarted;
      r.lastStatus = QV_STATUS_SUCCESS;
    }
  }
  const QV_STATUS status = Lower().DrvTransferData(r.handle, request, result);
  if (status >= 0) return;
  // Refused: the completion watcher closes the transfer with this status.
  {
    std::lock_guard lock(r.asyncLock);
    slot.status = status;
    if (SameToken(token, r.lastToken)) r.lastStatus = status;
  }
  os::SetEvent(slot.complete);
}

}  // namespace

QVSSM_SYSTEM_RECORD::QVSSM_SYSTEM_RECORD(QV_SYSTEM_HANDLE systemHandle)
    : handle(systemHandle), machine(systemHandle) {
  for (RequestSlot& slot : slots) {
    slot.complete = os::CreateEvent(false, false);
    if (!slot.complete) throw std::runtime_error("system record: no transfer event");
  }
}

QVSSM_SYSTEM_RECORD::~QVSSM_SYSTEM_RECORD() {
  for (HANDLE event : {driverTrigger, driverEndOfAcquisition, appTrigger, appEndOfAcquisition}) {
    if (event) os::CloseHandle(event);
  }
  for (RequestSlot& slot : slots) {
    if (slot.complete) os::CloseHandle(slot.complete);
  }
}

void QVSSM_SYSTEM_RECORD::RaiseOrFail(int32_t event) {
  if (!Raise(event)) throw StatusError(QV_E_INVALID_STATE);
}

QV_STATUS AcquisitionStatus(QVSSM_SYSTEM_RECORD& record) {
  // The state machine is not kept while the system is locked: then the driver answers.
  if (record.HasDriverEvents() && !record.locked) {
    switch (record.machine.GetStateId()) {
      case SSM_Wait: return QV_ACQUISITION_WAIT_TRIGGER;
      case SSM_Busy: return QV_ACQUISITION_BUSY;
      case SSM_DataReady: return QV_ACQUISITION_READY;
      default: break;
    }
  }
  uint32_t status = QV_ACQUISITION_READY;
  const QV_STATUS result = Lower().DrvGetAcquisitionStatus(record.handle, &status);
  os::SwitchToThread();
  return result < 0 ? result : static_cast<QV_STATUS>(status);
}

void StartSystemThreads(const SystemRecordPtr& record) {
  if (record->HasDriverEvents()) {
    record->eventWatcher = os::Thread([record](HANDLE stop) { WatchEvents(record, stop); },
                                      os::THREAD_PRIORITY_HIGHEST);
    record->completionWatcher = os::Thread(
        [record](HANDLE stop) { WatchCompletions(record, stop); }, os::THREAD_PRIORITY_HIGHEST);
    record->completionWatcherId = record->completionWatcher.id();
  }
  record->jobs = std::make_unique<CSystemJobQueue>();
}

void EndSystemThreads(QVSSM_SYSTEM_RECORD& record) {
  EndThread(record.eventWatcher, kThreadStopTimeoutMs);
  EndThread(record.completionWatcher, kThreadStopTimeoutMs);
  // Queued jobs hold the record: dropped here, outside the queue's lock.
  if (record.jobs) record.jobs->Stop();
  // Nobody closes the transfers still in the slots now: wake their callers.
  std::lock_guard lock(record.asyncLock);
  for (RequestSlot& slot : record.slots) {
    if (slot.appEvent) os::SetEvent(std::exchange(slot.appEvent, 0));
  }
}

void QueueTransferJob(const SystemRecordPtr& record, size_t slot, OUT_PARAMS_TRANSFERDATA* result) {
  record->jobs->Push([record, slot, result] { AsyncTransferJob(*record, slot, result); });
}

}  // namespace qv::api
