// The record's life and its three threads: the event watcher (driver trigger and end of
// acquisition), the completion watcher (ends of asynchronous transfers) and the job thread that
// runs the asynchronous transfers.
#include "QvSystemRecord.h"

#include <algorithm>
#include <optional>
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
// How long a free waits for the transfers the driver's abort ends.
constexpr uint32_t kAbortedTransfersWaitMs = 500;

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

// A new cell with its own event; throws when the event cannot be made.
std::unique_ptr<TransferCell> NewCell() {
  auto cell = std::make_unique<TransferCell>();
  cell->complete = os::CreateEvent(true, false);
  if (!cell->complete) throw std::runtime_error("system record: no transfer event");
  return cell;
}

// Closes the transfer of one slot: its result entry, the last token's finished bit, the caller's
// result record and event. With onlyEnded, only a transfer whose end the driver (or its refused
// call) has signalled; otherwise also one that has not ended. The caller holds the API lock. The
// token of the transfer closed; none when the slot held none or it was left open.
std::optional<uint32_t> CloseSlot(QVSSM_SYSTEM_RECORD& r, size_t index, bool onlyEnded) {
  RequestSlot& slot = r.slots[index];
  bool askDriver = false;
  bool ended = false;
  uint32_t token = 0;
  {
    std::lock_guard lock(r.asyncLock);
    ended = os::WaitForSingleObject(slot.cell->complete, 0) == os::WAIT_OBJECT_0;
    if (!slot.inUse) {
      if (ended) os::ResetEvent(slot.cell->complete);  // the end of no transfer: not seen again
      return std::nullopt;
    }
    // While its job's driver call runs, the call's answer (a refusal) is yet to come: a driver may
    // set the event inside the call, also for a request it refuses.
    if (onlyEnded && (!ended || slot.token == r.tokenInCall)) return std::nullopt;
    token = slot.token;
    // A request without a buffer was answered at once, and a refused one wrote nothing: the
    // driver keeps no result of either (it may still hold the one of an earlier transfer).
    askDriver = slot.submitted && slot.request.Buffer && slot.status >= 0;
  }
  QVDRV_ASYNC_TRANSFER_RESULT driverResult{};
  if (askDriver) {
    Lower().DrvGetAsyncTransferDataResult(r.handle, static_cast<uint8_t>(token >> 16), &driverResult, false);
  }
  HANDLE appEvent = 0;
  {
    std::lock_guard lock(r.asyncLock);
    int32_t status = slot.status;
    // The driver stopped it early (an abort), or it never ended: it fails, with what it wrote.
    if (status >= 0 && (!ended || driverResult.Status < 0)) status = ended ? driverResult.Status : kTransferCutShort;
    r.results.push_front({token, status, driverResult.TransferCount});
    if (r.results.size() > kResultsKept) r.results.pop_back();
    if (SameToken(token, r.lastToken)) {
      r.lastToken = (r.lastToken & ~kTokenStarted) | kTokenFinished;
      r.lastStatus = status;
    }
    // Until its event is set the driver may still be writing the cell's record: read it only then.
    OUT_PARAMS_TRANSFERDATA result = ended ? slot.cell->result : OUT_PARAMS_TRANSFERDATA{};
    if (status < 0) result.ActualLength = driverResult.TransferCount / slot.unitBytes;
    // At unload the callers' records and events may be gone with the program's exit.
    if (!IsUnloading()) {
      if (slot.callerResult) *slot.callerResult = result;
      appEvent = slot.appEvent;
    }
    if (ended) {
      os::ResetEvent(slot.cell->complete);
    } else if (slot.submitted) {
      // The driver may still set the event and fill the record: the cell stays where it is.
      r.retiredCells.push_back(std::exchange(slot.cell, NewCell()));
      os::SetEvent(r.cellsChanged);
    }
    slot = RequestSlot{.cell = std::move(slot.cell)};
  }
  if (ended) r.Raise(QVSSM_EVENT_DONE);
  if (appEvent) os::SetEvent(appEvent);
  return token;
}

// A transfer whose driver signalled its end: closed under the API lock (unless a closer that
// held it meanwhile has closed it), then the end-of-transfer callback outside it.
void CompleteTransfer(QVSSM_SYSTEM_RECORD& r, size_t index) {
  std::optional<uint32_t> token;
  {
    std::lock_guard api(ApiLock());
    token = CloseSlot(r, index, true);
  }
  if (token) CallBack(r.endOfTransferCallback, r.handle, *token >> 16);
}

// Waits for the slots' ends, except the one whose job's driver call runs: its job changes the
// cells once the call has returned, and its end (set meanwhile, or later) is closed then.
void WatchCompletions(const SystemRecordPtr& record, HANDLE stop) {
  QVSSM_SYSTEM_RECORD& r = *record;
  for (;;) {
    HANDLE waits[2 + kRequestSlots] = {stop, r.cellsChanged};
    size_t slotOf[kRequestSlots] = {};
    uint32_t count = 2;
    {
      std::lock_guard lock(r.asyncLock);
      for (size_t i = 0; i < kRequestSlots; ++i) {
        if (r.slots[i].inUse && r.slots[i].token == r.tokenInCall) continue;
        slotOf[count - 2] = i;
        waits[count++] = r.slots[i].cell->complete;
      }
    }
    const uint32_t woke = os::WaitForMultipleObjects(count, waits, false, os::INFINITE);
    if (woke == os::WAIT_OBJECT_0) return;
    if (woke >= os::WAIT_OBJECT_0 + 2 && woke < os::WAIT_OBJECT_0 + count) {
      CompleteTransfer(r, slotOf[woke - os::WAIT_OBJECT_0 - 2]);
    } else if (woke != os::WAIT_OBJECT_0 + 1) {
      os::Sleep(1);  // a failed wait is retried
    }
  }
}

// The job of one asynchronous transfer. The token is marked started before the driver call, under
// the lock its completion takes; a transfer that ends before the call returns is closed once the
// call has returned, with the call's answer. A slot closed meanwhile (a reset) holds another token or none, and one an abort
// stopped is closed by it: the job sends nothing. A request without a buffer only asks for the
// limits, which every driver answers at once: it is sent without the event and the job ends it
// itself.
void AsyncTransferJob(QVSSM_SYSTEM_RECORD& r, size_t index, uint32_t token) {
  RequestSlot& slot = r.slots[index];
  IN_PARAMS_TRANSFERDATA request;
  TransferCell* cell = nullptr;
  {
    std::lock_guard lock(r.asyncLock);
    if (!slot.inUse || slot.token != token || slot.stopped) return;
    slot.submitted = true;
    r.tokenInCall = token;
    request = slot.request;
    cell = slot.cell.get();
    cell->result = {};  // the record of the cell's last transfer is not this one's
    if (SameToken(token, r.lastToken)) {
      r.lastToken |= kTokenStarted;
      r.lastStatus = QV_STATUS_SUCCESS;
    }
  }
  r.Raise(QVSSM_EVENT_TRANSFER);
  r.Raise(QVSSM_EVENT_READ);
  const bool bare = request.Buffer == nullptr;
  request.NotifyEvent = bare ? nullptr : &cell->complete;
  const QV_STATUS status = Lower().DrvTransferData(r.handle, request, &cell->result);
  // Ended by the job itself, before its call counts as returned: whoever looks then sees the end.
  if (status < 0 || bare) os::SetEvent(cell->complete);
  {
    std::lock_guard lock(r.asyncLock);
    if (status < 0) {
      // Refused: the transfer is closed with this status.
      if (slot.token == token) slot.status = status;
      if (SameToken(token, r.lastToken)) r.lastStatus = status;
    }
    r.tokenInCall = 0;
  }
  r.transferCallEnded.notify_all();
  os::SetEvent(r.cellsChanged);  // the completion watcher waits for this slot again
}

// Waits until the driver call of that transfer's job has returned; true when the transfer is
// still in its slot and has not ended: it reached the driver, and runs there.
bool RunsAfterItsCall(QVSSM_SYSTEM_RECORD& r, uint32_t token) {
  std::unique_lock lock(r.asyncLock);
  r.transferCallEnded.wait(lock, [&] { return r.tokenInCall != token; });
  return std::any_of(r.slots.begin(), r.slots.end(), [&](const RequestSlot& slot) {
    return slot.inUse && slot.token == token && os::WaitForSingleObject(slot.cell->complete, 0) != os::WAIT_OBJECT_0;
  });
}

}  // namespace

QVSSM_SYSTEM_RECORD::QVSSM_SYSTEM_RECORD(QV_SYSTEM_HANDLE systemHandle)
    : handle(systemHandle), machine(systemHandle), cellsChanged(os::CreateEvent(false, false)) {
  if (!cellsChanged) throw std::runtime_error("system record: no event");
  for (RequestSlot& slot : slots) slot.cell = NewCell();
}

QVSSM_SYSTEM_RECORD::~QVSSM_SYSTEM_RECORD() {
  for (HANDLE event : {driverTrigger, driverEndOfAcquisition, appTrigger, appEndOfAcquisition, cellsChanged}) {
    if (event) os::CloseHandle(event);
  }
  for (RequestSlot& slot : slots) {
    if (slot.cell) os::CloseHandle(slot.cell->complete);
  }
  for (const auto& cell : retiredCells) os::CloseHandle(cell->complete);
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
  // No job reaches the driver any more; the one running has returned.
  if (record.jobs) record.jobs->Stop();
  EndThread(record.eventWatcher, kThreadStopTimeoutMs);
  EndThread(record.completionWatcher, kThreadStopTimeoutMs);
  std::lock_guard api(ApiLock());
  CloseSlots(record);
}

bool QueueTransferJob(const SystemRecordPtr& record, size_t slot, uint32_t token) {
  return record->jobs->Push([record, slot, token] { AsyncTransferJob(*record, slot, token); });
}

uint32_t EndQueuedTransfers(QVSSM_SYSTEM_RECORD& record) {
  std::array<bool, kRequestSlots> queued{};
  uint32_t onItsWay = 0;
  {
    std::lock_guard lock(record.asyncLock);
    onItsWay = record.tokenInCall;
    for (size_t index = 0; index < kRequestSlots; ++index) {
      RequestSlot& slot = record.slots[index];
      queued[index] = slot.inUse && !slot.submitted;
      if (queued[index]) slot.stopped = true;
    }
  }
  for (size_t index = 0; index < kRequestSlots; ++index) {
    if (queued[index]) CloseSlot(record, index, false);
  }
  return onItsWay;
}

QV_STATUS AbortTransfers(QVSSM_SYSTEM_RECORD& record) {
  const uint32_t onItsWay = EndQueuedTransfers(record);
  QV_STATUS status = Lower().DrvDo(record.handle, QV_ACTION_ABORT, nullptr);
  // A job's call that was on its way may have reached the driver only after the abort: the
  // transfer then runs whole, unless the driver is told again.
  if (onItsWay && RunsAfterItsCall(record, onItsWay)) {
    const QV_STATUS again = Lower().DrvDo(record.handle, QV_ACTION_ABORT, nullptr);
    if (status >= 0 && again < 0) status = again;
  }
  for (size_t index = 0; index < kRequestSlots; ++index) CloseSlot(record, index, true);
  return status;
}

void CloseSlots(QVSSM_SYSTEM_RECORD& record) {
  for (size_t index = 0; index < kRequestSlots; ++index) CloseSlot(record, index, false);
}

void CloseTransfersForRelease(QVSSM_SYSTEM_RECORD& record) {
  // The completion watcher closes the transfers that end meanwhile.
  const auto driverRuns = [&] {
    std::lock_guard lock(record.asyncLock);
    return std::any_of(record.slots.begin(), record.slots.end(),
                       [](const RequestSlot& slot) { return slot.inUse && slot.submitted; });
  };
  const uint32_t start = os::GetTickCount();
  while (driverRuns() && os::GetTickCount() - start < kAbortedTransfersWaitMs) os::Sleep(1);
  std::lock_guard api(ApiLock());
  CloseSlots(record);
}

}  // namespace qv::api
