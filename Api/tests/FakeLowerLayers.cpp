/*
 * Answers the API's lower-layer calls from one process-wide object instead of hardware: Install
 * hands the library a table of free functions that share that object's map of systems, held
 * transfers and script settings. Each of those functions begins by building a Call, which takes
 * the shared lock and journals the call, so the journal shows the order in which calls obtained
 * the lock. A commit copies configuration in and a parameter read copies it out again; a transfer
 * stores its result, then sets the caller's event or keeps it for the test to set later. Test-side
 * methods take the same non-recursive lock themselves, so fake functions must not call them.
 */
#include "FakeLowerLayers.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "QvLowerLayers.h"
#include "QvSync.h"
#include "QvSystemTable.h"

namespace qv::test {

namespace {

// The fake functions dereference this unchecked, so it has to be set before the table reaches the
// library; Install keeps that order.
FakeLowerLayers* g_fake = nullptr;

FakeLowerLayers::System MakeSystem() {
  FakeLowerLayers::System s;
  s.info.Size = sizeof(QVSYSTEMINFO);
  s.info.MaxMemory = 1 << 20;
  s.info.SampleBits = 14;
  s.info.SampleSize = 2;
  s.info.BoardType = 0x300;
  std::strcpy(s.info.BoardName, "Fake14");
  s.info.ChannelCount = kChannels;
  s.info.TriggerEngineCount = kTriggers;
  s.info.BoardCount = 1;
  s.acquisition.Size = sizeof(QVACQUISITIONCONFIG);
  s.acquisition.SampleRate = kDefaultRate;
  s.acquisition.Mode = 2;
  s.acquisition.SegmentCount = 1;
  s.acquisition.Depth = 4096;
  s.acquisition.SegmentSize = 4096;
  s.acquisition.TriggerTimeout = -1;
  s.acquisition.Flag = 1;
  for (uint32_t i = 1; i <= kChannels; ++i) {
    // Pushed in index order, so the row with index i sits at position i - 1, which is where
    // CopyRows looks for it.
    s.channels.push_back({sizeof(QVCHANNELCONFIG), i, 1, 2000, 50, 0, 0, 0});
  }
  for (uint32_t i = 1; i <= kTriggers; ++i) {
    s.triggers.push_back({sizeof(QVTRIGGERCONFIG), i, 1, 10, 1, 1, 2000, 50, {}});
  }
  return s;
}

// The fake's state, under its lock, for one call.
struct Call {
  // The guard is initialised before the body runs, so Log finds the lock held as it requires. It
  // stays held until the Call goes out of scope at the end of the fake function, and it is a
  // unique_lock because Transfer has to give it up while waiting on a condition variable.
  explicit Call(const std::string& line) : guard(g_fake->lock) { g_fake->Log(line); }
  // The pointer leads into the systems map, which Reset replaces, so use it only while the guard
  // holds the lock and look it up again after a wait.
  FakeLowerLayers::System* Find(QV_SYSTEM_HANDLE handle) const {
    const auto it = g_fake->systems.find(handle);
    return it == g_fake->systems.end() ? nullptr : &it->second;
  }
  std::unique_lock<std::mutex> guard;
};

std::string Line(const char* name, QV_SYSTEM_HANDLE handle) {
  return std::string(name) + " " + Hex(handle);
}
// The handle is printed in hex and the value in decimal: a transfer on channel 1 of kSystemA gives
// "DrvTransferData 0x2000b 1". Tests match these lines exactly.
std::string Line(const char* name, QV_SYSTEM_HANDLE handle, int64_t value) {
  return Line(name, handle) + " " + std::to_string(value);
}

// Fills the rows the caller prepared (count, then each row's size and index).
template <class Row>
void CopyRows(const std::vector<Row>& rows, void* record) {
  uint32_t count;
  std::memcpy(&count, record, sizeof count);
  // Rows start right after the 32-bit count; within a row the index follows the 32-bit size, hence
  // the second offset of 4 below.
  auto* out = static_cast<std::byte*>(record) + 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index;
    std::memcpy(&index, out + i * sizeof(Row) + 4, sizeof index);
    // A row is chosen by the index the caller wrote, not by its place: indexes 2, 1 receive
    // rows[1], rows[0]. Index 0 or one past the end leaves the caller's row as it was.
    if (index >= 1 && index <= rows.size())
      std::memcpy(out + i * sizeof(Row), &rows[index - 1], sizeof(Row));
  }
}

// Takes rows by position and ignores the index inside them, so they must arrive in index order for
// CopyRows to find them later. The shorter side sets the limit: with a count of 1, the second
// channel keeps its old row.
template <class Row>
void TakeRows(std::vector<Row>& rows, const void* record) {
  uint32_t count;
  std::memcpy(&count, record, sizeof count);
  const auto* in = static_cast<const std::byte*>(record) + 4;
  for (uint32_t i = 0; i < count && i < rows.size(); ++i)
    std::memcpy(&rows[i], in + i * sizeof(Row), sizeof(Row));
}

// ---- Resource-manager client ----

QV_STATUS RmInitialize() {
  Call call("RmInitialize");
  // The number of systems travels as a positive status, whether or not they are locked.
  return QV_STATUS{static_cast<int32_t>(g_fake->systems.size())};
}

QV_STATUS RmReInitialize(uint16_t mode) {
  Call call("RmReInitialize " + std::to_string(mode));
  return QV_STATUS{static_cast<int32_t>(g_fake->systems.size())};
}

QV_STATUS RmGetAvailableSystems() {
  Call call("RmGetAvailableSystems");
  return static_cast<QV_STATUS>(std::count_if(g_fake->systems.begin(), g_fake->systems.end(),
                                              [](const auto& s) { return !s.second.locked; }));
}

// Zero in a filter matches anything. The map is ordered by handle, so kSystemA is offered before
// kSystemB. The index counts from 1 over all systems, locked ones included: with kSystemA taken,
// index 2 still means kSystemB and index 1 finds nothing.
QV_STATUS RmGetSystem(uint32_t boardType, uint32_t channelCount, uint32_t sampleBits,
                      uint32_t* handle, int16_t index) {
  Call call("RmGetSystem");
  int16_t position = 0;
  for (auto& [h, system] : g_fake->systems) {
    FakeLowerLayers::System* s = &system;
    ++position;
    if (s->locked || (boardType && boardType != s->info.BoardType) ||
        (channelCount && channelCount != s->info.ChannelCount) ||
        (sampleBits && sampleBits != s->info.SampleBits) || (index && index != position)) {
      continue;
    }
    // Search and locking happen under one Call, so two threads asking at once cannot be given the
    // same system.
    s->locked = true;
    *handle = h;
    return QV_STATUS_SUCCESS;
  }
  return QV_E_NO_MATCHING_SYSTEM;
}

QV_STATUS RmLockSystem(uint32_t handle) {
  Call call(Line("RmLockSystem", handle));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  s->locked = true;
  return QV_STATUS_SUCCESS;
}

QV_STATUS RmFreeSystem(uint32_t handle) {
  Call call(Line("RmFreeSystem", handle));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  // A scripted refusal returns before the exchange, so the system stays locked. Otherwise the
  // first free answers success and a repeated one QV_STATUS_UNNECESSARY.
  if (g_fake->rmFreeResult < 0) return g_fake->rmFreeResult;
  return std::exchange(s->locked, false) ? QV_STATUS_SUCCESS : QV_STATUS_UNNECESSARY;
}

// ---- Driver interface ----

QV_STATUS GetInfo(uint32_t handle, QVSYSTEMINFO* info) {
  Call call(Line("DrvGetAcquisitionSystemInfo", handle));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  *info = s->info;
  return QV_STATUS_SUCCESS;
}

QV_STATUS GetCaps(uint32_t handle, uint32_t capsId, QVSYSTEMCONFIG* config, void*, uint32_t* size) {
  Call call(Line("DrvGetAcquisitionSystemCaps", handle, capsId));
  if (!config || config->Acquisition->SampleRate <= 0) return QV_E_INVALID_PARAMETER;
  *size = sizeof(QVSAMPLERATE_ENTRY);
  return QV_STATUS_SUCCESS;
}

QV_STATUS Cleanup(uint32_t handle) {
  Call call(Line("DrvAcquisitionSystemCleanup", handle));
  // Registered events are forgotten, while configuration and the resource manager's lock stay; an
  // unknown handle also gets success.
  if (auto* s = call.Find(handle)) s->triggerEvent = s->endEvent = 0;
  return QV_STATUS_SUCCESS;
}

QV_STATUS GetStatus(uint32_t handle, uint32_t* status) {
  Call call(Line("DrvGetAcquisitionStatus", handle));
  *status = g_fake->acquisitionStatus;
  return QV_STATUS_SUCCESS;
}

QV_STATUS GetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY*) {
  Call call(Line("DrvGetBoardsInfo", handle));
  return QV_STATUS_SUCCESS;
}

QV_STATUS GetParams(uint32_t handle, uint32_t id, void* record) {
  Call call(Line("DrvGetParams", handle, id));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  switch (id) {
    case QV_PARAM_ACQUISITION: std::memcpy(record, &s->acquisition, sizeof s->acquisition); break;
    case QV_PARAM_CHANNELS:
      // The scripted failure comes before the copy, so the caller's rows stay untouched.
      if (g_fake->channelReadResult < 0) return g_fake->channelReadResult;
      CopyRows(s->channels, record);
      break;
    case QV_PARAM_TRIGGERS: CopyRows(s->triggers, record); break;
    default: break;
  }
  return QV_STATUS_SUCCESS;
}

// The stored configuration does not change here; Do takes it over at a commit.
QV_STATUS SetParams(uint32_t handle, uint32_t id, void*) {
  Call call(Line("DrvSetParams", handle, id));
  return QV_STATUS_SUCCESS;
}

QV_STATUS Validate(uint32_t handle, uint32_t, uint32_t coerce, QVSYSTEMCONFIG* config) {
  Call call(Line("DrvValidateParams", handle, coerce));
  return config->Acquisition->SampleRate > 0 ? QV_STATUS_SUCCESS : QV_E_SAMPLE_RATE;
}

QV_STATUS Do(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config) {
  Call call(Line("DrvDo", handle, action));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  if (action == QV_ACTION_COMMIT) {
    s->acquisition = *config->Acquisition;
    // A step of 0 turns rounding off and also keeps the modulo from dividing by zero. With step
    // 1000, a rate of 1,000,500 loses its remainder 500 and is stored as 1,000,000. The caller's
    // own record keeps 1,000,500, so the rounded rate shows up in a later GetParams.
    if (const int64_t step = g_fake->rateStep)
      s->acquisition.SampleRate -= s->acquisition.SampleRate % step;
    TakeRows(s->channels, config->Channels);
    TakeRows(s->triggers, config->Triggers);
  } else if (action == QV_ACTION_RESET) {
    // Only the configuration goes back to its defaults; the registered events, the lock flag and
    // the transfer results survive a reset.
    const FakeLowerLayers::System fresh = MakeSystem();
    s->acquisition = fresh.acquisition;
    s->channels = fresh.channels;
    s->triggers = fresh.triggers;
  } else if (action == QV_ACTION_START) {
    return g_fake->startResult;
  } else if (action == QV_ACTION_ABORT && g_fake->abortEndsTransfers) {
    // Ends this system's held transfers and keeps those of others. The lock is held throughout, so
    // a thread woken by the event that then asks AsyncResult reads the failed result with 0 bytes.
    std::erase_if(g_fake->held, [&](const FakeLowerLayers::Held& transfer) {
      if (transfer.handle != handle) return false;
      s->lastTransfers[transfer.channel] = {QV_E_INVALID_STATE, 0, 0};
      os::SetEvent(transfer.event);
      return true;
    });
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS Transfer(uint32_t handle, IN_PARAMS_TRANSFERDATA request,
                   OUT_PARAMS_TRANSFERDATA* result) {
  Call call(Line("DrvTransferData", handle, request.Channel));
  const auto released = [] { return !g_fake->transfersBlocked; };
  // Counted and journaled before either wait, so a test can see that a call has arrived while it
  // is still blocked.
  ++g_fake->transfersInCall;
  // Blocked on their way, calls reach the driver's work only when released.
  if (g_fake->blockedOnTheirWay) g_fake->transfersReleased.wait(call.guard, released);
  // Read after the first wait, as is the system below: the wait gives up the lock, and a test may
  // have changed the script or reset the systems meanwhile.
  const QV_STATUS status = g_fake->transferResult;
  auto* s = call.Find(handle);
  if (s && status >= 0) {
    if (result) *result = {request.StartAddress, request.Length, 0, 0};
    if (request.NotifyEvent) {
      const auto channel = static_cast<uint8_t>(request.Channel);
      // The full result is stored on acceptance, even if the event is set much later: 256 samples
      // of 2 bytes give 512. CompleteHeld leaves it alone; an abort that ends the transfer
      // overwrites it.
      s->lastTransfers[channel] = {QV_STATUS_SUCCESS, 0, request.Length * s->info.SampleSize};
      if (g_fake->completeInCall) {
        os::SetEvent(*request.NotifyEvent);
      } else {
        g_fake->held.push_back({handle, channel, *request.NotifyEvent});
      }
    }
  }
  if (s && status < 0 && request.NotifyEvent && g_fake->refusalSetsEvent) os::SetEvent(*request.NotifyEvent);
  // Otherwise blocked calls return only when released: the transfer may have ended (or been held)
  // already.
  g_fake->transfersReleased.wait(call.guard, released);
  --g_fake->transfersInCall;
  return s ? status : QV_E_INVALID_HANDLE;
}

QV_STATUS AsyncResult(uint32_t handle, uint8_t channel, QVDRV_ASYNC_TRANSFER_RESULT* result, bool) {
  Call call(Line("DrvGetAsyncTransferDataResult", handle, channel));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  // A channel without an asynchronous transfer so far reads as success with 0 bytes. The record is
  // not consumed, so asking again gives the same answer.
  const auto last = s->lastTransfers.find(channel);
  *result = last == s->lastTransfers.end() ? QVDRV_ASYNC_TRANSFER_RESULT{QV_STATUS_SUCCESS, 0, 0} : last->second;
  return QV_STATUS_SUCCESS;
}

QV_STATUS RegisterEvent(uint32_t handle, uint32_t type, HANDLE* event) {
  Call call(Line("DrvRegisterEventHandle", handle, type));
  auto* s = call.Find(handle);
  if (!s) return QV_E_INVALID_HANDLE;
  // Refusing here leaves an earlier registration in place. Below, a type other than the trigger's
  // lands in the end-of-acquisition slot.
  if (g_fake->refuseEvents) return QV_E_NO_INTERRUPTS;
  (type == QVDRV_EVENT_TRIGGER ? s->triggerEvent : s->endEvent) = *event;
  return QV_STATUS_SUCCESS;
}

QV_STATUS Init(uint32_t handle, uint32_t mode) {
  Call call(Line("DrvAcquisitionSystemInit", handle, mode));
  // Counts down under the lock: a script of 2 yields two locked answers, then success.
  if (g_fake->initHeldAnswers > 0) {
    --g_fake->initHeldAnswers;
    return QV_E_HANDLE_LOCKED;
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS RegisterStreaming(uint32_t handle, uint8_t stream, QVSTREAM_BUFFER_LIST*, HANDLE*,
                            void**) {
  Call call(Line("DrvRegisterStreamingBuffers", handle, stream));
  return QV_STATUS_SUCCESS;
}

QV_STATUS ReleaseStreaming(uint32_t handle, uint8_t stream) {
  Call call(Line("DrvReleaseStreamingBuffers", handle, stream));
  return QV_STATUS_SUCCESS;
}

QV_STATUS Arbor(uint32_t handle, QVDRV_ARBOR_REQUEST*) {
  Call call(Line("DrvArborCall", handle));
  return QV_STATUS_SUCCESS;
}

// The first argument is a board type, yet it is journaled in hex like a handle:
// "DrvGetHwOptionText 0x300".
QV_STATUS HwOptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST*) {
  Call call(Line("DrvGetHwOptionText", boardType));
  return QV_STATUS_SUCCESS;
}

QV_STATUS FwOptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST*) {
  Call call(Line("DrvGetFwOptionText", boardType));
  return QV_STATUS_SUCCESS;
}

QV_STATUS FwlQviInfo(void*, uint32_t* size) {
  Call call("DrvGetFwlQviInfo");
  if (size) *size = 1120;
  return QV_STATUS_SUCCESS;
}

// Designated initialisers must follow the order in which LowerLayers declares its members, or this
// does not compile.
constexpr api::LowerLayers kFakeLayers = {
    .RmInitialize = RmInitialize,
    .RmReInitialize = RmReInitialize,
    .RmGetAvailableSystems = RmGetAvailableSystems,
    .RmGetSystem = RmGetSystem,
    .RmLockSystem = RmLockSystem,
    .RmFreeSystem = RmFreeSystem,
    .DrvGetAcquisitionSystemInfo = GetInfo,
    .DrvGetAcquisitionSystemCaps = GetCaps,
    .DrvAcquisitionSystemCleanup = Cleanup,
    .DrvGetAcquisitionStatus = GetStatus,
    .DrvGetBoardsInfo = GetBoardsInfo,
    .DrvGetParams = GetParams,
    .DrvSetParams = SetParams,
    .DrvValidateParams = Validate,
    .DrvDo = Do,
    .DrvTransferData = Transfer,
    .DrvGetAsyncTransferDataResult = AsyncResult,
    .DrvRegisterEventHandle = RegisterEvent,
    .DrvAcquisitionSystemInit = Init,
    .DrvRegisterStreamingBuffers = RegisterStreaming,
    .DrvReleaseStreamingBuffers = ReleaseStreaming,
    .DrvArborCall = Arbor,
    .DrvGetHwOptionText = HwOptionText,
    .DrvGetFwOptionText = FwOptionText,
    .DrvGetFwlQviInfo = FwlQviInfo,
};

}  // namespace

// The longest result, "0xffffffff", needs 11 bytes with its NUL, so 16 are enough.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

FakeLowerLayers& FakeLowerLayers::Install() {
  // Never destroyed: the library frees what is still open when it unloads, after the tests.
  static FakeLowerLayers* fake = [] {
    g_fake = new FakeLowerLayers;
    api::SetLowerLayers(kFakeLayers);
    return g_fake;
  }();
  fake->Reset();
  return *fake;
}

// Leaves transfersInCall alone, since a call still inside Transfer will decrement it, and keeps
// journalFd. Waiting transfers are not notified; that takes ReleaseTransfers.
void FakeLowerLayers::Reset() {
  refuseEvents = false;
  rateStep = 0;
  acquisitionStatus = 0;
  channelReadResult = QV_STATUS_SUCCESS;
  transferResult = QV_STATUS_SUCCESS;
  startResult = QV_STATUS_SUCCESS;
  completeInCall = false;
  rmFreeResult = QV_STATUS_SUCCESS;
  initHeldAnswers = 0;
  abortEndsTransfers = false;
  refusalSetsEvent = false;
  std::lock_guard guard(lock);
  systems = {{kSystemA, MakeSystem()}, {kSystemB, MakeSystem()}};
  held.clear();
  journal.clear();
  transfersBlocked = false;
  blockedOnTheirWay = false;
}

// The line goes out in one unbuffered write, so it reaches the descriptor even if the process ends
// abruptly afterwards. A failed write is ignored.
void FakeLowerLayers::Log(const std::string& line) {
  journal.push_back(line);
  if (journalFd >= 0) {
    const std::string out = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(journalFd, out.data(), out.size());
  }
}

void FakeLowerLayers::BlockTransfers(bool onTheirWay) {
  std::lock_guard guard(lock);
  transfersBlocked = true;
  blockedOnTheirWay = onTheirWay;
}

// Notifies after the lock is given up, so woken calls can take it at once. The on-their-way flag
// may stay set, because the first wait passes straight through when nothing is blocked.
void FakeLowerLayers::ReleaseTransfers() {
  {
    std::lock_guard guard(lock);
    transfersBlocked = false;
  }
  transfersReleased.notify_all();
}

size_t FakeLowerLayers::TransfersInCall() const {
  std::lock_guard guard(lock);
  return transfersInCall;
}

// An unknown handle throws std::out_of_range from at(). The event is 0 until the API registers
// one, and again after Cleanup.
void FakeLowerLayers::SignalTrigger(QV_SYSTEM_HANDLE handle) {
  std::lock_guard guard(lock);
  os::SetEvent(systems.at(handle).triggerEvent);
}

void FakeLowerLayers::SignalEndOfAcquisition(QV_SYSTEM_HANDLE handle) {
  std::lock_guard guard(lock);
  os::SetEvent(systems.at(handle).endEvent);
}

size_t FakeLowerLayers::HeldTransfers() const {
  std::lock_guard guard(lock);
  return held.size();
}

void FakeLowerLayers::CompleteHeld(size_t position) {
  std::lock_guard guard(lock);
  // A failed ASSERT returns from this method only; the calling test goes on.
  ASSERT_LT(position, held.size());
  os::SetEvent(held[position].event);
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(position));
}

QVACQUISITIONCONFIG FakeLowerLayers::DriverAcquisition(QV_SYSTEM_HANDLE handle) const {
  std::lock_guard guard(lock);
  return systems.at(handle).acquisition;
}

size_t FakeLowerLayers::Count(const std::string& call) const {
  std::lock_guard guard(lock);
  return static_cast<size_t>(std::count(journal.begin(), journal.end(), call));
}

size_t FakeLowerLayers::First(const std::string& call) const {
  std::lock_guard guard(lock);
  return static_cast<size_t>(std::find(journal.begin(), journal.end(), call) - journal.begin());
}

void FakeLowerLayers::JournalTo(int fd) {
  std::lock_guard guard(lock);
  journalFd = fd;
}

void ApiTest::SetUp() {
  // The fakes must be in place before QvInitialize, whose expected answer of 2 is the number of
  // fake systems.
  fake = &FakeLowerLayers::Install();
  ASSERT_EQ(QvInitialize(), 2);
}

void ApiTest::TearDown() {
  // Comes first so that no transfer call is left waiting for a release while its system is being
  // freed.
  fake->ReleaseTransfers();
  api::FreeAllSystems();
}

QV_SYSTEM_HANDLE ApiTest::Open() {
  QV_SYSTEM_HANDLE handle = 0;
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void; the
  // caller gets a handle back even after a failure.
  EXPECT_EQ(QvGetSystem(&handle, 0, 0, 0, 0), QV_STATUS_SUCCESS);
  EXPECT_NE(handle, 0u);
  return handle;
}

std::string ApiTest::State(QV_SYSTEM_HANDLE handle) {
  char name[40] = {};
  QvDebugRetrieveStateName(handle, name, sizeof name);
  return name;
}

void ApiTest::Acquire(QV_SYSTEM_HANDLE handle) {
  HANDLE end = 0;
  ASSERT_EQ(QvGetEventHandle(handle, QVDRV_EVENT_END_OF_ACQUISITION, &end), 1);
  ASSERT_EQ(QvDo(handle, QV_ACTION_START), 1);
  fake->SignalTrigger(handle);
  fake->SignalEndOfAcquisition(handle);
  // The wait has no limit, so an end event that never arrives hangs the test instead of failing
  // it. The state is checked only after this wakes.
  ASSERT_EQ(os::WaitForSingleObject(end, os::INFINITE), os::WAIT_OBJECT_0);
  ASSERT_EQ(State(handle), "SSM::DataReady");
}

}  // namespace qv::test
