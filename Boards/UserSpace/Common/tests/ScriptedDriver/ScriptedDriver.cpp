// The scripted driver (see QvScriptedDriverInterface.h), written against the kernel framework as
// the product drivers are: a driver class holding the script, a board device class with a request
// queue for the transfers it completes later, a timer and DPC for those completions and for the
// events a test asks for, and a work item that finishes a transfer in the caller's name.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QvGuard.h"
#include "QvKernel.h"
#include "QvScriptedDriverInterface.h"

namespace qv::scripted {
namespace {

using namespace qv::kernel;

// Answers each request from one script that the driver object holds for all its boards. A board
// copies the script when a request arrives, checks the lengths, logs the request and completes it,
// mostly at once. A delayed or asynchronous transfer takes a longer path: it is queued with its
// due time, made current by the queue, and finished by a timer, a DPC and a work item in turn.
// Abort, handle cleanup and removal compete with that work item for the current request; a lock
// decides who takes it, and the taker completes it.
constexpr uint32_t kMaxUnits = 64;
// A transfer fills the caller's buffer this many bytes at a time.
constexpr size_t kFillChunk = 64 * 1024;

// The codes an older-generation driver completes with an invalid-parameter error.
bool NotInOlderDrivers(uint32_t code) {
  switch (code) {
    case IOCTL_QV_REGISTER_STREAM_BUFFERS:
    case IOCTL_QV_RELEASE_STREAM_BUFFERS:
    case IOCTL_QV_VALIDATE_ACQUISITION_CONFIG:
    case IOCTL_QV_AUTO_FIRMWARE_UPDATE:
    case IOCTL_QV_CALIBRATE:
      return true;
    default:
      // A range test on the code values: it depends on the streaming and processing codes being
      // numbered without a break in the interface header. A code added between the two ends would
      // be refused as well.
      return code >= IOCTL_QV_STREAM_START && code <= IOCTL_QV_GET_CAPTURE_GEOMETRY;
  }
}

bool NotInEightChannelDriver(uint32_t code) {
  switch (code) {
    case IOCTL_QV_REGISTER_STREAM_BUFFERS:
    case IOCTL_QV_RELEASE_STREAM_BUFFERS:
    case IOCTL_QV_REGISTER_RESULT_RING:
    case IOCTL_QV_RELEASE_RESULT_RING:
    case IOCTL_QV_ADVANCE_RESULT_RING:
      return true;
    default:
      return false;
  }
}

class CScriptedDriver final : public Driver {
 public:
  // The name buffers start zeroed, so a missing key and a missing value look alike: an empty name,
  // which makes the driver fail to load. That is why the query results are not checked one by one.
  NTSTATUS DriverEntry(const CountedString& registryPath) override {
    RegistryKey parameters;
    if (NT_SUCCESS(parameters.Open(registryPath, u"Parameters"))) {
      parameters.QueryString("ControlLink", controlLink_, sizeof controlLink_);
      parameters.QueryString("DevicePrefix", devicePrefix_, sizeof devicePrefix_);
    }
    return controlLink_[0] && devicePrefix_[0] ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  NTSTATUS AddDevice(Device& physicalDevice) override;

  // Hands out the lowest free number, so a removed board's number is used again: with 0 and 2
  // taken the mask is binary 101 and the next board gets 1. A result of kMaxUnits means that no
  // number is free.
  uint32_t TakeUnit() {
    for (uint32_t n = 0; n < kMaxUnits; ++n) {
      if (!(units_ & (1ull << n))) {
        units_ |= 1ull << n;
        return n;
      }
    }
    return kMaxUnits;
  }
  void ReleaseUnit(uint32_t unit) { units_ &= ~(1ull << unit); }

  CountedString ControlLinkName() const { return CountedString(u"\\DosDevices\\" + AnsiToWide(controlLink_)); }
  std::u16string DeviceName(uint32_t unit) const { return AnsiToWide(devicePrefix_ + std::to_string(unit)); }

  // ---- the script ----
  Answers answers() {
    // Returned by value under the lock, so a request works with one consistent script even if a
    // test replaces it meanwhile.
    std::lock_guard guard(lock_);
    return answers_;
  }
  void SetAnswers(const Answers& answers) {
    std::lock_guard guard(lock_);
    answers_ = answers;
  }
  bool Record(uint32_t key, std::vector<uint8_t>* bytes) {
    std::lock_guard guard(lock_);
    const auto it = records_.find(key);
    // Leaves *bytes untouched when there is no record. The callers for system information and
    // capture geometry rely on this and pass in a buffer of zeros as the default.
    if (it == records_.end()) return false;
    *bytes = it->second;
    return true;
  }
  void SetRecord(uint32_t key, const uint8_t* bytes, uint32_t length) {
    std::lock_guard guard(lock_);
    // Replaces an earlier record of the key. A length of 0 stores an empty record, which still
    // counts as held, so a get for it is not answered with -47.
    records_[key].assign(bytes, bytes + length);
  }
  void Log(const LogRecord& record) {
    std::lock_guard guard(lock_);
    // Drops the oldest record at 512 entries, so a long test keeps its latest requests.
    if (log_.size() == kLogCapacity) log_.pop_front();
    log_.push_back(record);
  }
  std::vector<LogRecord> TakeLog(bool clear) {
    std::lock_guard guard(lock_);
    std::vector<LogRecord> copy(log_.begin(), log_.end());
    // Copy and clearing share one lock, so a request logged in between by another thread cannot be
    // lost.
    if (clear) log_.clear();
    return copy;
  }
  // The last transfer: its status and the bytes it delivered since its first chunk (and the
  // script's excess).
  void TransferEnded(const QVDRV_TRANSFER_REQUEST& request, int32_t status, uint64_t bytes) {
    std::lock_guard guard(lock_);
    // The first chunk restarts the counter and later chunks add to it: two chunks of 4096 bytes
    // give 8192. The script's excess is added for each chunk, also for one that failed with no
    // bytes moved.
    if (request.FirstChunkToo) transferCounter_ = 0;
    transferCounter_ += bytes + answers_.counterExcess;
    transferStatus_ = status;
  }
  QVDRV_ASYNC_TRANSFER_RESULT LastTransfer() {
    std::lock_guard guard(lock_);
    return {transferStatus_, 0, static_cast<int64_t>(transferCounter_)};
  }

  // ---- the registered events (set by DPCs) ----
  void Register(uint32_t type, UserEvent* event) {
    // Takes over the caller's reference on the event. The type indexes a two-entry array, so
    // callers have to check it first.
    UserEvent* previous;
    {
      SpinLockGuard guard(eventLock_);
      previous = events_[type];
      events_[type] = event;
    }
    // The replaced event is released after the spin lock is dropped, which keeps the time under
    // that lock short.
    if (previous) previous->Dereference();
  }
  void Signal(uint32_t type) {
    SpinLockGuard guard(eventLock_);
    // The type comes unchecked from a test's signal request, hence the range test. Setting the
    // event under the lock keeps Register from releasing it at the same moment.
    if (type < 2 && events_[type]) events_[type]->Set();
  }
  void ReleaseEvents() {
    for (uint32_t type = 0; type < 2; ++type) Register(type, nullptr);
  }

  bool controlLinkMade = false;

 private:
  char controlLink_[64] = {};
  char devicePrefix_[48] = {};
  // Bit n is set while unit n is in use; kMaxUnits equals the 64 bits of this mask and cannot grow
  // without it.
  uint64_t units_ = 0;
  std::mutex lock_;
  Answers answers_;
  std::map<uint32_t, std::vector<uint8_t>> records_;
  std::deque<LogRecord> log_;
  int32_t transferStatus_ = QV_STATUS_SUCCESS;
  uint64_t transferCounter_ = 0;
  // A spin lock apart from lock_, because Signal runs in a DPC, where waiting for a mutex is not
  // allowed.
  SpinLock eventLock_;
  UserEvent* events_[2] = {};
};

class CScriptedDevice;

class CTransferQueue final : public RequestQueue {
 public:
  CTransferQueue(Device& device, CScriptedDevice& board) : RequestQueue(device), board_(board) {}
  void StartIo(Irp& irp) override;

 private:
  CScriptedDevice& board_;
};

class CScriptedDevice final : public Device {
 public:
  CScriptedDevice(Device& pdo, uint32_t unit)
      : unit_(unit),
        queue_(*this, *this),
        transferDpc_(&TransferDue, this),
        signalDpc_(&SignalDue, this),
        finish_(*this) {
    // A constructor returns nothing, so a failed attach is recorded as the construction status.
    if (!AttachToLowerDevice(pdo)) SetConstructionStatus(STATUS_NO_SUCH_DEVICE);
  }

  // The cast holds because AddDevice, which creates these devices, passes a CScriptedDriver as
  // their driver.
  CScriptedDriver& script() { return *static_cast<CScriptedDriver*>(driver()); }

  NTSTATUS OnStartDevice(Irp&) override {
    // The control link leads to the oldest board.
    CScriptedDriver& d = script();
    if (!d.controlLinkMade) {
      // New devices enter the driver's list at its head, so the oldest is the last one: in a list
      // 2, 1, 0 the link leads to 0. If creating the link fails, the flag stays false and the next
      // board to start tries again.
      Device* oldest = d.DeviceList();
      while (oldest->NextDevice()) oldest = oldest->NextDevice();
      d.controlLinkMade = NT_SUCCESS(CreateSymbolicLink(d.ControlLinkName(), oldest->name()));
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS OnRemoveDevice(Irp& irp) override {
    // Waiting transfers go first; otherwise completing the current one further down would start
    // the next on a board that is being removed. The timers are cancelled before their DPCs are
    // removed, since a timer could queue its DPC again.
    queue_.CancelAll();
    transferTimer_.Cancel();
    signalTimer_.Cancel();
    transferDpc_.Remove();
    signalDpc_.Remove();
    if (ClaimCurrent(nullptr, nullptr)) queue_.CompleteCurrent(STATUS_CANCELLED);
    CScriptedDriver& d = script();
    d.ReleaseUnit(unit_);
    // This board is still in the list, so having no successor at the head means it is the last.
    // Events and control link belong to the driver as a whole and stay while another board exists.
    if (!d.DeviceList()->NextDevice()) {  // the last board
      d.ReleaseEvents();
      if (d.controlLinkMade) DeleteSymbolicLink(d.ControlLinkName());
      d.controlLinkMade = false;
    }
    return PassDown(irp);
  }

  NTSTATUS Cleanup(Irp& irp) override {
    Log(irp, kLogCleanup, 0);
    // Restricted to the handle being closed. Its waiting transfers are removed before the running
    // one is completed, or the queue would start another from the same handle.
    queue_.CleanUp(irp.GetFileObject());
    if (ClaimCurrent(irp.GetFileObject(), nullptr)) {
      // Cancelled only after the claim succeeded: the timer may belong to another handle's
      // transfer, which has to go on.
      transferTimer_.Cancel();
      queue_.CompleteCurrent(STATUS_CANCELLED);
    }
    irp.Complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }

  NTSTATUS Close(Irp& irp) override {
    Log(irp, kLogClose, 0);
    irp.Complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }

  NTSTATUS DeviceControl(Irp& irp) override;

  // A queued transfer completes the script's delay after it was queued, however long it waited
  // behind another: its completion time (absolute virtual time) rides in the request.
  static void SetCompletionTime(Irp& irp, uint32_t delayUs) {
    // Time runs in units of 100 ns, so a delay of 500 microseconds adds 5000. A delay of 0 is
    // raised to 1 microsecond, which still takes the transfer through timer and work item.
    const uint64_t due = QueryInterruptTime() + uint64_t{std::max<uint32_t>(1, delayUs)} * 10;
    irp.DriverContext[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(due));
  }
  // The queue made this transfer current: it completes at the time set when it was queued (at
  // once when that has passed).
  void StartTransfer(Irp& irp) {
    {
      // The byte count is reset together with the change of request, so an abort cannot see the
      // new transfer paired with the bytes of the one before.
      std::lock_guard guard(pieceLock_);
      moved_ = 0;
      current_ = &irp;
    }
    const auto due = static_cast<int64_t>(reinterpret_cast<uintptr_t>(irp.DriverContext[0]));
    // A positive time is absolute, so a transfer that waited past its due time is finished
    // immediately; negative values, used elsewhere for this timer, count from now.
    transferTimer_.Set(due, &transferDpc_);
  }

 private:
  // ---- the log ----
  LogRecord Entry(Irp& irp, uint32_t code) {
    LogRecord record{};
    record.code = code;
    record.inputLength = irp.InputBufferLength();
    record.outputLength = irp.OutputBufferLength();
    record.unit = unit_;
    record.pid = CurrentProcess() ? CurrentProcess()->id() : 0;
    // The special log codes lie at and above kLogCleanup and get no input copy. For real requests
    // at most 64 bytes are kept, and the rest of the field stays zero.
    if (code < kLogCleanup && irp.SystemBuffer()) {
      std::memcpy(record.input, irp.SystemBuffer(), std::min<size_t>(sizeof record.input, irp.InputBufferLength()));
    }
    return record;
  }
  void Log(Irp& irp, uint32_t code, int32_t answer) {
    LogRecord record = Entry(irp, code);
    record.answer = answer;
    script().Log(record);
  }

  // ---- completing ----
  NTSTATUS Refuse(Irp& irp) {
    Log(irp, irp.IoControlCode(), STATUS_INVALID_PARAMETER);
    irp.Complete(STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  // Writes a status word as the reply (byte count 4) and logs it with the request.
  NTSTATUS Answer(Irp& irp, int32_t status, LogRecord* record = nullptr) {
    // Built before the reply is written: with buffered I/O the input and the output share one
    // system buffer, so the status word would overwrite the input that the log should show.
    LogRecord entry = record ? *record : Entry(irp, irp.IoControlCode());
    entry.answer = status;
    script().Log(entry);
    std::memcpy(irp.SystemBuffer(), &status, sizeof status);
    irp.Complete(STATUS_SUCCESS, sizeof status);
    return STATUS_SUCCESS;
  }
  NTSTATUS Reply(Irp& irp, const void* data, uint32_t length, int32_t answer = QV_STATUS_SUCCESS) {
    Log(irp, irp.IoControlCode(), answer);
    // Callers have compared length with the output size, or cut it to fit, before they come here;
    // nothing is checked at this point.
    std::memcpy(irp.SystemBuffer(), data, length);
    irp.Complete(STATUS_SUCCESS, length);
    return STATUS_SUCCESS;
  }
  NTSTATUS Done(Irp& irp) {
    Log(irp, irp.IoControlCode(), QV_STATUS_SUCCESS);
    // Completes with a byte count of 0, which lets a test see what a library makes of a driver
    // that writes no status.
    irp.Complete(STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }

  // Copies `length` caller bytes at address into the log record's record area, as far as it
  // goes; false when they cannot be read.
  static bool Keep(LogRecord& record, UserAddress address, uint64_t length) {
    // The full length must be readable even if less of it is kept. With 1000 of the 1024 bytes
    // used, a 40-byte record adds its first 24 and the result is still true.
    if (!ProbeForRead(address, length, 1)) return false;
    const uint64_t room = sizeof record.record - record.recordLength;
    const uint64_t kept = std::min(length, room);
    if (!CopyFromUser(record.record + record.recordLength, address, kept)) return false;
    record.recordLength += static_cast<uint32_t>(kept);
    return true;
  }
  // An array of `rowSize`-byte rows after a uint32 count.
  static bool KeepArray(LogRecord& record, UserAddress address, uint32_t rowSize) {
    uint32_t count = 0;
    if (!ProbeForRead(address, sizeof count, 1) || !CopyFromUser(&count, address, sizeof count)) return false;
    // The product is formed in 64 bits, so a large count cannot wrap to a small length. The count
    // word is kept in front of its rows, which lets a test find where the next array begins.
    return Keep(record, address, sizeof count + uint64_t{count} * rowSize);
  }
  // A QVSYSTEMCONFIG: its acquisition record, channel array and trigger array.
  static bool KeepConfiguration(LogRecord& record, UserAddress address) {
    QVSYSTEMCONFIG config{};
    if (!ProbeForRead(address, sizeof config, 1) || !CopyFromUser(&config, address, sizeof config)) return false;
    // The three parts are appended in this fixed order, and the first unreadable one ends the
    // copy; the caller then answers with an invalid-pointer status.
    return Keep(record, reinterpret_cast<UserAddress>(config.Acquisition), sizeof(QVACQUISITIONCONFIG)) &&
           KeepArray(record, reinterpret_cast<UserAddress>(config.Channels), sizeof(QVCHANNELCONFIG)) &&
           KeepArray(record, reinterpret_cast<UserAddress>(config.Triggers), sizeof(QVTRIGGERCONFIG));
  }

  // ---- transfers ----
  // Fills `bytes` bytes of the request's buffer from byte `from` on (a whole number of samples)
  // with the pattern of samples from actualStart; the bytes written.
  uint64_t Fill(Mdl& mdl, const QVDRV_TRANSFER_REQUEST& request, int64_t actualStart, uint32_t sampleSize,
                uint64_t from = 0, uint64_t bytes = UINT64_MAX) {
    MappedBuffer* buffer = mdl.SystemAddress();
    if (!buffer) return 0;
    // Stops at the nearest of buffer end, requested length and end of the piece. The default for
    // bytes fits a from of 0; any larger from would wrap the sum.
    const uint64_t end = std::min<uint64_t>({buffer->size(), static_cast<uint64_t>(request.Length), from + bytes});
    // The fill chunk holds whole samples (sample sizes are 1, 2 or 4 bytes, little-endian).
    std::vector<uint8_t> chunk(kFillChunk);
    for (uint64_t at = from; at < end; at += kFillChunk) {
      const size_t length = static_cast<size_t>(std::min<uint64_t>(kFillChunk, end - at));
      // With a start of 100 and 2-byte samples, the chunk at byte 65536 begins with sample 100 +
      // 32768 = 32868. On channel 1 its value is 98604 + 4096 = 102700, of which the low two
      // bytes, 37164, are stored.
      const int64_t first = actualStart + static_cast<int64_t>(at / sampleSize);
      for (size_t i = 0; i < length; i += sampleSize) {
        const uint32_t sample = ScriptSample(first + static_cast<int64_t>(i / sampleSize), request.Channel);
        std::memcpy(chunk.data() + i, &sample, std::min<size_t>(sampleSize, length - i));
      }
      // A failed write reports just the chunks before it, and FinishTransfer turns such a short
      // count into an error status.
      if (!buffer->Write(at, chunk.data(), length)) return at - from;
    }
    return end > from ? end - from : 0;
  }

  NTSTATUS Transfer(Irp& irp);

  // The DPC hands over to a work item because the rest takes a mutex and writes into another
  // process, which is not allowed at DPC level.
  static void TransferDue(Dpc&, void* context, void*, void*) {
    auto* self = static_cast<CScriptedDevice*>(context);
    // The work item may still be finishing the request before, which started this one: try
    // again a little later.
    if (!self->finish_.Queue(&FinishEntry, self)) self->transferTimer_.Set(-1000, &self->transferDpc_);
  }
  static void FinishEntry(Device&, void* context) { static_cast<CScriptedDevice*>(context)->FinishTransfer(); }

  // The work item of a queued transfer: the data (the next piece of it, when the script moves
  // transfers in pieces), then, once all of it is in place, the status word in the caller's name.
  void FinishTransfer() {
    const Answers answers = script().answers();
    Irp* irp = nullptr;
    QVDRV_TRANSFER_REQUEST request;
    uint64_t bytes = 0;
    {
      // The pieces and the end are written under the lock an abort takes: nothing is written
      // once an abort has taken the transfer.
      std::lock_guard guard(pieceLock_);
      Irp* current = current_.load();
      // An abort or cleanup took the request after the timer had fired, and has completed it
      // already.
      if (!current) return;
      std::memcpy(&request, current->SystemBuffer(), sizeof request);
      const auto length = static_cast<uint64_t>(std::max<int64_t>(request.Length, 0));
      const int64_t actualStart = request.StartAddress - answers.leadingSamples;
      const uint64_t piece = answers.transferPieceBytes ? answers.transferPieceBytes : length;
      const uint64_t filled = Fill(*current->MdlAddress(), request, actualStart, answers.sampleSize, moved_, piece);
      moved_ += filled;
      // For 10000 bytes in pieces of 4096, the first two rounds move 4096 each and set the timer
      // again; the third fills 1808, less than a piece, and falls through to the end. With 8192
      // bytes the second piece is full, but nothing remains. A write that fails also gives a short
      // piece and ends the transfer.
      if (filled == piece && moved_ < length) {
        LogRecord record = Entry(*current, kLogPiece);
        record.answer = static_cast<int32_t>(std::min<uint64_t>(moved_, INT32_MAX));
        script().Log(record);
        transferTimer_.Set(-static_cast<int64_t>(std::max<uint32_t>(1, answers.transferDelayUs)) * 10, &transferDpc_);
        // Leaves current_ set, so between two pieces an abort can still take the transfer.
        return;
      }
      // Taken inside the same locked block as the last piece, so no abort can slip in between the
      // data and the claim. From here on this call alone completes the request.
      irp = TakeCurrentLocked(nullptr, nullptr);
      bytes = moved_;
    }
    if (!irp) return;
    // Fewer bytes than requested means the buffer could not be filled, and that overrides the
    // scripted status.
    const int32_t status =
        bytes == static_cast<uint64_t>(request.Length) ? answers.transferStatus : QV_E_INVALID_POINTER;
    // Recorded before the caller's status word changes, so a caller that polls the word and then
    // asks for the last transfer gets this one.
    script().TransferEnded(request, status, bytes);
    // The work item does not run in the caller's process, so the address has to be resolved
    // through the process that made the request.
    irp->RequestorProcess()->Write(reinterpret_cast<UserAddress>(request.Status), &status, sizeof status);
    // Comes last: completion wakes the caller, gives up the request and lets the queue start the
    // next transfer, which resets moved_. That is why the byte count was copied under the lock.
    queue_.CompleteCurrent(STATUS_SUCCESS, bytes);
  }

  // An abort or a system cleanup: the waiting transfers are cancelled, the running one ends at
  // once as the drivers end an aborted transfer: completed, its status QV_E_INVALID_STATE (or,
  // with abortKeepsStatus, the status it had), its counter the bytes it moved.
  void EndTransfers() {
    // The waiting ones go first, or completing the running one would start the next. With no
    // transfer running, the claim below returns null and nothing more happens.
    queue_.CancelAll();
    uint64_t moved = 0;
    Irp* irp = ClaimCurrent(nullptr, &moved);
    if (!irp) return;
    transferTimer_.Cancel();
    QVDRV_TRANSFER_REQUEST request;
    std::memcpy(&request, irp->SystemBuffer(), sizeof request);
    const Answers answers = script().answers();
    const int32_t status = answers.abortKeepsStatus ? answers.transferStatus : QV_E_INVALID_STATE;
    script().TransferEnded(request, status, moved);
    irp->RequestorProcess()->Write(reinterpret_cast<UserAddress>(request.Status), &status, sizeof status);
    // The request itself succeeds with a byte count of 0; the failure shows in the status word,
    // and the bytes moved show in the driver's record.
    queue_.CompleteCurrent(STATUS_SUCCESS, 0);
  }

  // The current request of the queue, taken by exactly one of the completion and the cleanup,
  // under the lock of the pieces (*moved: the bytes it moved).
  Irp* ClaimCurrent(FileObject* file, uint64_t* moved) {
    std::lock_guard guard(pieceLock_);
    return TakeCurrentLocked(file, moved);
  }
  // Needs pieceLock_ held by the caller. FinishTransfer uses it directly because it already has
  // the lock, which is not recursive. A null file matches any handle, and a file that does not
  // match leaves the request in place.
  Irp* TakeCurrentLocked(FileObject* file, uint64_t* moved) {
    Irp* current = current_.load();
    if (!current || (file && current->GetFileObject() != file)) return nullptr;
    current_ = nullptr;
    if (moved) *moved = moved_;
    return current;
  }

  static void SignalDue(Dpc&, void* context, void*, void*) {
    // Uses the type stored last: a second signal request made before the timer fires replaces both
    // the type and the time of the first.
    auto* self = static_cast<CScriptedDevice*>(context);
    self->script().Signal(self->signalType_);
  }

  friend class CTransferQueue;
  const uint32_t unit_;
  CTransferQueue queue_;
  std::mutex pieceLock_;
  // The transfer in progress, or null. Whoever sets it to null under pieceLock_ owns the request
  // and has to complete it.
  std::atomic<Irp*> current_{nullptr};
  uint64_t moved_ = 0;  // bytes of the current transfer written so far
  KernelTimer transferTimer_;
  Dpc transferDpc_;
  KernelTimer signalTimer_;
  Dpc signalDpc_;
  std::atomic<uint32_t> signalType_{0};
  WorkItem finish_;
};

// Defined here because the body needs the complete board class, which is declared after the queue
// class.
void CTransferQueue::StartIo(Irp& irp) { board_.StartTransfer(irp); }

NTSTATUS CScriptedDriver::AddDevice(Device& physicalDevice) {
  const uint32_t unit = TakeUnit();
  if (unit >= kMaxUnits) return STATUS_INSUFFICIENT_RESOURCES;
  const std::u16string name = DeviceName(unit);
  CScriptedDevice* device = nullptr;
  const NTSTATUS status = CreateDevice(*this, name, name, FILE_DEVICE_UNKNOWN, 0, DO_POWER_PAGABLE | DO_DIRECT_IO,
                                       &device, physicalDevice, unit);
  // A failed creation gives the number back; after a success, OnRemoveDevice does that.
  if (!NT_SUCCESS(status)) ReleaseUnit(unit);
  return status;
}

NTSTATUS CScriptedDevice::Transfer(Irp& irp) {
  QVDRV_TRANSFER_REQUEST request;
  std::memcpy(&request, irp.SystemBuffer(), sizeof request);
  LogRecord entry = Entry(irp, irp.IoControlCode());
  const auto resultAddress = reinterpret_cast<UserAddress>(request.Result);
  const auto statusAddress = reinterpret_cast<UserAddress>(request.Status);
  // Without a writable status word there is nowhere to report a result, so the request as a whole
  // is refused. A bad result address, tested further down, can still be reported through that
  // word.
  if (!ProbeForWrite(statusAddress, sizeof(int32_t), 1)) return Refuse(irp);
  const Answers answers = script().answers();
  // Ends a transfer that is not queued. It still runs in the caller's process, so the status can
  // be copied directly, and it is written before the request completes.
  const auto finish = [&](int32_t status, uint64_t bytes) {
    CopyToUser(statusAddress, &status, sizeof status);
    entry.answer = status;
    script().Log(entry);
    irp.Complete(STATUS_SUCCESS, bytes);
    return STATUS_SUCCESS;
  };
  if (!ProbeForWrite(resultAddress, sizeof(OUT_PARAMS_TRANSFERDATA), 1)) return finish(QV_E_INVALID_POINTER, 0);
  // A request for sample 1000 with 16 leading samples starts at 984. The caller learns this from
  // the result record, which also gives the sample count: 8192 bytes of 2-byte samples make 4096.
  const int64_t actualStart = request.StartAddress - answers.leadingSamples;
  const OUT_PARAMS_TRANSFERDATA result{actualStart, request.Length / answers.sampleSize, 0,
                                       static_cast<int32_t>(answers.leadingSamples)};
  CopyToUser(resultAddress, &result, sizeof result);
  Mdl* mdl = irp.MdlAddress();
  // Without a buffer, or with a scripted failure, no data moves, but the attempt still enters the
  // driver's record with 0 bytes.
  if (!mdl || answers.transferStatus != QV_STATUS_SUCCESS) {
    script().TransferEnded(request, answers.transferStatus, 0);
    return finish(answers.transferStatus, 0);
  }
  // An asynchronous request goes through the queue even with a delay of 0, so it completes after
  // this call returns.
  if (!request.Asynchronous && answers.transferDelayUs == 0) {
    const uint64_t bytes = Fill(*mdl, request, actualStart, answers.sampleSize);
    script().TransferEnded(request, answers.transferStatus, bytes);
    return finish(answers.transferStatus, bytes);
  }
  entry.answer = STATUS_PENDING;
  // Logged once queued with its completion time set, also when it waits behind the transfer
  // before: a test that sees the record may move the virtual clock on at once.
  SetCompletionTime(irp, answers.transferDelayUs);
  // Once queued, the request may be completed and gone at any moment, so irp is not touched
  // afterwards; the log entry was put together before.
  const NTSTATUS queued = queue_.QueueIrp(irp);
  script().Log(entry);
  return queued;
}

NTSTATUS CScriptedDevice::DeviceControl(Irp& irp) {
  const uint32_t in = irp.InputBufferLength();
  const uint32_t out = irp.OutputBufferLength();
  void* buffer = irp.SystemBuffer();
  CScriptedDriver& d = script();
  // One copy serves the whole request, so a change of script takes effect from the next request
  // on.
  const Answers answers = d.answers();
  if (answers.olderGeneration && NotInOlderDrivers(irp.IoControlCode())) return Refuse(irp);
  if (answers.eightChannel && NotInEightChannelDriver(irp.IoControlCode())) return Refuse(irp);
  switch (irp.IoControlCode()) {
    // ---- the script ----
    case IOCTL_SCRIPT_ANSWERS: {
      if (in != sizeof(Answers)) return Refuse(irp);
      const auto& given = *static_cast<const Answers*>(buffer);
      // The sample size is a divisor and a loop step in the transfer code: 0 would divide by zero
      // and keep the fill loop from advancing.
      if (given.sampleSize != 1 && given.sampleSize != 2 && given.sampleSize != 4) return Refuse(irp);
      d.SetAnswers(given);
      // An accepted script request is not logged, so the log shows a test the library's requests
      // and not its own setup.
      irp.Complete(STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case IOCTL_SCRIPT_RECORD: {
      RecordHeader header{};
      if (in >= sizeof header) std::memcpy(&header, buffer, sizeof header);
      // The limit is tested before the sum, which keeps the sum from wrapping. A 16-byte record
      // must arrive as exactly 8 + 16 = 24 bytes.
      if (in < sizeof header || header.length > kMaxRecord || in != sizeof header + header.length) return Refuse(irp);
      d.SetRecord(header.key, static_cast<const uint8_t*>(buffer) + sizeof header, header.length);
      irp.Complete(STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case IOCTL_SCRIPT_LOG: {
      if (in != sizeof(uint32_t)) return Refuse(irp);
      // Read before the copy, because the log is written over this same buffer.
      const bool clear = *static_cast<const uint32_t*>(buffer) != 0;
      const auto records = d.TakeLog(clear);
      const size_t n = std::min<size_t>(records.size(), out / sizeof(LogRecord));
      // If the output is too small, the newest records win: with 512 logged and room for 100,
      // records 412 to 511 are copied, still in order.
      if (n > 0) std::memcpy(buffer, records.data() + (records.size() - n), n * sizeof(LogRecord));
      irp.Complete(STATUS_SUCCESS, n * sizeof(LogRecord));
      return STATUS_SUCCESS;
    }
    case IOCTL_SCRIPT_SIGNAL: {
      if (in != sizeof(SignalIn)) return Refuse(irp);
      const auto signal = *static_cast<const SignalIn*>(buffer);
      signalType_ = signal.eventType;
      signalTimer_.Set(-static_cast<int64_t>(std::max<uint32_t>(1, signal.delayUs)) * 10, &signalDpc_);
      irp.Complete(STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }

    // ---- enumeration and the control device ----
    case IOCTL_QV_GET_SYSTEM_COUNT: {
      if (in < 1 || out != sizeof(QVDRV_SYSTEM_COUNT_OUT)) return Refuse(irp);
      const QVDRV_SYSTEM_COUNT_OUT reply{answers.countStatus, answers.count, 0};
      return Reply(irp, &reply, sizeof reply, answers.countStatus);
    }
    case IOCTL_QV_GET_SYSTEM_LIST: {
      const uint32_t n = std::min<uint32_t>(out / sizeof(QVDRV_SYSTEM_LIST_ROW), answers.listRows);
      return Reply(irp, answers.rows, n * static_cast<uint32_t>(sizeof(QVDRV_SYSTEM_LIST_ROW)));
    }
    case IOCTL_QV_AUTO_FIRMWARE_UPDATE:
      if (out != sizeof(int32_t)) return Refuse(irp);
      if (!answers.firmwareWritesStatus) return Done(irp);
      return Answer(irp, answers.firmwareStatus);

    // ---- a system ----
    case IOCTL_QV_GET_SYSTEM_INFO: {
      if (out != sizeof(QVSYSTEMINFO)) return Refuse(irp);
      std::vector<uint8_t> info(sizeof(QVSYSTEMINFO));
      d.Record(kRecordSystemInfo, &info);
      // A scripted record shorter than the structure is filled up with zeros and a longer one is
      // cut, so the reply has the full size either way.
      info.resize(sizeof(QVSYSTEMINFO));
      return Reply(irp, info.data(), sizeof(QVSYSTEMINFO));
    }
    case IOCTL_QV_SYSTEM_INIT:
      if (in < 1 || out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.initStatus);
    case IOCTL_QV_SYSTEM_CLEANUP:
      // The older generation's cleanup leaves a running transfer running.
      if (!answers.olderGeneration) EndTransfers();
      return Done(irp);
    case IOCTL_QV_ABORT:
      // As the drivers do: the board's transfers end, the running one failed with what it wrote.
      EndTransfers();
      return Done(irp);
    case IOCTL_QV_START_ACQUISITION:
      // A status is written only if the script sets something other than 1 and the caller offers
      // exactly four bytes; otherwise the start completes without output.
      if (answers.startStatus != QV_STATUS_SUCCESS && out == sizeof(int32_t)) return Answer(irp, answers.startStatus);
      return Done(irp);
    case IOCTL_QV_FORCE_TRIGGER:
    case IOCTL_QV_RELEASE_RESULT_RING:
      return Done(irp);
    case IOCTL_QV_RESET_SYSTEM:
      if (!answers.resetWritesStatus) return Done(irp);
      if (out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.resetStatus);
    case IOCTL_QV_GET_BOARDS_INFO: {
      uint32_t count = 0;
      if (in >= sizeof count) std::memcpy(&count, buffer, sizeof count);
      const uint64_t length = sizeof count + uint64_t{count} * sizeof(QVBOARDINFO);
      // Both lengths must equal the size computed in 64 bits from the count, which also keeps the
      // loop below inside the buffer.
      if (in < sizeof count || in != length || out != length) return Refuse(irp);
      // Logged before the rows are filled in, since they overwrite the input.
      Log(irp, irp.IoControlCode(), QV_STATUS_SUCCESS);
      auto* rows = static_cast<uint8_t*>(buffer) + sizeof count;
      for (uint32_t i = 0; i < count; ++i) {
        QVBOARDINFO board{};
        board.Size = sizeof board;
        board.BoardIndex = i + 1;
        std::snprintf(board.SerialNumber, sizeof board.SerialNumber, "SCRIPT%u", i + 1);
        // Copied as bytes because the rows begin four bytes into the buffer, which may not suit
        // the structure's alignment.
        std::memcpy(rows + uint64_t{i} * sizeof board, &board, sizeof board);
      }
      irp.Complete(STATUS_SUCCESS, length);
      return STATUS_SUCCESS;
    }
    case IOCTL_QV_GET_PARAMS: {
      if (in != sizeof(QVDRV_PARAMS_REQUEST) || out != sizeof(int32_t)) return Refuse(irp);
      const auto request = *static_cast<const QVDRV_PARAMS_REQUEST*>(buffer);
      std::vector<uint8_t> record;
      if (!d.Record(request.ParamId, &record)) return Answer(irp, QV_E_PARAMETER_ID);
      const auto address = reinterpret_cast<UserAddress>(request.Record);
      if (!ProbeForWrite(address, record.size(), 1) || !CopyToUser(address, record.data(), record.size())) {
        return Answer(irp, QV_E_INVALID_POINTER);
      }
      // The record has been copied out by now, so a scripted failure status reaches a caller whose
      // buffer was filled all the same.
      return Answer(irp, answers.paramStatus);
    }
    case IOCTL_QV_SET_PARAMS: {
      if (in != sizeof(QVDRV_PARAMS_REQUEST) || out != sizeof(int32_t)) return Refuse(irp);
      const auto request = *static_cast<const QVDRV_PARAMS_REQUEST*>(buffer);
      const auto address = reinterpret_cast<UserAddress>(request.Record);
      LogRecord entry = Entry(irp, irp.IoControlCode());
      // Other parameter ids are answered without looking at the caller's record, so they succeed
      // even for an address that cannot be read.
      bool readable = true;
      if (request.ParamId == QV_PARAM_SYSTEM_CONFIG) readable = KeepConfiguration(entry, address);
      if (request.ParamId == QV_PARAM_ACQUISITION) readable = Keep(entry, address, sizeof(QVACQUISITIONCONFIG));
      return Answer(irp, readable ? answers.paramStatus : QV_E_INVALID_POINTER, &entry);
    }
    case IOCTL_QV_VALIDATE_ACQUISITION_CONFIG: {
      if (in != sizeof(QVDRV_VALIDATE_REQUEST) || out != sizeof(int32_t)) return Refuse(irp);
      const auto request = *static_cast<const QVDRV_VALIDATE_REQUEST*>(buffer);
      LogRecord entry = Entry(irp, irp.IoControlCode());
      const bool readable = KeepConfiguration(entry, reinterpret_cast<UserAddress>(request.Config));
      return Answer(irp, readable ? answers.validateResult : QV_E_INVALID_POINTER, &entry);
    }
    case IOCTL_QV_GET_ACQUISITION_STATUS:
      if (out != sizeof(uint32_t)) return Refuse(irp);
      return Reply(irp, &answers.acquisitionStatus, sizeof answers.acquisitionStatus);
    case IOCTL_QV_REGISTER_EVENT: {
      if (in != sizeof(QVDRV_EVENT_REGISTRATION) || out < sizeof(int32_t)) return Refuse(irp);
      const auto request = *static_cast<const QVDRV_EVENT_REGISTRATION*>(buffer);
      // The request holds the address of the event handle and not the handle itself, so the handle
      // has to be fetched from the caller first.
      const auto address = reinterpret_cast<UserAddress>(request.Event);
      uint64_t handle = 0;
      if (!ProbeForRead(address, sizeof handle, 1) || !CopyFromUser(&handle, address, sizeof handle)) {
        return Answer(irp, QV_E_INVALID_POINTER);
      }
      UserEvent* event = nullptr;
      if (!NT_SUCCESS(ReferenceEventByHandle(handle, &event))) return Answer(irp, QV_E_EVENT_TYPE);
      if (answers.eventStatus != QV_STATUS_SUCCESS || request.EventType > QVDRV_EVENT_END_OF_ACQUISITION) {
        // The lookup took a reference on the event; as the event is not registered here, it has to
        // be given back.
        event->Dereference();
        return Answer(irp, answers.eventStatus);
      }
      // The reference passes to the driver object, which holds it until another event replaces it
      // or the last board is removed.
      d.Register(request.EventType, event);
      return Answer(irp, QV_STATUS_SUCCESS);
    }
    case IOCTL_QV_GET_ASYNC_TRANSFER_RESULT: {
      if (in < sizeof(uint16_t) || out != sizeof(QVDRV_ASYNC_TRANSFER_RESULT)) return Refuse(irp);
      const QVDRV_ASYNC_TRANSFER_RESULT result = d.LastTransfer();
      return Reply(irp, &result, sizeof result, result.Status);
    }
    case IOCTL_QV_TRANSFER_DATA:
      if (in != sizeof(QVDRV_TRANSFER_REQUEST)) return Refuse(irp);
      return Transfer(irp);
    case IOCTL_QV_CALIBRATE:
      if (out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.calibrateStatus);

    // ---- on-board processing ----
    case IOCTL_QV_STREAM_START:
      if (in != sizeof(QVDRV_STREAM_START_REQUEST) || out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.streamStatus);
    case IOCTL_QV_REGISTER_RESULT_RING:
      if (in != sizeof(QVDRV_RESULT_RING_REQUEST) || out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.streamStatus);
    case IOCTL_QV_STREAM_STOP:
    case IOCTL_QV_STREAM_ACKNOWLEDGE:
    case IOCTL_QV_ADVANCE_RESULT_RING:
      if (out != sizeof(int32_t)) return Refuse(irp);
      return Answer(irp, answers.streamStatus);
    case IOCTL_QV_STREAM_READ: {
      if (in != sizeof(QVDRV_STREAM_READ_INPUT)) return Refuse(irp);
      const auto address = reinterpret_cast<UserAddress>(static_cast<const QVDRV_STREAM_READ_INPUT*>(buffer)->Status);
      if (!ProbeForWrite(address, sizeof(int32_t), 1)) return Refuse(irp);
      // The status goes to the address named in the request and not into the reply, so the request
      // completes with a byte count of 0.
      CopyToUser(address, &answers.streamReadStatus, sizeof answers.streamReadStatus);
      Log(irp, irp.IoControlCode(), answers.streamReadStatus);
      irp.Complete(STATUS_SUCCESS);
      return STATUS_SUCCESS;
    }
    case IOCTL_QV_GET_CAPTURE_GEOMETRY: {
      uint32_t size = 0;
      if (in >= sizeof size) std::memcpy(&size, buffer, sizeof size);
      if (in != sizeof(QVDRV_CAPTURE_GEOMETRY) || out != sizeof(QVDRV_CAPTURE_GEOMETRY) ||
          size != sizeof(QVDRV_CAPTURE_GEOMETRY)) {
        return Refuse(irp);
      }
      std::vector<uint8_t> geometry(sizeof(QVDRV_CAPTURE_GEOMETRY));
      d.Record(kRecordGeometry, &geometry);
      geometry.resize(sizeof(QVDRV_CAPTURE_GEOMETRY));
      // Writes the size word again after the scripted record was laid over the buffer, so a test
      // need not fill in the record's first four bytes.
      std::memcpy(geometry.data(), &size, sizeof size);
      return Reply(irp, geometry.data(), sizeof(QVDRV_CAPTURE_GEOMETRY));
    }

    case IOCTL_QV_CHECK_ACQUISITION_CONFIG: {
      if (in != sizeof(QVACQUISITIONCONFIG) || out != sizeof(QVDRV_CONFIG_CHECK_OUT) || answers.refuseConfigCheck) {
        return Refuse(irp);
      }
      // Without a scripted answer the driver agrees with the configuration's geometry.
      QVACQUISITIONCONFIG acquisition;
      std::memcpy(&acquisition, buffer, sizeof acquisition);
      QVDRV_CONFIG_CHECK_OUT geometry{acquisition.SegmentSize, acquisition.Depth, kDefaultMaxSegments, 0};
      std::vector<uint8_t> scripted;
      // A scripted record that is too short is ignored as a whole, and the configuration's own
      // values stand.
      if (d.Record(kRecordConfigCheck, &scripted) && scripted.size() >= sizeof geometry) {
        std::memcpy(&geometry, scripted.data(), sizeof geometry);
      }
      return Reply(irp, &geometry, sizeof geometry);
    }

    // The streaming-buffer codes and everything unknown.
    default:
      return Refuse(irp);
  }
}

}  // namespace
}  // namespace qv::scripted

QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {
  // Allocated from nonpaged pool because DPCs use the object's spin lock and event table, and
  // memory touched at that level must not be paged out.
  return qv::kernel::PoolNew<qv::scripted::CScriptedDriver>(qv::kernel::NonPagedPool, qv::kernel::PoolTag("Scrp"));
}
