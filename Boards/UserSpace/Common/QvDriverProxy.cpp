#include "QvDriverProxy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "QvMemory.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::hwlib {
namespace {

struct Outcome {
  bool ok;
  uint32_t bytes;
  uint32_t error;
};

// A request's OVERLAPPED and output area. The host writes them until the request ends, and that
// can come after the wait for it ended: another thread may close the device under the wait (a
// cleanup, the unload). So they are the request's own, not the caller's frame's.
struct HeldRequest {
  os::OVERLAPPED overlapped{};
  std::vector<uint8_t> output;
};

// Waits while the host holds a request whose device was closed (the close ends it), up to
// kInFlightDrainMs after start.
void AwaitClosedRequest(const os::OVERLAPPED& overlapped, uint32_t start) {
  while (RequestPending(overlapped) && os::GetTickCount() - start < kInFlightDrainMs) os::Sleep(1);
}

// One request that the caller waits for. On an overlapped device it waits for the request's
// completion when the driver queues it, and once the device is closed under the wait, for the end
// the close gives the request.
Outcome Send(HANDLE device, bool overlapped, uint32_t code, const void* input, uint32_t inputLength, void* output,
             uint32_t outputLength) {
  uint32_t bytes = 0;
  if (!overlapped) {
    const bool ok = os::DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength,
                                        &bytes, nullptr);
    return {ok, bytes, ok ? 0u : os::GetLastError()};
  }
  // The output area starts as the caller's (a driver may read it, or leave its preset answer).
  if (outputLength && !os::IsWritable(output, outputLength)) return {false, 0, os::ERROR_NOACCESS};
  auto held = std::make_shared<HeldRequest>();
  const auto* callers = static_cast<const uint8_t*>(output);
  held->output.assign(callers, callers + outputLength);
  bool ok = os::DeviceIoControl(device, code, const_cast<void*>(input), inputLength, held->output.data(), outputLength,
                                &bytes, &held->overlapped);
  if (!ok && os::GetLastError() == os::ERROR_IO_PENDING) {
    ok = os::GetOverlappedResult(device, &held->overlapped, &bytes, true);
    if (!ok && RequestPending(held->overlapped)) {
      const uint32_t error = os::GetLastError();
      // The handle closed under the wait: the close ends the request, and soon. A connection that
      // broke belongs to a host that went away or no longer speaks the protocol.
      if (error == os::ERROR_INVALID_HANDLE) AwaitClosedRequest(held->overlapped, os::GetTickCount());
      if (RequestPending(held->overlapped)) {
        KeepWhileHostMayWrite(std::move(held));
        return {false, 0, error};
      }
      ok = os::GetOverlappedResult(0, &held->overlapped, &bytes, false);
    }
  }
  const uint32_t error = ok ? 0 : os::GetLastError();
  if (outputLength) std::memcpy(output, held->output.data(), outputLength);
  return {ok, bytes, error};
}

// ERROR_NO_SYSTEM_RESOURCES to ERROR_PAGEFILE_QUOTA: the system cannot lock the caller's buffer.
bool CannotLock(uint32_t error) {
  return error >= os::ERROR_NO_SYSTEM_RESOURCES && error <= os::ERROR_NO_SYSTEM_RESOURCES + 4;
}

HANDLE OpenDevice(const std::string& path, bool overlapped) {
  if (path.empty()) return 0;
  const HANDLE device = os::CreateFile(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                       os::OPEN_EXISTING, overlapped ? os::FILE_FLAG_OVERLAPPED : 0, 0);
  return device == INVALID_HANDLE_VALUE ? 0 : device;
}

// The name the library keeps of a system's device: the kernel name after its last backslash.
void KeepDeviceName(const QVDRV_SYSTEM_LIST_ROW& listed, SystemEntry& row) {
  const size_t length = strnlen(listed.DeviceName, sizeof listed.DeviceName);
  const std::string_view kernelName(listed.DeviceName, length);
  const size_t slash = kernelName.rfind('\\');
  const std::string_view name = slash == std::string_view::npos ? kernelName : kernelName.substr(slash + 1);
  std::memset(row.deviceName, 0, sizeof row.deviceName);
  std::memcpy(row.deviceName, name.data(), std::min(name.size(), sizeof row.deviceName - 1));
}

}  // namespace

bool RequestPending(const os::OVERLAPPED& overlapped) {
  uint32_t bytes;
  return !os::GetOverlappedResult(0, const_cast<os::OVERLAPPED*>(&overlapped), &bytes, false) &&
         os::GetLastError() == os::ERROR_IO_INCOMPLETE;
}

void KeepWhileHostMayWrite(std::shared_ptr<void> memory) {
  // Never freed, and reachable from here: no leak to the leak checker.
  static auto* lock = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard guard(*lock);
  kept->push_back(std::move(memory));
}

std::unique_ptr<CDriverProxy> CDriverProxy::Create(const Family& family, SystemRows table) {
  const HANDLE control = OpenDevice(std::string("\\\\.\\") + family.controlDevice, false);
  if (!control) return nullptr;
  return std::unique_ptr<CDriverProxy>(new CDriverProxy(family, table, control));
}

CDriverProxy::~CDriverProxy() {
  // The transfers stop first, as an abort stops them (a driver's cleanup need not end a transfer,
  // and the close of a device waits for the requests the driver holds); closing the devices then
  // ends whatever the driver still holds, and each thread ends once its request has. The callers'
  // buffers and records may be gone with the program: nothing more is written into them.
  for (SystemSide& side : sides_) {
    if (!StopTransfer(side)) continue;
    HANDLE device;
    {
      std::lock_guard guard(side.lock);
      device = side.device;
    }
    RequestOn(device, IOCTL_QV_ABORT, nullptr, 0, nullptr, 0);
  }
  for (SystemSide& side : sides_) {
    if (!JoinTransferThread(side, 0)) GiveUpTransfer(side);
    std::lock_guard guard(side.lock);
    ForgetDevice(side);
  }
  for (SystemSide& side : sides_) {
    JoinTransferThread(side, os::INFINITE);
    std::lock_guard guard(side.lock);
    ReleaseBoards(side);
    if (side.transferStop) os::CloseHandle(side.transferStop);
    side.transferStop = 0;
  }
  os::CloseHandle(control_);
}

int CDriverProxy::FindSystem(uint32_t handle) const {
  const uint32_t count = CountedRows(table_);
  for (uint32_t row = 0; row < count; ++row) {
    if (table_.rows[row].handle == handle) return static_cast<int>(row);
  }
  return -1;
}

SystemSide& CDriverProxy::CurrentSide(int row) {
  SystemSide& side = sides_[row];
  const uint32_t handle = table_.rows[row].handle;
  if (side.handle != handle) {
    // The list was rebuilt (the driver dissolved its systems): what the process kept belongs to
    // a system that is gone.
    ForgetDevice(side);
    ReleaseBoards(side);
    side.threadOutcome = {};
    side.setUpChanged = false;
    side.keptSetUp.reset();
    side.handle = handle;
  }
  return side;
}

HANDLE CDriverProxy::OpenedDevice(int row) {
  std::lock_guard guard(sides_[row].lock);
  return CurrentSide(row).device;
}

HANDLE CDriverProxy::SystemDevice(int row) {
  std::lock_guard guard(sides_[row].lock);
  SystemSide& side = CurrentSide(row);
  if (!side.device) side.device = OpenDevice(DevicePath(table_.rows[row]), true);
  return side.device;
}

void CDriverProxy::ForgetDevice(SystemSide& side) {
  if (side.device) os::CloseHandle(side.device);
  side.device = 0;
  const uint32_t start = os::GetTickCount();
  for (auto& completion : side.inFlight) {
    AwaitClosedRequest(completion->overlapped, start);
    // A request the driver never lets go keeps its record: the host may still write it.
    if (completion->Pending()) KeepWhileHostMayWrite(completion);
  }
  side.inFlight.clear();
}

void CDriverProxy::ReleaseBoards(SystemSide& side) {
  for (BoardState& board : side.boards) {
    if (board.streamSemaphore) os::CloseHandle(board.streamSemaphore);
  }
  side.boards.clear();
  ProcessingObjects& processing = side.processing;
  for (HANDLE event : processing.streamEvents) {
    if (event) os::CloseHandle(event);
  }
  for (HANDLE event : {processing.ringEvent, processing.ringEventForCaller}) {
    if (event) os::CloseHandle(event);
  }
  processing = {};
  side.capsSegment = {};
}

bool CDriverProxy::StopTransfer(SystemSide& side) {
  {
    std::unique_lock guard(side.transferLock);
    ++side.stops;
    // A request of the transfer on its way: the stop's own request follows it into the driver.
    side.sent.wait(guard, [&] { return !side.sending; });
  }
  std::lock_guard guard(side.lock);
  if (side.transferStop) os::SetEvent(side.transferStop);
  const bool threadRuns = side.transferThread && os::WaitForSingleObject(side.transferThread, 0) == os::WAIT_TIMEOUT;
  return threadRuns ||
         std::any_of(side.inFlight.begin(), side.inFlight.end(), [](const auto& request) { return request->Pending(); });
}

void CDriverProxy::AwaitStoppedTransfer(SystemSide& side, uint32_t timeoutMs) {
  // The stop's request has reached the driver: a driver that ends a transfer at an abort has let
  // its requests go by now (every one of them is in the in-flight list once no send is on its
  // way). Only a request the driver keeps is waited for with a limit.
  const uint32_t start = os::GetTickCount();
  bool letGo = false;
  while (true) {
    {
      std::lock_guard guard(side.lock);
      letGo = std::none_of(side.inFlight.begin(), side.inFlight.end(), [](const auto& request) { return request->Pending(); });
    }
    if (letGo || os::GetTickCount() - start >= timeoutMs) break;
    os::Sleep(1);
  }
  HANDLE thread = 0;
  uint64_t began = 0;
  {
    std::lock_guard guard(side.lock);
    if (!side.transferThread) return;
    thread = os::DuplicateHandle(side.transferThread);
    began = side.transferThreadStops;
  }
  if (!thread) {
    GiveUpTransfer(side);
    return;
  }
  bool stopped;
  {
    std::lock_guard guard(side.transferLock);
    stopped = side.stops != began;
  }
  // A thread of a transfer that began after the stop is not the stop's: the stopped one ended.
  // The stopped thread, once the driver let its requests go, sends nothing and waits for nothing
  // but the driver's answers to its report's requests: its end is not a matter of time.
  const bool ended = !stopped || os::WaitForSingleObject(thread, letGo ? os::INFINITE : 0) == os::WAIT_OBJECT_0;
  os::CloseHandle(thread);
  if (!ended) {
    GiveUpTransfer(side);
    return;
  }
  if (stopped) JoinTransferThread(side, 0);
}

void CDriverProxy::GiveUpTransfer(SystemSide& side) {
  std::lock_guard guard(side.transferLock);
  side.delivering = false;
}

bool CDriverProxy::JoinTransferThread(SystemSide& side, uint32_t timeoutMs) {
  HANDLE thread;
  HANDLE waited;
  {
    std::lock_guard guard(side.lock);
    thread = side.transferThread;
    if (!thread) return true;
    // A handle of the wait's own: an abort and a new transfer may wait at once, and the first to
    // see the thread end closes the recorded one.
    waited = os::DuplicateHandle(thread);
  }
  if (!waited) return false;
  // The thread takes the side's lock for its requests: it is not held while the thread is waited for.
  const bool ended = os::WaitForSingleObject(waited, timeoutMs) == os::WAIT_OBJECT_0;
  os::CloseHandle(waited);
  if (!ended) return false;
  std::lock_guard guard(side.lock);
  if (side.transferThread == thread) {
    os::CloseHandle(thread);
    side.transferThread = 0;
  }
  return true;
}

// ---- operations ----

QV_STATUS CDriverProxy::GetSystemCount(uint16_t mode, uint16_t* count) {
  QVDRV_SYSTEM_COUNT_OUT reply{};
  if (!Send(control_, false, IOCTL_QV_GET_SYSTEM_COUNT, &mode, sizeof mode, &reply, sizeof reply).ok) return QV_E_MISC;
  *count = reply.Count;
  table_.systemCount = reply.Count;
  return reply.Status;
}

QV_STATUS CDriverProxy::GetSystemList(uint32_t* handles, uint32_t bytes) {
  std::vector<QVDRV_SYSTEM_LIST_ROW> listed(QVDRV_SYSTEM_LIST_ROWS);
  if (!Send(control_, false, IOCTL_QV_GET_SYSTEM_LIST, nullptr, 0, listed.data(),
            static_cast<uint32_t>(listed.size() * sizeof listed[0]))
           .ok) {
    return 0;
  }
  const uint32_t count = CountedRows(table_);
  for (uint32_t row = 0; row < count; ++row) {
    table_.rows[row].handle = listed[row].Handle;
    KeepDeviceName(listed[row], table_.rows[row]);
  }
  const uint32_t copied = std::min(count, bytes / 4);
  if (copied == 0 || !os::IsWritable(handles, copied * sizeof *handles)) return 0;
  for (uint32_t row = 0; row < copied; ++row) handles[row] = table_.rows[row].handle;
  return static_cast<QV_STATUS>(copied);
}

QV_STATUS CDriverProxy::OpenSystemForRm(uint32_t handle) {
  const int row = FindSystem(handle);
  if (row < 0) return QV_E_INVALID_HANDLE;
  return SystemDevice(row) ? QV_STATUS_SUCCESS : QV_E_MISC;
}

QV_STATUS CDriverProxy::CloseSystemForRm(uint32_t handle) {
  const int row = FindSystem(handle);
  if (row < 0) return QV_STATUS_UNNECESSARY;
  std::lock_guard guard(sides_[row].lock);
  SystemSide& side = CurrentSide(row);
  if (!side.device) return QV_STATUS_UNNECESSARY;
  ForgetDevice(side);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CDriverProxy::SystemInit(uint32_t handle, uint32_t mode) {
  const int row = FindSystem(handle);
  if (row < 0) return QV_E_INVALID_HANDLE;
  // A user whose share of the driver's sessions is used up hears so.
  if (!SystemDevice(row)) return os::GetLastError() == os::ERROR_NO_SYSTEM_RESOURCES ? QV_E_NO_RESOURCES : QV_E_MISC;
  int32_t word = static_cast<int32_t>(mode);  // the driver reads the mode, then writes its status
  const QV_STATUS sent = SystemRequest(row, IOCTL_QV_SYSTEM_INIT, &word, sizeof word, &word, sizeof word);
  if (sent != QV_STATUS_SUCCESS || word != QV_STATUS_SUCCESS) {
    std::lock_guard guard(sides_[row].lock);
    ForgetDevice(CurrentSide(row));
    return sent != QV_STATUS_SUCCESS ? QV_E_MISC : word;
  }
  // Taken before the row is read again: the row still shows whether another process has opened
  // the system since this process let it go. A mode that takes no ownership keeps it.
  const std::optional<ConfigCopy> setUp = (mode & 0xFF) ? TakeKeptSetUp(row) : std::nullopt;
  SystemEntry& entry = table_.rows[row];
  QV_STATUS status = ReadSystemInfo(row);
  if (status != QV_STATUS_SUCCESS) return status;
  const QVSYSTEMINFO info = ReadInfo(entry);
  if (info.BoardType > 12) {
    SetSizeWord(entry.boardParams);
    status = GetParams(row, QV_PARAM_BOARD_PARAMS, entry.boardParams);
    if (status != QV_STATUS_SUCCESS) return status;
  }
  status = ReadCachedAcquisition(row);
  if (status != QV_STATUS_SUCCESS) return status;
  {
    std::lock_guard guard(sides_[row].lock);
    SystemSide& side = CurrentSide(row);
    ReleaseBoards(side);
    try {
      side.boards.resize(info.BoardCount);
    } catch (const std::bad_alloc&) {
      return QV_E_MEMORY;
    }
  }
  // The driver gave the system its defaults: the set-up this process had is committed again.
  return setUp ? Commit(row, ConfigImage(*setUp).descriptor()) : QV_STATUS_SUCCESS;
}

QV_STATUS CDriverProxy::CleanupSystem(uint32_t handle) {
  const int row = FindSystem(handle);
  if (row < 0) return QV_E_INVALID_HANDLE;
  SystemSide& side = sides_[row];
  {
    std::lock_guard guard(side.lock);
    if (!CurrentSide(row).device) return QV_E_NOT_INITIALIZED;
  }
  // A transfer stops first, as an abort stops it: the older generation's cleanup leaves a running
  // transfer running, writing the caller's buffer after the cleanup. The caller's event then tells
  // a failure (with the bytes the driver really moved).
  if (StopTransfer(side)) SystemRequest(row, IOCTL_QV_ABORT, nullptr, 0, nullptr, 0);
  AwaitStoppedTransfer(side, kTransferThreadWaitMs);
  if (family_.initDropsSetUp) KeepSetUp(row);
  std::vector<uint8_t> streamBoards;
  {
    std::lock_guard guard(side.lock);
    for (size_t board = 0; board < side.boards.size() && board < UINT8_MAX; ++board) {
      if (side.boards[board].streamSemaphore) streamBoards.push_back(static_cast<uint8_t>(board + 1));
    }
  }
  uint32_t driverHandle = handle;
  if (SystemRequest(row, IOCTL_QV_SYSTEM_CLEANUP, &driverHandle, sizeof driverHandle, nullptr, 0) !=
      QV_STATUS_SUCCESS) {
    return QV_E_MISC;
  }
  // No driver takes streaming buffers; the release is still sent, on the device the process
  // holds until the end of the cleanup.
  for (uint8_t board : streamBoards) SystemRequest(row, IOCTL_QV_RELEASE_STREAM_BUFFERS, &board, 1, nullptr, 0);
  {
    std::lock_guard guard(side.lock);
    ForgetDevice(side);
  }
  // Closing the device ended what the driver still held: the thread ends now.
  JoinTransferThread(side, os::INFINITE);
  std::lock_guard guard(side.lock);
  ReleaseBoards(side);
  return QV_STATUS_SUCCESS;
}

uint64_t CDriverProxy::HoldoffValue(const QVACQUISITIONCONFIG& acquisition) {
  if (acquisition.SegmentCount > 1 || acquisition.TriggerHoldoff <= 0 || acquisition.SampleRate <= 0) return 0;
  const double units = static_cast<double>(acquisition.TriggerHoldoff) * 10000.0 /
                           static_cast<double>(acquisition.SampleRate) +
                       0.5;
  if (units >= 18446744073709551616.0) return UINT64_MAX;  // 2^64: the largest value the word holds
  return std::max<uint64_t>(1, static_cast<uint64_t>(units));
}

uint64_t CDriverProxy::SetParamsValue(uint32_t paramId, const void* record) {
  const void* acquisition = nullptr;
  if (paramId == QV_PARAM_ACQUISITION) acquisition = record;
  if (paramId == QV_PARAM_SYSTEM_CONFIG && os::IsReadable(record, sizeof(QVSYSTEMCONFIG))) {
    acquisition = static_cast<const QVSYSTEMCONFIG*>(record)->Acquisition;
  }
  if (!os::IsReadable(acquisition, sizeof(QVACQUISITIONCONFIG))) return 0;
  QVACQUISITIONCONFIG copy;
  std::memcpy(&copy, acquisition, sizeof copy);
  return HoldoffValue(copy);
}

QV_STATUS CDriverProxy::Commit(int row, QVSYSTEMCONFIG* config) {
  const QV_STATUS set = SetParams(row, QV_PARAM_SYSTEM_CONFIG, config, SetParamsValue(QV_PARAM_SYSTEM_CONFIG, config));
  return set == QV_STATUS_SUCCESS ? ReadCachedAcquisition(row) : set;
}

QV_STATUS CDriverProxy::ReadSetUp(int row, ConfigCopy& setUp) {
  constexpr uint32_t kMostRows = 64;
  const QVSYSTEMINFO info = ReadInfo(table_.rows[row]);
  setUp = ConfigCopy();
  setUp.acquisition.Size = sizeof setUp.acquisition;
  setUp.channelCount = std::min(info.ChannelCount, kMostRows);
  setUp.triggerCount = std::min(info.TriggerEngineCount, kMostRows);
  for (uint32_t i = 1; i <= setUp.channelCount; ++i) setUp.channels.push_back({sizeof(QVCHANNELCONFIG), i});
  for (uint32_t i = 1; i <= setUp.triggerCount; ++i) setUp.triggers.push_back({sizeof(QVTRIGGERCONFIG), i});
  ConfigImage image(setUp);
  QVSYSTEMCONFIG& records = *image.descriptor();
  QV_STATUS status = GetParams(row, QV_PARAM_ACQUISITION, records.Acquisition);
  if (status == QV_STATUS_SUCCESS && setUp.channelCount) status = GetParams(row, QV_PARAM_CHANNELS, records.Channels);
  if (status == QV_STATUS_SUCCESS && setUp.triggerCount) status = GetParams(row, QV_PARAM_TRIGGERS, records.Triggers);
  if (status == QV_STATUS_SUCCESS) image.Into(setUp);
  return status;
}

void CDriverProxy::KeepSetUp(int row) {
  SystemSide& side = sides_[row];
  {
    std::lock_guard guard(side.lock);
    side.keptSetUp.reset();
    if (!CurrentSide(row).setUpChanged) return;
  }
  KeptSetUp kept;
  if (ReadSetUp(row, kept.setUp) != QV_STATUS_SUCCESS) return;
  kept.rowAcquisition = ReadAcquisition(table_.rows[row]);
  std::lock_guard guard(side.lock);
  side.keptSetUp = std::move(kept);
}

std::optional<ConfigCopy> CDriverProxy::TakeKeptSetUp(int row) {
  std::lock_guard guard(sides_[row].lock);
  SystemSide& side = CurrentSide(row);
  side.setUpChanged = false;
  std::optional<KeptSetUp> kept = std::exchange(side.keptSetUp, std::nullopt);
  const QVACQUISITIONCONFIG now = ReadAcquisition(table_.rows[row]);
  if (!kept || std::memcmp(&now, &kept->rowAcquisition, sizeof now) != 0) return std::nullopt;
  return std::move(kept->setUp);
}

QV_STATUS CDriverProxy::DoAction(int row, uint32_t action, QVSYSTEMCONFIG* config) {
  switch (action) {
    case QV_ACTION_COMMIT:
      return Commit(row, config);
    case QV_ACTION_START: {
      const QVACQUISITIONCONFIG acquisition = ReadAcquisition(table_.rows[row]);
      {
        std::lock_guard guard(sides_[row].lock);
        ProcessingObjects& processing = CurrentSide(row).processing;
        processing.ringReadIndex = 0;
        // Records of the result ring: 65,536 samples of the 0x20000-byte data area per segment.
        uint64_t records = acquisition.SegmentSize > 0 ? 65536u / static_cast<uint64_t>(acquisition.SegmentSize) : 0;
        if (acquisition.Mode & 0x2) records >>= 1;
        processing.ringRecordCount = static_cast<uint32_t>(records);
      }
      // An older driver answers a start it cannot carry out (a board without its control image)
      // with a status; a driver that writes none started: 1.
      return StatusRequest(row, IOCTL_QV_START_ACQUISITION, nullptr, 0, QV_STATUS_SUCCESS);
    }
    case QV_ACTION_FORCE_TRIGGER:
      return SystemRequest(row, IOCTL_QV_FORCE_TRIGGER, nullptr, 0, nullptr, 0);
    case QV_ACTION_ABORT: {
      // The abort reaches the driver at once, also while a transfer runs (after any request of the
      // transfer on its way, and before any more of it is sent): the driver's abort ends the
      // request it holds, and the transfer thread reports the end. A thread that has not ended by
      // the end of the wait stays recorded, writes nothing more into the caller's buffer, and
      // ends when the driver lets its request go.
      SystemSide& side = sides_[row];
      StopTransfer(side);
      const QV_STATUS aborted = SystemRequest(row, IOCTL_QV_ABORT, nullptr, 0, nullptr, 0);
      AwaitStoppedTransfer(side, kTransferThreadWaitMs);
      return aborted;
    }
    case QV_ACTION_CALIBRATE:
      return StatusRequest(row, IOCTL_QV_CALIBRATE, nullptr, 0);
    case QV_ACTION_RESET: {
      // The new-generation drivers write no status: a reset they carry out answers 1.
      const QV_STATUS reset = StatusRequest(row, IOCTL_QV_RESET_SYSTEM, nullptr, 0, QV_STATUS_SUCCESS);
      ReadCachedAcquisition(row);
      return reset;
    }
    case QV_ACTION_TIMESTAMP_RESET:
      return SetParams(row, QV_PARAM_RESET_TIMESTAMP, nullptr);
    default:
      return QV_E_INVALID_REQUEST;
  }
}

QV_STATUS CDriverProxy::AutoFirmwareUpdate() {
  int32_t status = QV_STATUS_SUCCESS;  // a driver that writes no status updated what it had to
  return Send(control_, false, IOCTL_QV_AUTO_FIRMWARE_UPDATE, nullptr, 0, &status, sizeof status).ok ? status
                                                                                                       : QV_E_MISC;
}

QV_STATUS CDriverProxy::GetAcquisitionStatus(int row, uint32_t* status) {
  if (!status) return QV_E_INVALID_POINTER;
  const HANDLE device = SystemDevice(row);
  if (!device) return QV_E_NOT_INITIALIZED;
  // The status is polled often: the request's own write probe of its output, made before anything
  // is sent, stands for a check of the word (which would read the process's mapping list).
  const Outcome outcome = Send(device, true, IOCTL_QV_GET_ACQUISITION_STATUS, nullptr, 0, status, sizeof *status);
  if (outcome.ok) return QV_STATUS_SUCCESS;
  return outcome.error == os::ERROR_NOACCESS ? QV_E_INVALID_POINTER : QV_E_MISC;
}

QV_STATUS CDriverProxy::RegisterStreamingBuffers(int row, const QVSTREAM_BUFFER_LIST* list, HANDLE* semaphore,
                                                 void** streamState) {
  if (!SystemDevice(row)) return QV_E_NOT_INITIALIZED;
  if (!os::IsReadable(list, offsetof(QVSTREAM_BUFFER_LIST, Buffers)) || !os::IsWritable(semaphore, sizeof *semaphore) ||
      !os::IsWritable(streamState, sizeof *streamState)) {
    return QV_E_INVALID_POINTER;
  }
  const uint32_t count = list->Count;
  QVDRV_STREAM_BUFFERS_REQUEST request{};
  request.Count = static_cast<uint16_t>(std::min(count, QVSTREAM_MAX_BUFFERS));
  if (!os::IsReadable(list->Buffers, request.Count * sizeof list->Buffers[0])) return QV_E_INVALID_POINTER;
  std::memcpy(request.Buffers, list->Buffers, request.Count * sizeof list->Buffers[0]);
  {
    std::lock_guard guard(sides_[row].lock);
    SystemSide& side = CurrentSide(row);
    if (side.boards.empty()) return QV_E_CARD_INDEX;
    BoardState& board = side.boards[0];
    if (board.streamSemaphore) os::CloseHandle(board.streamSemaphore);
    board.streamSemaphore = 0;
    const HANDLE created = count > 0 && count <= INT32_MAX ? os::CreateSemaphore(0, static_cast<int32_t>(count)) : 0;
    // The caller gets a handle of its own, so that its closing it never closes the library's.
    const HANDLE callers = created ? os::DuplicateHandle(created) : 0;
    if (!callers) {
      if (created) os::CloseHandle(created);
      return QV_E_MEMORY;
    }
    board.streamSemaphore = created;
    *semaphore = callers;
    request.Semaphore = created;
    request.StreamState = board.streamState;
  }
  const QV_STATUS status = StatusRequest(row, IOCTL_QV_REGISTER_STREAM_BUFFERS, &request, sizeof request);
  if (status == QV_STATUS_SUCCESS) *streamState = request.StreamState;
  return status;
}

QV_STATUS CDriverProxy::ReleaseStreamingBuffers(int row) {
  if (!SystemDevice(row)) return QV_E_NOT_INITIALIZED;
  uint8_t board = 1;
  const QV_STATUS status = SystemRequest(row, IOCTL_QV_RELEASE_STREAM_BUFFERS, &board, sizeof board, nullptr, 0);
  if (status != QV_STATUS_SUCCESS) return status;
  std::lock_guard guard(sides_[row].lock);
  SystemSide& side = CurrentSide(row);
  if (!side.boards.empty() && side.boards[0].streamSemaphore) {
    os::CloseHandle(side.boards[0].streamSemaphore);
    side.boards[0].streamSemaphore = 0;
  }
  return status;
}

QV_STATUS CDriverProxy::ReadSystemInfo(int row) {
  SystemEntry& entry = table_.rows[row];
  SetSizeWord(entry.info);
  return SystemRequest(row, IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, entry.info, sizeof entry.info);
}

QV_STATUS CDriverProxy::ReadCachedAcquisition(int row) {
  SystemEntry& entry = table_.rows[row];
  SetSizeWord(entry.acquisition);
  return GetParams(row, QV_PARAM_ACQUISITION, entry.acquisition);
}

// ---- requests ----

QV_STATUS CDriverProxy::SystemRequest(int row, uint32_t code, const void* input, uint32_t inputLength, void* output,
                                      uint32_t outputLength, uint32_t* bytes) {
  return RequestOn(SystemDevice(row), code, input, inputLength, output, outputLength, bytes);
}

QV_STATUS CDriverProxy::RequestOn(HANDLE device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                                  uint32_t outputLength, uint32_t* bytes) {
  if (!device) return QV_E_NOT_INITIALIZED;
  const Outcome outcome = Send(device, true, code, input, inputLength, output, outputLength);
  if (bytes) *bytes = outcome.bytes;
  return outcome.ok ? QV_STATUS_SUCCESS : QV_E_MISC;
}

QV_STATUS CDriverProxy::StatusRequest(int row, uint32_t code, const void* input, uint32_t inputLength,
                                      int32_t preset) {
  int32_t status = preset;
  const QV_STATUS sent = SystemRequest(row, code, input, inputLength, &status, sizeof status);
  return sent == QV_STATUS_SUCCESS ? status : sent;
}

QV_STATUS CDriverProxy::GetParams(int row, uint32_t paramId, void* record) {
  const QVDRV_PARAMS_REQUEST request{paramId, 0, record, 0};
  return StatusRequest(row, IOCTL_QV_GET_PARAMS, &request, sizeof request);
}

QV_STATUS CDriverProxy::SetParams(int row, uint32_t paramId, void* record, uint64_t value) {
  const QVDRV_PARAMS_REQUEST request{paramId, 0, record, value};
  const QV_STATUS status = StatusRequest(row, IOCTL_QV_SET_PARAMS, &request, sizeof request);
  if (status == QV_STATUS_SUCCESS && paramId >= QV_PARAM_SYSTEM_CONFIG && paramId <= QV_PARAM_ACQUISITION) {
    std::lock_guard guard(sides_[row].lock);
    CurrentSide(row).setUpChanged = true;
  }
  return status;
}

QV_STATUS CDriverProxy::ValidateOnDriver(int row, bool coerce, QVSYSTEMCONFIG* config) {
  const QVDRV_VALIDATE_REQUEST request{coerce ? 1 : 0, 0, config};
  return StatusRequest(row, IOCTL_QV_VALIDATE_ACQUISITION_CONFIG, &request, sizeof request);
}

QV_STATUS CDriverProxy::CheckAcquisitionOnDriver(int row, const QVACQUISITIONCONFIG& acquisition,
                                                QVDRV_CONFIG_CHECK_OUT* geometry) {
  *geometry = {};
  return SystemRequest(row, IOCTL_QV_CHECK_ACQUISITION_CONFIG, &acquisition, sizeof acquisition, geometry,
                       sizeof *geometry);
}

QV_STATUS CDriverProxy::SendTransferRequest(int row, QVDRV_TRANSFER_REQUEST request, OUT_PARAMS_TRANSFERDATA* result,
                                            HANDLE event, std::shared_ptr<Completion>* pending) {
  return SendTransferOn(SystemDevice(row), row, request, result, event, pending);
}

QV_STATUS CDriverProxy::SendTransferOn(HANDLE device, int row, QVDRV_TRANSFER_REQUEST request,
                                       OUT_PARAMS_TRANSFERDATA* result, HANDLE event,
                                       std::shared_ptr<Completion>* pending) {
  if (!device) return QV_E_NOT_INITIALIZED;
  if (request.Buffer && static_cast<uint64_t>(request.Length) >= (uint64_t{1} << 32)) return QV_E_LENGTH;
  const uint32_t outputLength = request.Buffer ? static_cast<uint32_t>(request.Length) : 0;
  auto completion = std::make_shared<Completion>();
  completion->overlapped.hEvent = event;
  request.Asynchronous = event ? 1 : 0;
  request.Result = result;
  request.Status = &completion->status;
  uint32_t bytes = 0;
  if (os::DeviceIoControl(device, IOCTL_QV_TRANSFER_DATA, &request, sizeof request, request.Buffer, outputLength,
                          &bytes, &completion->overlapped)) {
    return completion->status;
  }
  uint32_t error = os::GetLastError();
  if (error == os::ERROR_IO_PENDING && event) {
    std::lock_guard guard(sides_[row].lock);
    auto& inFlight = CurrentSide(row).inFlight;
    std::erase_if(inFlight, [](const auto& earlier) { return !earlier->Pending(); });
    if (pending) *pending = completion;
    inFlight.push_back(std::move(completion));
    return QV_STATUS_ASYNC_ACCEPTED;
  }
  if (error == os::ERROR_IO_PENDING) {
    if (os::GetOverlappedResult(device, &completion->overlapped, &bytes, true)) return completion->status;
    error = os::GetLastError();
  }
  return CannotLock(error) ? QV_E_DMA_BUFFER_TOO_BIG : QV_E_MISC;
}

void CDriverProxy::WaitForAsyncRequests(int row) {
  std::vector<std::shared_ptr<Completion>> waited;
  {
    std::lock_guard guard(sides_[row].lock);
    waited = CurrentSide(row).inFlight;
  }
  // The OVERLAPPED is watched rather than its event: the event is the caller's, and waiting on
  // it would take its signal.
  for (const auto& completion : waited) {
    while (completion->Pending()) os::Sleep(1);
  }
}

}  // namespace qv::hwlib
