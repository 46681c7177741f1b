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

// The argument block of the transfer thread; it owns the chunk event, its own handle of the
// caller's event and the aligned area. The caller's result record holds the call's answer until
// the thread writes the outcome into it, just before it sets the caller's event (as the driver
// writes the record of a request it queued when it completes it).
struct CDriverProxy::TransferJob {
  TransferJob(CDriverProxy& owner, int systemRow, const TransferRequest& transfer, OUT_PARAMS_TRANSFERDATA* callers)
      : proxy(owner), row(systemRow), request(transfer), result(callers) {}
  ~TransferJob() {
    for (HANDLE handle : {chunkEvent, notify}) {
      if (handle) os::CloseHandle(handle);
    }
  }
  TransferJob(const TransferJob&) = delete;
  TransferJob& operator=(const TransferJob&) = delete;

  CDriverProxy& proxy;
  int row;
  TransferRequest request;
  OUT_PARAMS_TRANSFERDATA* result;
  HANDLE chunkEvent = 0;
  HANDLE notify = 0;
  std::unique_ptr<uint8_t[]> aligned;
};

QV_STATUS CDriverProxy::TransferData(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result,
                                     HANDLE event) {
  result->ActualStart = 0;
  {
    std::lock_guard guard(sides_[row].lock);
    CurrentSide(row).threadOutcome.valid = false;
  }
  // An asynchronous transfer into a buffer runs on the transfer thread, which tries the whole
  // request with an event of its own and moves in chunks when it is refused: a refused request
  // sets the event it carries, and the caller's watcher would take that for the end.
  // The event tells this transfer's end, as a request issued with it would: it starts reset.
  if (event && request.buffer) {
    os::ResetEvent(event);
    return StartTransferThread(row, request, result, event);
  }
  if (request.leadingUnits && request.buffer) return TransferAligned(row, request, result);
  const QV_STATUS whole = SendTransferRequest(row, Whole(request, request.buffer), result, event);
  if (whole != QV_E_DMA_BUFFER_TOO_BIG || event) return whole;
  bool kept = false;  // a synchronous request always ends
  return TransferInChunks(row, request, 0, result, &kept);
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

QV_STATUS CDriverProxy::TransferInChunks(int row, const TransferRequest& request, HANDLE chunkEvent,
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
  const std::atomic<bool>& abort = sides_[row].abortTransfer;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t bytes = std::min(remaining, kChunkBytes);
    chunk = {};
    uint64_t moved = 0;
    status = SendChunk(row, Wire(request, start, static_cast<int64_t>(bytes), buffer, i == 0, i + 1 == count), &chunk,
                       chunkEvent, kept, &moved);
    if (status <= 0) {
      // The driver's counter holds what the transfer moved since its first chunk, with the part of
      // a chunk an abort stopped.
      const uint64_t total = std::min(moved, static_cast<uint64_t>(std::max<int64_t>(request.bytes, 0)));
      length = std::max(length, static_cast<int64_t>(total / unit));
      break;
    }
    if (i == 0) firstStart = chunk.ActualStart;
    // No chunk reaches past the buffer, whatever length the driver reports.
    const uint64_t advance = DeliveredBytes(chunk.ActualLength, unit, bytes);
    length += static_cast<int64_t>(advance / unit);
    remaining -= advance;
    buffer += advance;
    start += chunk.ActualLength - chunk.HighPart;  // the leading samples came before the start asked
    if (chunkEvent && abort && i + 1 < count) {
      status = QV_E_MISC;  // aborted with chunks left
      break;
    }
  }
  *result = {firstStart, length, 0, 0};
  return status;
}

QV_STATUS CDriverProxy::SendChunk(int row, const QVDRV_TRANSFER_REQUEST& request, OUT_PARAMS_TRANSFERDATA* result,
                                  HANDLE chunkEvent, bool* kept, uint64_t* moved) {
  if (moved) *moved = 0;
  const HANDLE device = OpenedDevice(row);
  if (!chunkEvent) return SendTransferOn(device, row, request, result, 0, nullptr);
  std::shared_ptr<Completion> pending;
  const QV_STATUS sent = SendTransferOn(device, row, request, result, chunkEvent, &pending);
  if (sent != QV_STATUS_ASYNC_ACCEPTED) return sent;
  if (AwaitQueued(row, *pending, chunkEvent) == QueuedEnd::Kept) {
    *kept = true;
    return QV_E_MISC;
  }
  // The driver writes no status for a request it queued: its record of the channel holds it, and
  // the bytes the request moved, also when an abort or a cancel ended it.
  uint32_t bytes = 0;
  const bool completed = os::GetOverlappedResult(0, &pending->overlapped, &bytes, false);
  QVDRV_ASYNC_TRANSFER_RESULT record{};
  const uint16_t channel = request.Channel;
  const HANDLE opened = OpenedDevice(row);
  const QV_STATUS asked = opened ? RequestOn(opened, IOCTL_QV_GET_ASYNC_TRANSFER_RESULT, &channel, sizeof channel,
                                             &record, sizeof record)
                                 : QV_E_MISC;
  const QV_STATUS status = !completed ? QV_E_MISC : asked == QV_STATUS_SUCCESS ? record.Status : asked;
  if (moved && status < 0 && asked == QV_STATUS_SUCCESS && record.TransferCount > 0) {
    *moved = static_cast<uint64_t>(record.TransferCount);
  }
  return status;
}

CDriverProxy::QueuedEnd CDriverProxy::AwaitQueued(int row, const Completion& pending, HANDLE chunkEvent) {
  SystemSide& side = sides_[row];
  const HANDLE waits[] = {chunkEvent, side.transferStop};
  // No time limit: a chunk the driver still works on may still write the caller's buffer, so the
  // transfer ends only with the driver, an abort, a cleanup or the unload.
  if (os::WaitForMultipleObjects(2, waits, false, os::INFINITE) == os::WAIT_OBJECT_0) return QueuedEnd::Completed;
  {
    // The thread's own requests on the device it holds; a device that is gone took them along.
    std::lock_guard guard(side.lock);
    if (side.device) os::CancelIo(side.device);
  }
  // The driver may still write the buffer until it lets the request go. Once the device is
  // closed (a cleanup, the unload) the host ends every request of it; one that still has not
  // ended a while later belongs to a host that no longer answers.
  uint32_t closedSince = 0;
  while (pending.Pending()) {
    os::WaitForSingleObject(chunkEvent, 50);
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

QV_STATUS CDriverProxy::StartTransferThread(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result,
                                            HANDLE event) {
  // The caller's result receives the actual start and length now, from a request without buffer.
  const QV_STATUS answered = SendTransferRequest(row, Whole(request, nullptr), result, 0);
  if (answered < 0) return answered;
  std::unique_ptr<TransferJob> job(new (std::nothrow) TransferJob(*this, row, request, result));
  if (!job) return QV_E_MEMORY;
  if (request.leadingUnits) {
    job->aligned = AlignedArea(request.bytes);
    if (!job->aligned) return QV_E_MEMORY;
    ReportFromCallersStart(request, *result);
  }
  job->chunkEvent = os::CreateEvent(true, false);
  if (!job->chunkEvent) return QV_E_MISC;
  // A handle of the library's own: the caller may close its handle before the transfer ends.
  job->notify = os::DuplicateHandle(event);
  if (!job->notify) return QV_E_INVALID_HANDLE;
  SystemSide& side = sides_[row];
  if (!JoinTransferThread(side, kTransferThreadWaitMs)) return QV_E_MISC;
  {
    std::lock_guard guard(side.lock);
    if (!side.transferStop) side.transferStop = os::CreateEvent(true, false);
    if (!side.transferStop) return QV_E_MISC;
    os::ResetEvent(side.transferStop);
  }
  side.abortTransfer = false;
  // A thread that cannot start leaves nothing behind: the job closes its handles.
  const HANDLE thread = os::CreateThread(&CDriverProxy::TransferThread, job.get());
  if (!thread) return QV_E_MISC;
  job.release();
  std::lock_guard guard(side.lock);
  side.transferThread = thread;
  return QV_STATUS_ASYNC_ACCEPTED;
}

uint32_t CDriverProxy::TransferThread(void* argument) {
  std::unique_ptr<TransferJob> job(static_cast<TransferJob*>(argument));
  bool kept = false;
  try {
    kept = job->proxy.RunTransferJob(*job);
  } catch (...) {
    // No report (out of memory): the driver's record answers for the transfer.
  }
  if (kept) {
    // A request the host never let go may still be written by it: its memory stays, and the
    // caller is not told of an end that has not come.
    static_cast<void>(job->aligned.release());
    return 0;
  }
  os::SetEvent(job->notify);
  return 0;
}

bool CDriverProxy::RunTransferJob(TransferJob& job) {
  TransferRequest inner = job.request;
  if (job.aligned) {
    inner.buffer = job.aligned.get();
    inner.leadingUnits = 0;
  }
  OUT_PARAMS_TRANSFERDATA outcome{};
  bool kept = false;
  uint64_t moved = 0;
  // The whole request has no time limit: the driver ends it, or an abort or cleanup does.
  QV_STATUS status = SendChunk(job.row, Whole(inner, inner.buffer), &outcome, job.chunkEvent, &kept, &moved);
  if (status < 0 && status != QV_E_DMA_BUFFER_TOO_BIG) {
    // What the driver says it moved before the abort stopped it, and nothing beyond the buffer.
    const uint64_t delivered = std::min(moved, static_cast<uint64_t>(inner.bytes));
    outcome.ActualLength = static_cast<int64_t>(delivered / std::max<uint32_t>(inner.unit, 1));
  }
  if (status == QV_E_DMA_BUFFER_TOO_BIG) status = TransferInChunks(job.row, inner, job.chunkEvent, &outcome, &kept);
  if (kept) return true;
  SystemSide& side = sides_[job.row];
  if (job.aligned) {
    // Once an abort has returned nothing more reaches the caller's buffer: the transfer then
    // fails with nothing delivered.
    std::lock_guard delivery(side.deliveryLock);
    if (side.abortTransfer) {
      outcome.ActualLength = 0;
      if (status >= 0) status = QV_E_MISC;
    } else {
      DeliverFromAligned(job.request, job.aligned.get(), outcome);
    }
  }
  // The start of the data as it lies in the buffer: a transfer in chunks may begin before the
  // start the driver answered for the whole request (its first chunk keeps whole memory words).
  *job.result = outcome;
  std::lock_guard guard(side.lock);
  side.threadOutcome = {true, job.request.channel, status,
                        static_cast<int64_t>(DeliveredBytes(outcome.ActualLength, job.request.unit, UINT64_MAX))};
  return false;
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
