// Transfers: the checks of QvDrvTransferData, the chunked transfer and the transfer thread of
// CDriverProxy.
#include "QvTransfer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "QvMemory.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::hwlib {
namespace {

// A transfer that the system cannot lock whole moves in chunks of this many bytes.
constexpr uint64_t kChunkBytes = 0x400000;
// Modes that move samples or on-board results; any other mode must ask for time stamps.
constexpr uint32_t kDataModes = 0x4 | 0x8 | QV_TRANSFER_FFT | 0x80000000;
constexpr int64_t kLengthLimit = int64_t{1} << 32;

QVDRV_TRANSFER_REQUEST Wire(const TransferRequest& request, int64_t start, int64_t bytes, void* buffer, bool first,
                            bool last) {
  QVDRV_TRANSFER_REQUEST wire{};
  wire.ProcessingResult = request.processingResult;
  wire.FirstChunk = wire.FirstChunkToo = first;
  wire.LastChunk = last;
  wire.Channel = request.channel;
  wire.Mode = request.mode;
  wire.Segment = request.segment;
  wire.StartAddress = start;
  wire.Length = bytes;
  wire.Buffer = buffer;
  return wire;
}

QVDRV_TRANSFER_REQUEST Whole(const TransferRequest& request, void* buffer) {
  return Wire(request, request.start, request.bytes, buffer, true, true);
}

// The bytes of an actual length the driver reports, never more than the bytes asked for.
uint64_t DeliveredBytes(int64_t actualLength, uint32_t unit, uint64_t asked) {
  uint64_t bytes = 0;
  if (actualLength <= 0) return 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(actualLength), uint64_t{unit}, &bytes)) return asked;
  return std::min(bytes, asked);
}

// A driver's answer bounded by the request: never a length beyond the bytes asked for (a driver
// that counts a sample in fewer bytes than the system's answers more samples than the buffer
// holds).
void BoundToRequest(const TransferRequest& request, OUT_PARAMS_TRANSFERDATA& result) {
  const int64_t most = request.bytes / std::max<uint32_t>(request.unit, 1);
  result.ActualLength = std::min(result.ActualLength, most);
}

// A result from the leading units on, as the caller's buffer sees it.
void ReportFromCallersStart(const TransferRequest& request, OUT_PARAMS_TRANSFERDATA& result) {
  result.ActualStart += request.leadingUnits;
  result.ActualLength = std::max<int64_t>(result.ActualLength - request.leadingUnits, 0);
}

// The caller's part of data that arrived in an aligned area that begins the leading units before
// the caller's buffer: what was delivered after them, reported from the caller's first sample on.
void DeliverFromAligned(const TransferRequest& request, const uint8_t* aligned, OUT_PARAMS_TRANSFERDATA& result) {
  const uint64_t delivered = DeliveredBytes(result.ActualLength, request.unit, static_cast<uint64_t>(request.bytes));
  const uint64_t leading = uint64_t{request.leadingUnits} * request.unit;
  if (delivered > leading) std::memcpy(request.buffer, aligned + leading, delivered - leading);
  ReportFromCallersStart(request, result);
}

std::unique_ptr<uint8_t[]> AlignedArea(int64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
}

}  // namespace

// An asynchronous transfer into a buffer: its argument block, handed from the calling thread to
// the transfer thread once the whole request has been sent (`go`). It owns the event of the
// transfer's requests, its own handle of the caller's event and the aligned area. The caller's
// result record holds the call's answer until the transfer thread writes the outcome into it, just
// before it sets the caller's event (as the driver writes the record of a request it queued when
// it completes it).
struct CDriverProxy::TransferJob {
  TransferJob(CDriverProxy& owner, int systemRow, const TransferRequest& transfer, OUT_PARAMS_TRANSFERDATA* callers)
      : proxy(owner), row(systemRow), request(transfer), inner(transfer), result(callers) {}
  ~TransferJob() {
    for (HANDLE handle : {done, go, notify}) {
      if (handle) os::CloseHandle(handle);
    }
  }
  TransferJob(const TransferJob&) = delete;
  TransferJob& operator=(const TransferJob&) = delete;

  // What the transfer thread does once `go` is set.
  enum class Next : uint8_t { Nothing, AwaitWhole, Chunks };

  CDriverProxy& proxy;
  int row;
  TransferRequest request;  // as the caller's buffer sees it
  TransferRequest inner;    // as it is sent: into the aligned area when there is one
  OUT_PARAMS_TRANSFERDATA* result;
  uint64_t stops = 0;  // the side's stop count when the transfer began
  HANDLE done = 0;     // the event of the transfer's requests
  HANDLE go = 0;
  HANDLE notify = 0;
  std::unique_ptr<uint8_t[]> aligned;
  Next next = Next::Nothing;
  std::shared_ptr<Completion> whole;  // the whole request, which the driver holds (AwaitWhole)
  // The driver's answer for the whole transfer (as sent), and the bytes it promises (at most the
  // bytes asked for).
  OUT_PARAMS_TRANSFERDATA answer{};
  uint64_t promised = 0;
};

QV_STATUS CDriverProxy::TransferData(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result,
                                     HANDLE event) {
  result->ActualStart = 0;
  {
    std::lock_guard guard(sides_[row].lock);
    CurrentSide(row).threadOutcome.valid = false;
  }
  if (event && request.buffer) return StartAsyncTransfer(row, request, result, event);
  if (request.leadingUnits && request.buffer) return TransferAligned(row, request, result);
  const QV_STATUS whole = SendTransferRequest(row, Whole(request, request.buffer), result, event);
  if (whole >= 0) BoundToRequest(request, *result);
  if (whole != QV_E_DMA_BUFFER_TOO_BIG || event) return whole;
  bool kept = false;  // a synchronous request always ends
  return TransferInChunks(row, request, nullptr, result, &kept);
}

QV_STATUS CDriverProxy::TransferAligned(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result) {
  const auto aligned = AlignedArea(request.bytes);
  if (!aligned) return QV_E_MEMORY;
  TransferRequest inner = request;
  inner.buffer = aligned.get();
  inner.leadingUnits = 0;
  const QV_STATUS status = TransferData(row, inner, result, 0);
  if (status >= 0) DeliverFromAligned(request, aligned.get(), *result);
  return status;
}

QV_STATUS CDriverProxy::TransferInChunks(int row, const TransferRequest& request, const TransferJob* job,
                                         OUT_PARAMS_TRANSFERDATA* result, bool* kept) {
  // A request without buffer: the driver answers the actual start and length.
  OUT_PARAMS_TRANSFERDATA chunk{};
  QV_STATUS status = SendTransferOn(OpenedDevice(row), row, Whole(request, nullptr), &chunk, 0, nullptr);
  if (status <= 0) return status;
  const uint32_t unit = std::max<uint32_t>(request.unit, 1);
  uint64_t remaining = DeliveredBytes(chunk.ActualLength, unit, static_cast<uint64_t>(request.bytes));
  const uint64_t count = (remaining + kChunkBytes - 1) / kChunkBytes;
  int64_t firstStart = chunk.ActualStart;
  int64_t length = 0;
  int64_t start = request.start;
  auto* buffer = static_cast<uint8_t*>(request.buffer);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t bytes = std::min(remaining, kChunkBytes);
    chunk = {};
    status = SendChunk(row, Wire(request, start, static_cast<int64_t>(bytes), buffer, i == 0, i + 1 == count), &chunk,
                       job, kept);
    if (status <= 0) break;
    if (i == 0) firstStart = chunk.ActualStart;
    // No chunk reaches past the buffer, whatever length the driver reports.
    const uint64_t advance = DeliveredBytes(chunk.ActualLength, unit, bytes);
    length += static_cast<int64_t>(advance / unit);
    remaining -= advance;
    buffer += advance;
    start += chunk.ActualLength - chunk.HighPart;  // the leading samples came before the start asked
  }
  *result = {firstStart, length, 0, 0};
  return status;
}

QV_STATUS CDriverProxy::SendUnlessStopped(HANDLE device, int row, uint64_t stops, const QVDRV_TRANSFER_REQUEST& request,
                                          OUT_PARAMS_TRANSFERDATA* result, HANDLE event,
                                          std::shared_ptr<Completion>* pending) {
  SystemSide& side = sides_[row];
  {
    std::lock_guard guard(side.transferLock);
    if (side.stops != stops) return QV_E_INVALID_STATE;
    side.sending = true;
  }
  const QV_STATUS status = SendTransferOn(device, row, request, result, event, pending);
  {
    std::lock_guard guard(side.transferLock);
    side.sending = false;
  }
  side.sent.notify_all();
  return status;
}

QV_STATUS CDriverProxy::SendChunk(int row, const QVDRV_TRANSFER_REQUEST& request, OUT_PARAMS_TRANSFERDATA* result,
                                  const TransferJob* job, bool* kept) {
  const HANDLE device = OpenedDevice(row);
  if (!job) return SendTransferOn(device, row, request, result, 0, nullptr);
  std::shared_ptr<Completion> pending;
  const QV_STATUS sent = SendUnlessStopped(device, row, job->stops, request, result, job->done, &pending);
  if (sent != QV_STATUS_ASYNC_ACCEPTED) return sent;
  if (AwaitQueued(row, *pending, job->done) == QueuedEnd::Kept) {
    *kept = true;
    return QV_E_MISC;
  }
  return QueuedStatus(row, *pending, request.Channel);
}

QVDRV_ASYNC_TRANSFER_RESULT CDriverProxy::DriverRecord(int row, uint16_t channel) {
  QVDRV_ASYNC_TRANSFER_RESULT record{};
  if (RequestOn(OpenedDevice(row), IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, &record,
                sizeof record) != QV_STATUS_SUCCESS) {
    return {QV_E_MISC, 0, 0};
  }
  return record;
}

QV_STATUS CDriverProxy::QueuedStatus(int row, const Completion& pending, uint16_t channel) {
  uint32_t bytes = 0;
  if (!os::GetOverlappedResult(0, const_cast<os::OVERLAPPED*>(&pending.overlapped), &bytes, false)) return QV_E_MISC;
  return DriverRecord(row, channel).Status;
}

CDriverProxy::QueuedEnd CDriverProxy::AwaitQueued(int row, const Completion& pending, HANDLE event) {
  SystemSide& side = sides_[row];
  const HANDLE waits[] = {event, side.transferStop};
  // No time limit: a request the driver still works on may still write the buffer, so the
  // transfer ends only with the driver, an abort, a cleanup or the unload.
  if (os::WaitForMultipleObjects(2, waits, false, os::INFINITE) == os::WAIT_OBJECT_0) return QueuedEnd::Completed;
  {
    // The thread's own requests (chunks) on the device it holds; a device that is gone took them
    // along. The stop's request to the driver ends the one the calling thread sent.
    std::lock_guard guard(side.lock);
    if (side.device) os::CancelIo(side.device);
  }
  // The driver may still write the buffer until it lets the request go. Once the device is
  // closed (a cleanup, the unload) the host ends every request of it; one that still has not
  // ended a while later belongs to a host that no longer answers.
  uint32_t closedSince = 0;
  while (pending.Pending()) {
    os::WaitForSingleObject(event, 50);
    if (OpenedDevice(row)) {
      closedSince = 0;
    } else if (!closedSince) {
      closedSince = os::GetTickCount() | 1;
    } else if (os::GetTickCount() - closedSince >= kInFlightDrainMs && pending.Pending()) {
      return QueuedEnd::Kept;
    }
  }
  return QueuedEnd::Stopped;
}

QV_STATUS CDriverProxy::StartAsyncTransfer(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result,
                                           HANDLE event) {
  std::unique_ptr<TransferJob> job(new (std::nothrow) TransferJob(*this, row, request, result));
  if (!job) return QV_E_MEMORY;
  SystemSide& side = sides_[row];
  {
    // A stop that comes from here on (while the call waits for the thread before) is this
    // transfer's: nothing of it is sent.
    std::lock_guard guard(side.transferLock);
    job->stops = side.stops;
  }
  if (request.leadingUnits) {
    job->aligned = AlignedArea(request.bytes);
    if (!job->aligned) return QV_E_MEMORY;
    job->inner.buffer = job->aligned.get();
    job->inner.leadingUnits = 0;
  }
  job->done = os::CreateEvent(true, false);
  job->go = os::CreateEvent(true, false);
  if (!job->done || !job->go) return QV_E_MISC;
  // A handle of the library's own: the caller may close its handle before the transfer ends.
  job->notify = os::DuplicateHandle(event);
  if (!job->notify) return QV_E_INVALID_HANDLE;
  if (!JoinTransferThread(side, kTransferThreadWaitMs)) return QV_E_MISC;
  {
    std::lock_guard guard(side.lock);
    if (!side.transferStop) side.transferStop = os::CreateEvent(true, false);
    if (!side.transferStop) return QV_E_MISC;
    os::ResetEvent(side.transferStop);
  }
  {
    std::lock_guard guard(side.transferLock);
    side.delivering = true;
  }
  // The event tells this transfer's end, as a request issued with it would: it starts reset.
  os::ResetEvent(event);
  // The thread first, waiting for its part: once the request is in the driver, nothing may fail
  // to take it over. A thread that cannot start leaves nothing behind: the job closes its handles.
  TransferJob* handedOver = job.get();
  const HANDLE thread = os::CreateThread(&CDriverProxy::TransferThread, handedOver);
  if (!thread) return QV_E_MISC;
  job.release();
  {
    std::lock_guard guard(side.lock);
    side.transferThread = thread;
    side.transferThreadStops = handedOver->stops;
  }
  TransferJob& j = *handedOver;
  const auto handOver = [&](TransferJob::Next next) {
    j.next = next;
    os::SetEvent(j.go);  // the job is the thread's from here on
  };
  // The whole request, in the driver before the call answers: a stop that follows it reaches it.
  // It carries the job's event, not the caller's: a request the system refuses (it cannot lock the
  // buffer) sets the event it carries, and the caller's watcher would take that for the end.
  QV_STATUS status = SendUnlessStopped(SystemDevice(row), row, j.stops, Whole(j.inner, j.inner.buffer), result,
                                       j.done, &j.whole);
  // The chunks go on the thread; the caller's result receives the actual start and length now,
  // from a request without buffer.
  const bool inChunks = status == QV_E_DMA_BUFFER_TOO_BIG;
  if (inChunks) status = SendTransferRequest(row, Whole(j.inner, nullptr), result, 0);
  if (status < 0) {
    handOver(TransferJob::Next::Nothing);
    return status;
  }
  BoundToRequest(j.inner, *result);
  j.answer = *result;
  j.promised = DeliveredBytes(j.answer.ActualLength, std::max<uint32_t>(j.inner.unit, 1),
                              static_cast<uint64_t>(j.inner.bytes));
  // The caller's record holds the answer from the caller's first sample on.
  if (request.leadingUnits) ReportFromCallersStart(request, *result);
  if (inChunks) {
    handOver(TransferJob::Next::Chunks);
    return QV_STATUS_ASYNC_ACCEPTED;
  }
  if (status == QV_STATUS_ASYNC_ACCEPTED) {
    handOver(TransferJob::Next::AwaitWhole);
    return status;
  }
  // The driver ended the request at once (a read it serves synchronously): its status word.
  FinishTransferJob(j, status, j.answer, false);
  os::SetEvent(j.notify);
  handOver(TransferJob::Next::Nothing);
  return status;
}

uint32_t CDriverProxy::TransferThread(void* argument) {
  std::unique_ptr<TransferJob> job(static_cast<TransferJob*>(argument));
  os::WaitForSingleObject(job->go, os::INFINITE);
  if (job->next == TransferJob::Next::Nothing) return 0;
  bool kept = false;
  try {
    kept = job->proxy.RunTransferJob(*job);
  } catch (...) {
    // No report (out of memory): the driver's record answers for the transfer.
  }
  if (kept) {
    // A request the host never let go may still be written by it: its memory stays, and the
    // caller is not told of an end that has not come.
    KeepWhileHostMayWrite(std::shared_ptr<uint8_t[]>(std::move(job->aligned)));
    return 0;
  }
  os::SetEvent(job->notify);
  return 0;
}

bool CDriverProxy::RunTransferJob(TransferJob& job) {
  if (job.next == TransferJob::Next::AwaitWhole) {
    // The driver ends the whole request, or a stop does; no time limit of the library's.
    if (AwaitQueued(job.row, *job.whole, job.done) == QueuedEnd::Kept) return true;
    FinishTransferJob(job, QueuedStatus(job.row, *job.whole, job.inner.channel), job.answer, true);
    return false;
  }
  OUT_PARAMS_TRANSFERDATA outcome{};
  bool kept = false;
  const QV_STATUS status = TransferInChunks(job.row, job.inner, &job, &outcome, &kept);
  if (kept) return true;
  FinishTransferJob(job, status, outcome, true);
  return false;
}

void CDriverProxy::FinishTransferJob(TransferJob& job, QV_STATUS status, OUT_PARAMS_TRANSFERDATA outcome, bool queued) {
  SystemSide& side = sides_[job.row];
  const uint32_t unit = std::max<uint32_t>(job.inner.unit, 1);
  if (queued) {
    // What the driver really moved: its transfer counter, never more than the request holds. A
    // transfer that a stop cut short of what the driver promised has failed: stopped, unless the
    // driver names another failure (a request cancelled while it waited, or a status the driver
    // kept from before the stop, tell nothing more). A failed transfer delivered what it moved.
    const QVDRV_ASYNC_TRANSFER_RESULT record = DriverRecord(job.row, job.inner.channel);
    const uint64_t moved = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(record.TransferCount, 0)),
                                              static_cast<uint64_t>(job.inner.bytes));
    bool stopped;
    {
      std::lock_guard guard(side.transferLock);
      stopped = side.stops != job.stops;
    }
    if (stopped && (status >= 0 || status == QV_E_MISC) && moved < job.promised) status = QV_E_INVALID_STATE;
    if (status < 0) outcome.ActualLength = static_cast<int64_t>(moved / unit);
  }
  std::lock_guard guard(side.transferLock);
  if (side.delivering) {
    // The caller's part of the aligned area, from its first sample on, and the caller's record:
    // only while no stop has given up waiting for this thread.
    if (job.aligned) DeliverFromAligned(job.request, job.aligned.get(), outcome);
    *job.result = outcome;
  } else {
    outcome.ActualLength = 0;
    if (status >= 0) status = QV_E_INVALID_STATE;
  }
  side.delivering = false;
  std::lock_guard report(side.lock);
  side.threadOutcome = {true, job.request.channel, status,
                        static_cast<int64_t>(DeliveredBytes(outcome.ActualLength, unit, UINT64_MAX))};
}

QV_STATUS CDriverProxy::GetAsyncTransferResult(int row, uint16_t channel, QVDRV_ASYNC_TRANSFER_RESULT* result,
                                               bool wait) {
  if (!os::IsWritable(result, sizeof *result)) return QV_E_INVALID_POINTER;
  SystemSide& side = sides_[row];
  if (wait) {
    HANDLE thread = 0;
    {
      std::lock_guard guard(side.lock);
      if (side.transferThread) thread = os::DuplicateHandle(side.transferThread);
    }
    if (thread) {
      os::WaitForSingleObject(thread, os::INFINITE);
      os::CloseHandle(thread);
    }
    WaitForAsyncRequests(row);
  }
  {
    std::lock_guard guard(side.lock);
    const ThreadOutcome& outcome = CurrentSide(row).threadOutcome;
    if (outcome.valid && outcome.channel == channel) {
      *result = {outcome.status, 0, outcome.bytes};
      return QV_STATUS_SUCCESS;
    }
  }
  return SystemRequest(row, IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel, result, sizeof *result);
}

QV_STATUS TransferForCaller(CDriverProxy& proxy, const CFamilyRules& rules, int row, const IN_PARAMS_TRANSFERDATA& in,
                            OUT_PARAMS_TRANSFERDATA* result) {
  const SystemView system(proxy.table().rows[row]);
  const QVACQUISITIONCONFIG& cached = system.acquisition;
  if (in.Segment == 0 || in.Segment > cached.SegmentCount) return QV_E_SEGMENT;
  TransferRequest request;
  request.channel = in.Channel;
  request.mode = in.Mode;
  request.segment = in.Segment;
  request.start = in.StartAddress;
  request.buffer = in.Buffer;
  int64_t units = in.Length;
  if (in.Mode == 0 || (in.Mode & kDataModes)) {
    if (in.Channel == 0 || in.Channel > system.info.ChannelCount) return QV_E_CHANNEL_INDEX;
    request.unit = rules.TransferUnit(in.Mode, system);
    const auto misalignment = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.Buffer) % 4);
    // A buffer at 2 modulo 4, or one of one-byte samples at any byte: the request as many samples
    // earlier and longer as it lies past the multiple of 4 below it.
    if (misalignment && !(in.Mode & QV_TRANSFER_FFT) && request.unit != 0 && misalignment % request.unit == 0) {
      request.leadingUnits = misalignment / request.unit;
    } else if (misalignment) {
      return QV_E_NOT_DWORD_ALIGNED;
    }
    if (units <= 0) return QV_E_LENGTH;
    units += request.leadingUnits;
    if (request.start <= kLowestStart + request.leadingUnits) return QV_E_START_ADDRESS;
    request.start -= request.leadingUnits;
    int64_t limit = 0;
    if (!__builtin_add_overflow(cached.SegmentSize, int64_t{512}, &limit)) units = std::min(units, limit);
    int64_t end = 0;
    if (__builtin_add_overflow(cached.Depth, cached.TriggerDelay, &end)) end = INT64_MAX;
    if (request.start > end) return QV_E_START_ADDRESS;
    if (!os::IsWritable(result, sizeof *result)) return QV_E_INVALID_POINTER;
  } else {
    if (!(in.Mode & QV_TRANSFER_TIMESTAMP)) return QV_E_TRANSFER_MODE;
    if (!in.Buffer) return QV_E_NULL_POINTER;
    if (!os::IsWritable(result, sizeof *result)) return QV_E_INVALID_POINTER;
    request.unit = sizeof(int64_t);
  }
  return SendForCaller(proxy, row, request, units, in, result);
}

QV_STATUS SendForCaller(CDriverProxy& proxy, int row, TransferRequest& request, int64_t units,
                        const IN_PARAMS_TRANSFERDATA& in, OUT_PARAMS_TRANSFERDATA* result) {
  if (__builtin_mul_overflow(units, int64_t{request.unit}, &request.bytes) || request.bytes < 0 ||
      request.bytes >= kLengthLimit) {
    return QV_E_LENGTH;
  }
  const int64_t callersBytes = request.bytes - int64_t{request.leadingUnits} * request.unit;
  if (in.Buffer && !os::IsWritable(in.Buffer, static_cast<size_t>(callersBytes))) return QV_E_INVALID_POINTER;
  HANDLE event = 0;
  if (in.NotifyEvent) {
    if (!os::IsReadable(in.NotifyEvent, sizeof *in.NotifyEvent)) return QV_E_INVALID_POINTER;
    event = *in.NotifyEvent;
  }
  return proxy.TransferData(row, request, result, event);
}

}  // namespace qv::hwlib
