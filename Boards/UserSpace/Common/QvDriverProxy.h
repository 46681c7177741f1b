// CDriverProxy: one process's link to its family's kernel driver. It holds the driver's control
// device, the process's device of each system of the table (opened on first use, with
// FILE_FLAG_OVERLAPPED), and the side table of what the process keeps of each system; it sends
// the requests of the I/O-control interface (QvDriverIoctl.h) and turns their outcome into status
// codes.
//
// Requests:
// - Every request has a completion record of its own: a request that is waited for has its
//   OVERLAPPED and output area on the heap, the request's own (the host writes them when the
//   request ends, which may come after a wait that a cleanup or the unload cut short by closing
//   the device; a request the host never ends keeps them for the life of the process); an
//   asynchronous transfer that the driver leaves pending keeps its record in the system's side
//   row until it completes. Requests of several threads never share a record, so a status request
//   sent while a transfer is in flight can neither clear nor take the transfer's completion.
// - A failed request is QV_E_MISC; a transfer whose buffer the system cannot lock is
//   QV_E_DMA_BUFFER_TOO_BIG; an asynchronous transfer accepted by the driver is 3.
// - A system request of a process that has no device for the system is QV_E_NOT_INITIALIZED.
//
// Threads: the side row's lock guards its device, its records in flight and its board states; it
// is not held while a request runs (a transfer may take seconds).
//
// An asynchronous transfer (QvTransfer.cpp) is in the driver before its call answers 3: the calling
// thread sends the whole request, with an event of the library's; the system's transfer thread
// then waits for it (or, when the system cannot lock the buffer, sends the chunks), turns its end
// into the outcome (the driver's status and the bytes it really moved) and sets the caller's
// event. The thread never signals the end, and never frees memory the driver may write (the
// aligned area of a misaligned buffer), while the driver holds a request of the transfer; nothing
// of a transfer is sent once a stop (abort, cleanup, unload) has come, and a stop's own request
// reaches the driver after any request of the transfer that was already on its way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QvDevice.h"
#include "QvDriverIoctl.h"
#include "QvFamily.h"
#include "QvRecordCheck.h"
#include "QvSegmentTables.h"
#include "QvSharedRegion.h"
#include "QvSystemTable.h"

namespace qv::hwlib {

// A new asynchronous transfer waits this long for the transfer thread of the one before; abort
// and cleanup, once their request has reached the driver, wait this long for the driver to let
// the transfer's requests go (their thread is then waited for until it has reported).
inline constexpr uint32_t kTransferThreadWaitMs = 500;

// Requests in flight end once their device is closed (the driver's cleanup lets them go); a
// record is kept this long at most before it is given up as a host's that no longer answers.
inline constexpr uint32_t kInFlightDrainMs = 2000;

// True while the host holds the request of an OVERLAPPED.
bool RequestPending(const os::OVERLAPPED& overlapped);

// Keeps memory of a request the host may still write after the library stopped waiting for it (a
// host that no longer answers) for the life of the process.
void KeepWhileHostMayWrite(std::shared_ptr<void> memory);

// An asynchronous request in flight: its OVERLAPPED and the status word the driver writes.
struct Completion {
  os::OVERLAPPED overlapped{};
  int32_t status = QV_E_MISC;
  // True while the driver holds the request.
  bool Pending() const { return RequestPending(overlapped); }
};

struct BoardState {
  HANDLE streamSemaphore = 0;   // the library's handle of the streaming-buffer semaphore
  uint32_t streamState[4] = {};  // handed to the caller and the driver with the streaming buffers
};

// What the transfer thread reports of the transfer it ran (QvDrvGetAsyncTransferDataResult).
struct ThreadOutcome {
  bool valid = false;  // cleared by every later transfer
  uint16_t channel = 0;
  int32_t status = 0;
  int64_t bytes = 0;  // delivered into the caller's buffer
};

// The on-board processing objects of a system (CArborCall): the stream's three events, and the
// result ring with its event, the second handle of that event given to the caller, and its
// read position.
struct ProcessingObjects {
  HANDLE streamEvents[3] = {};
  HANDLE ringEvent = 0;
  HANDLE ringEventForCaller = 0;
  std::unique_ptr<uint8_t[]> ring;  // board count x QV_RESULT_RING_BOARD_BYTES
  uint32_t ringBoards = 0;
  // Reset by every start, which also sets the record count from the cached segment size.
  uint32_t ringReadIndex = 0;
  uint32_t ringRecordCount = 0;
};

// The set-up a process gave a system, read back from the driver by the process's cleanup, and
// the table row's cached acquisition as the cleanup left it.
struct KeptSetUp {
  ConfigCopy setUp;
  QVACQUISITIONCONFIG rowAcquisition{};
};

// What this process keeps of the system in one table row. A process that has not opened or
// initialised the system sees it empty.
struct SystemSide {
  std::mutex lock;
  uint32_t handle = 0;  // the system the fields below belong to
  HANDLE device = 0;
  std::vector<std::shared_ptr<Completion>> inFlight;  // asynchronous requests still pending
  std::vector<BoardState> boards;                      // from system init to cleanup
  ProcessingObjects processing;
  // The asynchronous transfer thread (0 when none) and what it reported. Only the sending
  // thread and the waits of abort, cleanup and unload touch the thread's handle, and none of them
  // holds the lock while it waits. A stop sets the stop event (made with the first thread, reset
  // as each starts), which wakes the thread from its wait for the driver.
  HANDLE transferThread = 0;
  uint64_t transferThreadStops = 0;  // the stop count its transfer began with
  HANDLE transferStop = 0;
  ThreadOutcome threadOutcome;
  // The stop protocol of the asynchronous transfer, under transferLock (never held while a
  // request runs): every stop counts in `stops`; a transfer sends nothing once the count differs
  // from the one it began with, and a stop waits while `sending` (a request of the transfer on its
  // way to the driver, which holds it when the send returns). `delivering`: the
  // transfer thread may still write the caller's buffer and result record (from its aligned
  // area); a stop that stops waiting for the thread clears it. The thread's copy into the
  // caller's buffer holds the lock, so that nothing is written once a stop has given up on it.
  std::mutex transferLock;
  std::condition_variable sent;
  uint64_t stops = 0;
  bool sending = false;
  bool delivering = false;
  // The system's capability segment, from system init to cleanup (families that have one).
  os::SharedRegion capsSegment;
  // Families whose driver gives every new owner its defaults (Family::initDropsSetUp): whether
  // the process changed the set-up since its init (a commit, or a set of parameter 3 to 6), and
  // the set-up its cleanup then kept for the process's next init of the system.
  bool setUpChanged = false;
  std::optional<KeptSetUp> keptSetUp;
};

// One transfer as the library sends it: the words of QVDRV_TRANSFER_REQUEST it chooses.
struct TransferRequest {
  uint16_t channel = 0;
  uint32_t mode = 0;
  uint32_t segment = 0;
  int64_t start = 0;  // samples
  int64_t bytes = 0;
  void* buffer = nullptr;
  bool processingResult = false;
  uint32_t unit = 1;  // bytes per sample of the actual length the driver reports
  // The caller's buffer begins this many units after the address the data is asked for (a
  // misaligned buffer moved down to an aligned one, with the start as many samples earlier):
  // those leading units are not the caller's, and the data travels through an aligned area of
  // the library.
  uint32_t leadingUnits = 0;
};

class CDriverProxy {
 public:
  // Opens the family's control device; nullptr when it cannot be opened (no driver loaded, or no
  // board of the family started).
  static std::unique_ptr<CDriverProxy> Create(const Family& family, SystemRows table);
  // Closes every device of the process, after the transfer threads and the requests in flight.
  ~CDriverProxy();
  CDriverProxy(const CDriverProxy&) = delete;
  CDriverProxy& operator=(const CDriverProxy&) = delete;

  const SystemRows& table() const { return table_; }
  SystemSide& side(int row) { return sides_[row]; }

  // The first counted row with this handle, or -1.
  int FindSystem(uint32_t handle) const;
  // The process's device of the system in row, opened on first use; 0 when it cannot be opened.
  HANDLE SystemDevice(int row);

  // ---- operations ----
  QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count);
  QV_STATUS GetSystemList(uint32_t* handles, uint32_t bytes);
  QV_STATUS OpenSystemForRm(uint32_t handle);
  QV_STATUS CloseSystemForRm(uint32_t handle);
  QV_STATUS SystemInit(uint32_t handle, uint32_t mode);
  QV_STATUS CleanupSystem(uint32_t handle);
  // QvDrvDo for the system in row (QV_ACTION codes; any other: QV_E_INVALID_REQUEST).
  QV_STATUS DoAction(int row, uint32_t action, QVSYSTEMCONFIG* config);
  QV_STATUS AutoFirmwareUpdate();
  // The acquisition status into *status; QV_E_INVALID_POINTER when it cannot be written.
  QV_STATUS GetAcquisitionStatus(int row, uint32_t* status);
  // Board 1's streaming buffers: the caller gets its own handle of the new semaphore.
  QV_STATUS RegisterStreamingBuffers(int row, const QVSTREAM_BUFFER_LIST* list, HANDLE* semaphore,
                                     void** streamState);
  QV_STATUS ReleaseStreamingBuffers(int row);

  // The capability segment of a family that has one (QvSegmentTables.cpp): the region of the
  // system in row, filled with the driver's record and its ranges sorted; QV_E_MAP_SHARED when
  // the region cannot be mapped with the record's size, or the driver's answer to the request.
  QV_STATUS OpenCapsSegment(int row);
  // The system in row, with the tables of the process's segment of it when it has one.
  SystemView View(int row);

  // Refresh the row's cached records from the driver: the system information, and the
  // acquisition configuration (parameter 6).
  QV_STATUS ReadSystemInfo(int row);
  QV_STATUS ReadCachedAcquisition(int row);

  // ---- requests on the system's device ----
  // A request answered by its outcome alone: 1 when it succeeded.
  QV_STATUS SystemRequest(int row, uint32_t code, const void* input, uint32_t inputLength, void* output,
                          uint32_t outputLength, uint32_t* bytes = nullptr);
  // A request answered by an int32 status word, preset before it is sent.
  QV_STATUS StatusRequest(int row, uint32_t code, const void* input, uint32_t inputLength, int32_t preset = 0);
  QV_STATUS GetParams(int row, uint32_t paramId, void* record);
  QV_STATUS SetParams(int row, uint32_t paramId, void* record, uint64_t value = 0);
  // One IOCTL_QV_TRANSFER_DATA; the proxy sets the result and status pointers and the
  // asynchronous byte. With an event, a request the driver queues stays in flight (3) and the
  // event is set when it completes.
  // pending (when given) receives the record of a request left in flight.
  QV_STATUS SendTransferRequest(int row, QVDRV_TRANSFER_REQUEST request, OUT_PARAMS_TRANSFERDATA* result,
                                HANDLE event, std::shared_ptr<Completion>* pending = nullptr);
  // Waits without limit for the system's asynchronous requests in flight.
  void WaitForAsyncRequests(int row);

  // The driver's validation of a configuration (IOCTL_QV_VALIDATE_ACQUISITION_CONFIG).
  QV_STATUS ValidateOnDriver(int row, bool coerce, QVSYSTEMCONFIG* config);
  // The geometry an older-generation driver will use for an acquisition
  // (IOCTL_QV_CHECK_ACQUISITION_CONFIG): 1, QV_E_MISC when the request fails, QV_E_NOT_INITIALIZED
  // without a device for the system.
  QV_STATUS CheckAcquisitionOnDriver(int row, const QVACQUISITIONCONFIG& acquisition, QVDRV_CONFIG_CHECK_OUT* geometry);

  // ---- transfers (QvTransfer.cpp) ----
  // One transfer: the whole request once; when the system cannot lock the buffer, in chunks of
  // 4 MiB. With an event (and a buffer) it is asynchronous: the whole request is in the driver
  // when the call answers 3 (the chunks then follow on the transfer thread), the event set when
  // the transfer ended, its status and bytes then in GetAsyncTransferResult. result receives the
  // actual start and length (of an asynchronous transfer: the driver's answer when the call
  // returns, the transfer's outcome once the event is set); its status is the answer.
  QV_STATUS TransferData(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result, HANDLE event);
  // QvDrvGetAsyncTransferDataResult: the transfer thread's report for a transfer it ran, else
  // the driver's record. With wait, first waits for the thread and the requests in flight.
  QV_STATUS GetAsyncTransferResult(int row, uint16_t channel, QVDRV_ASYNC_TRANSFER_RESULT* result, bool wait);
  // The trigger holdoff a commit or acquisition write carries: 100 us units, 0 with more than
  // one segment, a holdoff of 0 or less, or a rate of 0 or less.
  static uint64_t HoldoffValue(const QVACQUISITIONCONFIG& acquisition);
  // The value of IOCTL_QV_SET_PARAMS for a parameter and its record: the holdoff of the
  // acquisition a QV_PARAM_SYSTEM_CONFIG or QV_PARAM_ACQUISITION record carries, else 0; 0
  // also for a record that cannot be read (the driver's probe then refuses it).
  static uint64_t SetParamsValue(uint32_t paramId, const void* record);

 private:
  CDriverProxy(const Family& family, SystemRows table, HANDLE control)
      : family_(family), table_(table), control_(control) {}

  // The side of row for the system now in it: a side left from a system the table no longer
  // has there (the list was rebuilt) is emptied first. Called with the side's lock held.
  SystemSide& CurrentSide(int row);
  // Closes the device of a side (lock held); its requests in flight end then.
  void ForgetDevice(SystemSide& side);
  // Frees the board states with their semaphores, and the on-board processing objects (lock
  // held).
  static void ReleaseBoards(SystemSide& side);
  // Waits up to timeoutMs for the transfer thread (without the side's lock) and forgets it: true
  // when there is none (any more).
  static bool JoinTransferThread(SystemSide& side, uint32_t timeoutMs);
  // Stops the asynchronous transfer of a side: nothing more of it is sent, a request on its way
  // has reached the driver when this returns, and the thread wakes. True when a transfer was
  // under way (its thread recorded, or a request of it held by the driver).
  static bool StopTransfer(SystemSide& side);
  // The stop's end: waits up to timeoutMs for the driver to let go of the stopped transfer's
  // requests, then for its thread until it ends (it has only its report left, which is in the
  // caller's record and event when the stop returns, however busy the machine). A transfer whose
  // request the driver still holds is given up: its thread writes nothing more into the caller's
  // buffer or record.
  static void AwaitStoppedTransfer(SystemSide& side, uint32_t timeoutMs);
  // A transfer no longer waited for (its thread has not ended): it writes nothing more into the
  // caller's buffer or record.
  static void GiveUpTransfer(SystemSide& side);
  // The device the process holds for the system in row, never opening one: the transfer thread's
  // requests never reopen a device that a cleanup closed.
  HANDLE OpenedDevice(int row);
  QV_STATUS Commit(int row, QVSYSTEMCONFIG* config);
  // The set-up the driver holds for the system in row: its acquisition, channel and trigger
  // records (the channel and trigger counts of the system information, 64 at most).
  QV_STATUS ReadSetUp(int row, ConfigCopy& setUp);
  // A cleanup's part (Family::initDropsSetUp): the set-up the process changed since its init,
  // kept for its next init of the system.
  void KeepSetUp(int row);
  // An init's part: the set-up the process's cleanup kept, taken out of the side; nullopt when
  // there is none, or when the table row shows that another process opened or committed the
  // system since (its cached acquisition is no longer the one the cleanup left).
  std::optional<ConfigCopy> TakeKeptSetUp(int row);

  // ---- transfers (QvTransfer.cpp) ----
  struct TransferJob;
  static uint32_t TransferThread(void* job);
  // An asynchronous transfer into a buffer: the transfer thread made (waiting for its part), the
  // whole request sent with the job's event, then the thread told what remains: to wait for the
  // request the driver holds (3), to move the transfer in chunks (3), or nothing (the request
  // ended at once: its status, the caller's event set; or a failure, nothing set).
  QV_STATUS StartAsyncTransfer(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result,
                               HANDLE event);
  // One request of an asynchronous transfer that began when the side's stop count was `stops`:
  // QV_E_INVALID_STATE, nothing sent, when a stop has come since (SystemSide's stop protocol).
  QV_STATUS SendUnlessStopped(HANDLE device, int row, uint64_t stops, const QVDRV_TRANSFER_REQUEST& request,
                              OUT_PARAMS_TRANSFERDATA* result, HANDLE event, std::shared_ptr<Completion>* pending);
  // The transfer in chunks; with a job (the transfer thread) each chunk is queued with the job's
  // event and waited for, and none is sent once the transfer is stopped. result receives the
  // first actual start and the length delivered. *kept is set when a chunk's request never ended.
  QV_STATUS TransferInChunks(int row, const TransferRequest& request, const TransferJob* job,
                             OUT_PARAMS_TRANSFERDATA* result, bool* kept);
  // A request answered by its outcome alone, on the device given (SystemRequest).
  static QV_STATUS RequestOn(HANDLE device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, uint32_t* bytes = nullptr);
  // One transfer request on a device (SendTransferRequest on the device given).
  QV_STATUS SendTransferOn(HANDLE device, int row, QVDRV_TRANSFER_REQUEST request, OUT_PARAMS_TRANSFERDATA* result,
                           HANDLE event, std::shared_ptr<Completion>* pending);
  // One chunk; with a job it is queued and waited for as long as the driver keeps it (QueuedEnd).
  QV_STATUS SendChunk(int row, const QVDRV_TRANSFER_REQUEST& request, OUT_PARAMS_TRANSFERDATA* result,
                      const TransferJob* job, bool* kept);
  // How a queued request of the transfer thread ended: completed, after the stop event, or not at
  // all although its device was closed (a host that no longer answers: its memory stays).
  enum class QueuedEnd : uint8_t { Completed, Stopped, Kept };
  // Waits for a queued request of the transfer thread: its completion or the stop event. A
  // stopped request is waited for until the driver lets it go.
  QueuedEnd AwaitQueued(int row, const Completion& pending, HANDLE event);
  // The status of a queued request that ended: the driver writes none for it, its record of the
  // channel holds it. QV_E_MISC when the request failed or the record cannot be read.
  QV_STATUS QueuedStatus(int row, const Completion& pending, uint16_t channel);
  // The driver's record of the channel's last transfer ({QV_E_MISC, 0} when it cannot be read).
  QVDRV_ASYNC_TRANSFER_RESULT DriverRecord(int row, uint16_t channel);
  // A transfer into the caller's buffer through an aligned area of the library (leadingUnits).
  QV_STATUS TransferAligned(int row, const TransferRequest& request, OUT_PARAMS_TRANSFERDATA* result);
  // Runs the thread's part of the job; true when a request of it never ended (its memory must
  // stay, and the caller is not told of an end that has not come).
  bool RunTransferJob(TransferJob& job);
  // The end of an asynchronous transfer whose requests have all ended: the outcome against the
  // driver's transfer counter, the caller's data out of the aligned area, the caller's record,
  // the side's report. `queued`: the driver held the transfer (a stop may have cut it short).
  void FinishTransferJob(TransferJob& job, QV_STATUS status, OUT_PARAMS_TRANSFERDATA outcome, bool queued);

  const Family& family_;
  SystemRows table_;
  HANDLE control_;
  SystemSide sides_[kMaxSystems];
};

}  // namespace qv::hwlib
