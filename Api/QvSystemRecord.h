// What the API keeps per open system: the system information, three copies of the configuration
// (being edited, last committed, last acquired), the state machine, the events and threads that
// turn driver events into state-machine events, the state of asynchronous transfers and the
// application's callbacks.
//
// Locks of a record, and the one order in which they are taken:
//   the process-wide API lock (ApiLock()) before any lock of a record;
//   the state machine's lock, configLock and asyncLock are leaves: none is held while another
//   lock is taken or an event is raised.
// Driver calls may run under configLock (the driver reads the configuration through pointers into
// the current copy); the driver never calls back into the API.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "QvApi.h"
#include "QvProcess.h"
#include "QvStateMachine.h"
#include "QvSystemJobQueue.h"
#include "QvThread.h"

namespace qv::api {

// A channel or trigger array in its wire form (a uint32 count, then the rows), with the count the
// API allocated kept apart from the count word, which the driver writes into.
template <class Array, class Row>
class ConfigArray {
 public:
  ConfigArray() = default;
  // count rows, zeroed, each with its size word and 1-based index.
  explicit ConfigArray(uint32_t count) : count_(count), bytes_(4 + size_t{count} * sizeof(Row)) {
    std::memcpy(bytes_.data(), &count, sizeof count);
    for (uint32_t i = 1; i <= count; ++i) {
      const uint32_t header[2] = {sizeof(Row), i};
      std::memcpy(&At(i), header, sizeof header);
    }
  }

  uint32_t Count() const { return count_; }
  // Row index 1 to Count().
  Row& At(uint32_t index) { return Rows()[index - 1]; }
  const Row& At(uint32_t index) const { return Rows()[index - 1]; }
  Array* Get() { return bytes_.empty() ? nullptr : reinterpret_cast<Array*>(bytes_.data()); }

 private:
  Row* Rows() { return reinterpret_cast<Row*>(bytes_.data() + 4); }
  const Row* Rows() const { return reinterpret_cast<const Row*>(bytes_.data() + 4); }

  uint32_t count_ = 0;
  std::vector<std::byte> bytes_;
};

using ChannelArray = ConfigArray<QVCHANNELCONFIG_ARRAY, QVCHANNELCONFIG>;
using TriggerArray = ConfigArray<QVTRIGGERCONFIG_ARRAY, QVTRIGGERCONFIG>;

// One whole configuration.
struct ConfigCopy {
  QVACQUISITIONCONFIG acquisition{};
  ChannelArray channels;
  TriggerArray triggers;

  // {size, acquisition, channels, triggers} of this copy, as the driver interface takes it.
  QVSYSTEMCONFIG Descriptor() {
    return {sizeof(QVSYSTEMCONFIG), 0, &acquisition, channels.Get(), triggers.Get()};
  }
};

// The copies, indexed by QV_CONFIG_* - 1.
enum ConfigCopyIndex : size_t { kCurrentCopy = 0, kCommittedCopy = 1, kAcquiredCopy = 2 };

inline constexpr size_t kRequestSlots = 4;
inline constexpr size_t kResultsKept = 10;
// Job state bits of the last token (the token itself uses the low 28 bits).
inline constexpr uint32_t kTokenStarted = 1u << 29;
inline constexpr uint32_t kTokenFinished = 1u << 30;
// A token is (channel << 16) | counter: the highest channel whose token stays below the state bits.
inline constexpr uint16_t kHighestTokenChannel = (kTokenStarted >> 16) - 1;

// What the driver is handed for one asynchronous transfer: the event it sets when the transfer
// ends and the result record it fills. The driver may hold on to both until then, so a cell
// stays where it is: a slot closed before its driver signalled (a reset, a free) retires its cell,
// kept until the record goes, and takes a new one.
struct TransferCell {
  // Manual reset, reset when the slot's transfer is closed: whoever closes it (the completion
  // watcher, or an abort that holds the API lock meanwhile) sees that the driver ended it.
  HANDLE complete = 0;
  OUT_PARAMS_TRANSFERDATA result{};
};

// One queued or running asynchronous transfer. Each slot has its own cell, named in its request,
// so that every completion is credited to the transfer it belongs to.
struct RequestSlot {
  bool inUse = false;
  bool submitted = false;  // its job has handed it to the driver
  bool stopped = false;    // an abort or a reset came first: its job sends nothing
  IN_PARAMS_TRANSFERDATA request{};
  std::unique_ptr<TransferCell> cell;
  OUT_PARAMS_TRANSFERDATA* callerResult = nullptr;  // the caller's record, filled at the end
  HANDLE appEvent = 0;  // the caller's end-of-transfer event, set once (not owned)
  uint32_t token = 0;
  uint32_t unitBytes = 1;  // of a sample, or of a time stamp
  int32_t status = QV_STATUS_SUCCESS;  // the job's driver call: 1 accepted, else its error
};

// The status of a transfer that was closed before it ended (by a reset or a free) and of one the
// driver stopped early (an abort): the system left the transfer.
inline constexpr int32_t kTransferCutShort = QV_E_INVALID_STATE;

struct AsyncResult {
  uint32_t token;
  int32_t status;
  int64_t value;  // the driver's transfer counter
};

struct QVSSM_SYSTEM_RECORD {
  explicit QVSSM_SYSTEM_RECORD(QV_SYSTEM_HANDLE systemHandle);
  // Closes the record's events. Its threads must have been ended (EndSystemThreads).
  ~QVSSM_SYSTEM_RECORD();
  QVSSM_SYSTEM_RECORD(const QVSSM_SYSTEM_RECORD&) = delete;
  QVSSM_SYSTEM_RECORD& operator=(const QVSSM_SYSTEM_RECORD&) = delete;

  bool HasDriverEvents() const { return driverTrigger != 0; }
  // Raises an event; false when the state machine refuses it.
  bool Raise(int32_t event) { return machine.PerformTransition(event); }
  // Raises an event; a refusal fails the API call with QV_E_INVALID_STATE.
  void RaiseOrFail(int32_t event);

  const QV_SYSTEM_HANDLE handle;
  const os::ProcessBound owner;  // the process that opened the system
  CSystemStateMachine machine;

  // Set by QvLock, or at creation when the driver events could not be registered: start and
  // transfers then skip the state machine and the event watcher only relays events.
  std::atomic<bool> locked{false};
  // Set by a commit, cleared by the next start once it copied the committed configuration.
  std::atomic<bool> commitPending{false};
  // Set while QvFreeSystem runs, so that only one call frees the system.
  std::atomic<bool> freeing{false};
  std::atomic<QV_CALLBACK_FNC> endOfAcquisitionCallback{nullptr};
  std::atomic<QV_CALLBACK_FNC> endOfTransferCallback{nullptr};

  // Registered with the driver (auto-reset) and handed to the application (manual reset); all
  // four are 0 when the system has no event support. Fixed after creation.
  HANDLE driverTrigger = 0;
  HANDLE driverEndOfAcquisition = 0;
  HANDLE appTrigger = 0;
  HANDLE appEndOfAcquisition = 0;

  // The system information and the configuration copies.
  std::mutex configLock;
  QVSYSTEMINFO info{};
  std::array<ConfigCopy, 3> copies;

  // Asynchronous transfers.
  std::mutex asyncLock;
  std::array<RequestSlot, kRequestSlots> slots;
  std::vector<std::unique_ptr<TransferCell>> retiredCells;
  // Auto-reset: the completion watcher waits on new cells, and again on the cell of a job whose
  // driver call has returned.
  HANDLE cellsChanged = 0;
  uint16_t transferCounter = 0;
  uint32_t tokenInCall = 0;  // the transfer whose job's driver call runs (0: none)
  std::condition_variable transferCallEnded;
  uint32_t lastToken = 0;           // with kTokenStarted / kTokenFinished
  int32_t lastStatus = 0;           // the last token's slot status
  std::deque<AsyncResult> results;  // newest first, at most kResultsKept

  // Threads: the two watchers only when the system has driver events.
  os::Thread eventWatcher;
  os::Thread completionWatcher;
  std::atomic<uint32_t> completionWatcherId{0};
  std::unique_ptr<CSystemJobQueue> jobs;
};

using SystemRecordPtr = std::shared_ptr<QVSSM_SYSTEM_RECORD>;

// Two tokens name one transfer when their low 28 bits agree.
inline bool SameToken(uint32_t a, uint32_t b) {
  return (a & QV_TRANSFER_TOKEN_MASK) == (b & QV_TRANSFER_TOKEN_MASK);
}

// QvGetStatus: for a watched system (driver events, not locked) the state answers Wait, Busy and
// DataReady; otherwise, and in every other state, the driver is asked.
QV_STATUS AcquisitionStatus(QVSSM_SYSTEM_RECORD& record);

// Starts the event watcher and the completion watcher of a system with driver events, and the job
// thread of every system.
void StartSystemThreads(const SystemRecordPtr& record);
// Ends the system's threads (not waiting for the calling thread itself, which ends once it
// returns), discards queued transfers and closes every transfer still in a slot, which wakes its
// caller. Takes the API lock.
void EndSystemThreads(QVSSM_SYSTEM_RECORD& record);

// Queues the asynchronous transfer of a slot (the job of QvTransferAS); false when the system's
// queue is closed (it is being freed).
bool QueueTransferJob(const SystemRecordPtr& record, size_t slot, uint32_t token);

// Ends every transfer still queued (its job has not sent it) with kTransferCutShort and nothing
// written, as a free does: its job then sends nothing. The token of the transfer whose job's
// driver call is on its way at that moment, 0 when none. The caller holds the API lock.
uint32_t EndQueuedTransfers(QVSSM_SYSTEM_RECORD& record);

// QvDo's abort: the transfers still queued end as EndQueuedTransfers ends them, the driver's abort
// ends those it runs (a transfer whose driver call was on its way is aborted again once the call
// is in, unless it ended), and every transfer the driver has ended by then is closed, so that its
// caller has its result and its event when the abort returns. The driver's answer. The caller
// holds the API lock.
QV_STATUS AbortTransfers(QVSSM_SYSTEM_RECORD& record);

// Closes every transfer still in a slot: one whose driver has signalled its end ends as usual,
// every other one with kTransferCutShort and, once the driver had it, its cell retired; each with
// the bytes the driver reports it wrote. Each caller gets its result and its event. The caller
// holds the API lock.
void CloseSlots(QVSSM_SYSTEM_RECORD& record);

// Before the driver lets the system go (a free, with its job queue closed and the driver told to
// abort): waits a moment for the transfers the driver runs to end, then closes every slot, so that
// each transfer ends with the status and the bytes the driver reports while it still knows them.
// Takes the API lock.
void CloseTransfersForRelease(QVSSM_SYSTEM_RECORD& record);

}  // namespace qv::api
