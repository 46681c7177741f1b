#include "QvRmSystemTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "QvProcess.h"
#include "QvRoot.h"
#include "QvRmPeer.h"
#include "QvRmSettings.h"
#include "QvSync.h"
#include "QvUniqueFd.h"

namespace qv::rm {
namespace {

constexpr uint32_t kVersionInfoParam = 40;
constexpr uint32_t kBoardParamsParam = 48;
constexpr uint32_t kBoardInfoSize = sizeof(QVBOARDINFO);
constexpr uint32_t kSystemInfoSize = sizeof(QVSYSTEMINFO);
// More boards than any chain can have: a count from the dispatcher above it is not believed.
constexpr uint32_t kMaxBoardRows = 1024;
constexpr uint32_t kRefreshPauseMs = 200;
constexpr uint32_t kUnloadSecondLookMs = 2000;
constexpr uint32_t kRefreshThreadStopMs = 10000;
constexpr const char* kUnknownSerial = "Unknown";

// Board types whose board-parameter block carries the system's add-on option word.
bool TakesSystemOptions(uint32_t boardType) {
  return (boardType >= 1 && boardType <= 12) || (boardType >= 0x801 && boardType <= 0x805) || boardType == 0x8000 ||
         boardType == 0x8002 || boardType == 0x8007 || boardType == 0x8009 || boardType == 0x800B ||
         boardType == 0x800C;
}

// Copies a string (NUL-terminated, or a field at least `limit` long) into a fixed field: at most
// limit characters, never more than size - 1, and zeros behind them.
template <size_t N>
void CopyText(char (&field)[N], const char* text, size_t limit = N - 1) {
  std::memset(field, 0, N);
  std::memcpy(field, text, ::strnlen(text, std::min(limit, N - 1)));
}

uint32_t SystemHandleFor(uint32_t position, uint32_t driverHandle) {
  const bool emulated = (driverHandle >> 16) == 0x1234;
  return (position + QVRM_HANDLE_FIRST_INDEX) | (emulated ? QVRM_HANDLE_EMULATED : QVRM_HANDLE_BOARD);
}

// The system count and the initialised flag are read without the table lock ("GetCount" answers
// during a long enumeration), so they are accessed atomically.
uint32_t LoadCount(const uint32_t& field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_acquire);
}

void StoreCount(uint32_t& field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}

}  // namespace

CRmSystemTable::CRmSystemTable(std::unique_ptr<DispatcherLink> dispatcher, RmEventSink report)
    : dispatcher_(std::move(dispatcher)), report_(std::move(report)) {
  RestoreOwners();
  refreshEvent_ = os::CreateEvent(false, false, QVRM_REFRESH_EVENT_NAME);
  timer_ = os::CreateWaitableTimer(false);
  const int64_t period = RefreshPeriodSeconds();
  if (timer_ != 0 && os::SetWaitableTimer(timer_, -period * 10'000'000, static_cast<int32_t>(period * 1000))) {
    refreshThread_ = os::Thread([this](HANDLE stop) { RefreshLoop(stop, timer_); });
  }
}

CRmSystemTable::~CRmSystemTable() {
  if (refreshThread_.joinable()) {
    refreshThread_.RequestStop();
    if (!refreshThread_.Join(kRefreshThreadStopMs)) refreshThread_.Detach();
  }
  if (timer_ != 0) {
    os::CancelWaitableTimer(timer_);
    os::CloseHandle(timer_);
  }
  if (refreshEvent_ != 0) os::CloseHandle(refreshEvent_);
}

void CRmSystemTable::RefreshLoop(HANDLE stop, HANDLE timer) {
  const HANDLE handles[] = {stop, timer, refreshEvent_};
  uint32_t timeoutMs = os::INFINITE;
  for (;;) {
    // A failed wait (no refresh event) counts as the timer.
    const uint32_t woken = refreshEvent_ != 0 ? os::WaitForMultipleObjects(3, handles, false, timeoutMs)
                                              : os::WAIT_FAILED;
    if (woken == os::WAIT_OBJECT_0) return;
    // A client library signals while its process is exiting, before the process has ended: the
    // first look may come too early, so a second one follows.
    timeoutMs = woken == os::WAIT_OBJECT_0 + 2 ? kUnloadSecondLookMs : os::INFINITE;
    // A moment for the process that signalled its unload to end.
    if (os::WaitForSingleObject(stop, kRefreshPauseMs) == os::WAIT_OBJECT_0) return;
    RefreshOwners();
  }
}

// ---- Owners kept under the root -----------------------------------------------------------------

namespace {

// The owners of locked systems outlive the service: a restarted service must not hand a held
// system to another process. The file is one fixed image, a record per slot (zero where the slot
// is not locked) with the owner's start time, written in place whenever the owners change: one
// write of a few kilobytes that a killed service completes or never starts. Replacing the file
// by a rename instead makes the file system flush it first, milliseconds for every lock.
struct SavedOwner {
  uint32_t slot;
  uint32_t reserved;
  uint64_t ownerStart;
  QVRM_SYSTEM_ENTRY entry;
};
struct OwnersImage {
  char magic[8];
  SavedOwner owners[QVRM_MAX_SYSTEMS];
};
constexpr char kOwnersMagic[8] = {'Q', 'v', 'R', 'm', 'O', 'w', 'n', '2'};

std::filesystem::path OwnersFile() { return os::RunDir() / "QvRm.owners"; }

}  // namespace

void CRmSystemTable::OwnersChanged() {
  table_.LockedCount = CountLocked();
  OwnersImage image{};
  std::memcpy(image.magic, kOwnersMagic, sizeof kOwnersMagic);
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
    if (table_.Entries[slot].Locked != 0) image.owners[slot] = {slot, 0, ownerStart_[slot], table_.Entries[slot]};
  }
  try {
    if (ownersFile_.get() < 0) ownersFile_.reset(::open(OwnersFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  } catch (const std::filesystem::filesystem_error&) {
    return;  // no root to keep them under: they live as long as the service
  }
  if (ownersFile_.get() >= 0 && ::pwrite(ownersFile_.get(), &image, sizeof image, 0) != static_cast<ssize_t>(sizeof image)) {
    ownersFile_.reset();  // opened again at the next change
  }
}

void CRmSystemTable::RestoreOwners() {
  std::ifstream in;
  try {
    in.open(OwnersFile(), std::ios::binary);
  } catch (const std::filesystem::filesystem_error&) {
    return;
  }
  OwnersImage image{};
  if (!in.read(reinterpret_cast<char*>(&image), sizeof image) ||
      std::memcmp(image.magic, kOwnersMagic, sizeof kOwnersMagic) != 0) {
    return;
  }
  uint32_t count = 0;
  for (const SavedOwner& saved : image.owners) {
    // An owner that has ended lets go; a record that makes no sense is dropped.
    if (saved.slot >= QVRM_MAX_SYSTEMS || saved.entry.Locked == 0 || saved.entry.SystemHandle == 0 ||
        !os::IsProcessAlive(saved.entry.OwnerProcessId, saved.ownerStart)) {
      continue;
    }
    table_.Entries[saved.slot] = saved.entry;
    ownerStart_[saved.slot] = saved.ownerStart;
    count = std::max(count, saved.slot + 1);
  }
  // The restored entries are valid rows until the first enumeration places them again.
  StoreCount(table_.SystemCount, count);
  OwnersChanged();
}

// ---- Lookups (caller holds tableLock_) --------------------------------------------------------

uint32_t CRmSystemTable::ValidCount() const { return std::min<uint32_t>(LoadCount(table_.SystemCount), QVRM_MAX_SYSTEMS); }

int CRmSystemTable::FindByHandle(uint32_t handle) const {
  if (handle == 0) return -1;  // the handle of every empty slot
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
    if (table_.Entries[slot].SystemHandle == handle) return static_cast<int>(slot);
  }
  return -1;
}

// The locked count is always counted from the entries, so that no sequence of requests can make
// it disagree with them.
int32_t CRmSystemTable::CountLocked() const {
  int32_t locked = 0;
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) locked += table_.Entries[slot].Locked != 0 ? 1 : 0;
  return locked;
}

bool CRmSystemTable::OwnerEnded(int slot) const {
  const uint32_t pid = table_.Entries[slot].OwnerProcessId;
  return pid == 0 || !os::IsProcessAlive(pid, ownerStart_[slot]);
}

void CRmSystemTable::LockEntry(int slot, uint32_t pid) {
  QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
  entry.Locked = 1;
  entry.OwnerProcessId = pid;
  CopyText(entry.OwnerPath, os::ProcessImagePath(pid).c_str());
  entry.LockTick = os::GetTickCount();
  // With its start time the owner is told apart from a later process that reuses its id.
  ownerStart_[slot] = os::ProcessStartTime(pid).value_or(0);
  OwnersChanged();
}

void CRmSystemTable::FillState(const QVRM_SYSTEM_ENTRY& entry, QVRM_SYSTEM_STATE* state) const {
  CopyText(state->BoardName, entry.Info.BoardName);
  state->BoardType = entry.Info.BoardType;
  state->BoardCount = entry.Info.BoardCount;
  state->ChannelCount = entry.Info.ChannelCount;
  state->MaxMemory = entry.Info.MaxMemory;
  state->SampleBits = entry.Info.SampleBits;
  state->SystemHandle = entry.SystemHandle;
  const uint32_t boards = std::min<uint32_t>(entry.Info.BoardCount, QVRM_MAX_BOARDS);
  for (uint32_t board = 0; board < boards; ++board) {
    CopyText(state->SerialNumbers[board], entry.SerialNumbers[board]);
  }
  state->Locked = entry.Locked;
  if (entry.Locked != 0) {
    const uint32_t since = os::GetTickCount() - entry.LockTick;  // modulo 2^32
    state->LockedHours = since / 3'600'000;
    state->LockedMinutes = since % 3'600'000 / 60'000;
    state->LockedSeconds = since % 60'000 / 1000;
    state->LockedMilliseconds = since % 1000;
    CopyText(state->OwnerPath, entry.OwnerPath);
  }
  state->OwnerProcessId = entry.OwnerProcessId;
  std::memcpy(state->VersionInfo, entry.VersionInfo, sizeof state->VersionInfo);
  std::memcpy(state->BoardParams, entry.BoardParams, sizeof state->BoardParams);
  state->BaseBoardVersion = entry.BaseBoardVersion;
  state->AddonVersion = entry.AddonVersion;
}

int CRmSystemTable::FindMatch(uint32_t boardType, uint32_t channels, uint32_t sampleBits, int16_t index) const {
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
    const QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
    if (entry.SystemHandle != 0 && entry.Locked == 0 && (boardType == 0 || entry.Info.BoardType == boardType) &&
        (channels == 0 || entry.Info.ChannelCount == channels) &&
        (sampleBits == 0 || entry.Info.SampleBits == sampleBits) &&
        (index == 0 || entry.Index == static_cast<uint16_t>(index))) {
      return static_cast<int>(slot);
    }
  }
  return -1;
}

// ---- Operations ---------------------------------------------------------------------------------

int32_t CRmSystemTable::GetSystemCount() const { return static_cast<int32_t>(LoadCount(table_.SystemCount)); }

int32_t CRmSystemTable::GetAvailableCount() {
  std::lock_guard table(tableLock_);
  // Counted from the entries: an empty slot is no system to be had.
  int32_t available = 0;
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
    const QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
    available += entry.SystemHandle != 0 && entry.Locked == 0 ? 1 : 0;
  }
  return available;
}

QV_STATUS CRmSystemTable::LockSystem(uint32_t handle, uint32_t pid) {
  std::lock_guard table(tableLock_);
  const int slot = FindByHandle(handle);
  if (slot < 0) return QV_E_INVALID_HANDLE;
  QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
  if (entry.Locked == 0) {
    LockEntry(slot, pid);
    return QV_STATUS_SUCCESS;
  }
  if (entry.OwnerProcessId == 0) {
    entry.OwnerProcessId = pid;
    ownerStart_[slot] = os::ProcessStartTime(pid).value_or(0);
    OwnersChanged();
  }
  return QV_E_HANDLE_LOCKED;
}

QV_STATUS CRmSystemTable::FreeSystem(uint32_t handle, const Requester& requester) {
  bool wasLocked = false;
  {
    std::lock_guard table(tableLock_);
    const int slot = FindByHandle(handle);
    if (slot < 0) return QV_E_INVALID_HANDLE;
    QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
    wasLocked = entry.Locked != 0;
    if (wasLocked && !OwnerEnded(slot) && !requester.IsProcess(entry.OwnerProcessId)) return QV_E_HANDLE_LOCKED;
    entry.Locked = 0;
    entry.OwnerProcessId = 0;
    std::memset(entry.OwnerPath, 0, sizeof entry.OwnerPath);
    entry.LockTick = 0;
    OwnersChanged();
  }
  UnloadDispatcherIfIdle();
  return wasLocked ? QV_STATUS_SUCCESS : QV_STATUS_UNNECESSARY;
}

QV_STATUS CRmSystemTable::IsHandleValid(uint32_t handle, uint32_t pid) {
  std::lock_guard table(tableLock_);
  const int slot = FindByHandle(handle);
  if (slot < 0) return QV_E_INVALID_HANDLE;
  const QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
  if (entry.OwnerProcessId == pid || entry.Locked == 0) return QV_STATUS_SUCCESS;
  return QV_E_HANDLE_LOCKED;
}

QV_STATUS CRmSystemTable::RefreshOwners() {
  {
    std::lock_guard table(tableLock_);
    for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
      QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
      if (entry.Locked == 0 || !OwnerEnded(static_cast<int>(slot))) continue;
      // The owner's path stays, so that the manager can still tell who had the system.
      entry.Locked = 0;
      entry.LockTick = 0;
      entry.OwnerProcessId = 0;
    }
    OwnersChanged();
  }
  UnloadDispatcherIfIdle();
  return QV_STATUS_SUCCESS;
}

QV_STATUS CRmSystemTable::GetStateByHandle(uint32_t handle, QVRM_SYSTEM_STATE* state) {
  if (!state) return QV_E_NULL_POINTER;
  std::lock_guard table(tableLock_);
  const int slot = FindByHandle(handle);
  if (slot < 0) return QV_E_INVALID_HANDLE;
  FillState(table_.Entries[slot], state);
  return QV_STATUS_SUCCESS;
}

QV_STATUS CRmSystemTable::GetStateByIndex(int16_t index, QVRM_SYSTEM_STATE* state) {
  if (!state) return QV_E_NULL_POINTER;
  if (index < 0 || static_cast<uint32_t>(index) > LoadCount(table_.SystemCount)) return QV_E_NO_MATCHING_SYSTEM;
  std::lock_guard table(tableLock_);
  for (uint32_t slot = 0; slot < ValidCount(); ++slot) {
    if (table_.Entries[slot].SystemHandle != 0 && table_.Entries[slot].Index == static_cast<uint16_t>(index)) {
      FillState(table_.Entries[slot], state);
      break;
    }
  }
  return QV_STATUS_SUCCESS;
}

QV_STATUS CRmSystemTable::GetSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  if (!info) return QV_E_NULL_POINTER;
  std::lock_guard table(tableLock_);
  const int slot = FindByHandle(handle);
  if (slot < 0) return QV_E_INVALID_HANDLE;
  *info = table_.Entries[slot].Info;
  return QV_STATUS_SUCCESS;
}

QV_STATUS CRmSystemTable::GetSystem(uint32_t boardType, uint32_t channels, uint32_t sampleBits, uint32_t* handle,
                                    uint32_t pid, int16_t index) {
  *handle = 0;
  std::lock_guard binding(bindingLock_);
  std::lock_guard table(tableLock_);
  if (const auto asker = RunningAsker(); asker && asker->pid != pid) return QV_E_SYSTEMS_ACTIVE;
  if (CountLocked() > 0) RefreshOwners();
  const bool joinAgain = GroupingAskerEnded() && CountLocked() == 0;
  if (!dispatcherLoaded_ || joinAgain) {
    RefreshOwners();
    // Mode -1 forces a new enumeration in the mode the table had (the joined one once the
    // application that chose another has ended).
    if (dispatcherLoaded_ || BindDispatcher()) Enumerate(table_.Mode == 1 && !joinAgain ? 1 : -1);
  }
  int slot = FindMatch(boardType, channels, sampleBits, index);
  if (slot < 0) {
    // Perhaps the owner of a matching system has just ended.
    RefreshOwners();
    slot = FindMatch(boardType, channels, sampleBits, index);
  }
  if (slot < 0) return QV_E_NO_MATCHING_SYSTEM;
  LockEntry(slot, pid);
  *handle = table_.Entries[slot].SystemHandle;
  return QV_STATUS_SUCCESS;
}

// ---- The dispatcher -----------------------------------------------------------------------------

bool CRmSystemTable::BindDispatcher() {
  std::lock_guard binding(bindingLock_);
  dispatcherLoaded_ = dispatcher_->Bind();
  return dispatcherLoaded_;
}

void CRmSystemTable::UnloadDispatcher() {
  std::lock_guard binding(bindingLock_);
  StoreCount(table_.Initialised, 0);
  if (dispatcherLoaded_) dispatcher_->Unbind();
  dispatcherLoaded_ = false;
}

void CRmSystemTable::UnloadDispatcherIfIdle() {
  // Counted again under both locks: a system locked since the caller released the table must
  // keep the dispatcher.
  std::lock_guard binding(bindingLock_);
  std::lock_guard table(tableLock_);
  if (CountLocked() == 0) UnloadDispatcher();
}

bool CRmSystemTable::AnyLocked() {
  std::lock_guard table(tableLock_);
  return CountLocked() > 0;
}

std::optional<CRmSystemTable::GroupingAsker> CRmSystemTable::RunningAsker() {
  std::lock_guard table(tableLock_);
  if (!asker_ || !os::IsProcessAlive(asker_->pid, asker_->start)) return std::nullopt;
  return asker_;
}

bool CRmSystemTable::GroupingAskerEnded() {
  std::lock_guard table(tableLock_);
  return asker_ && !os::IsProcessAlive(asker_->pid, asker_->start);
}

int32_t CRmSystemTable::Enumerate(int16_t requestedMode, const Requester* sender) {
  // The grouping an application chose ends with it: the next count is joined (once the systems
  // it held are free).
  if (requestedMode == 0 && GroupingAskerEnded()) {
    RefreshOwners();
    if (!AnyLocked()) requestedMode = -1;
  }
  if (LoadCount(table_.Initialised) == 1 && requestedMode == 0) return GetSystemCount();
  // Held for the whole enumeration, both passes: the dispatcher stays bound meanwhile.
  std::lock_guard binding(bindingLock_);
  uint16_t mode = 0;
  if (!dispatcherLoaded_) {
    if (!BindDispatcher()) return QV_E_RM_INTERFACE;
    mode = requestedMode == 1 ? 1 : 0;
  } else {
    mode = requestedMode > 0 ? static_cast<uint16_t>(requestedMode) : 0;
  }
  // In another mode the dispatcher reloads its libraries for every process, which would pull
  // the systems that processes hold from under them, or disturb those about to take one.
  if (mode != dispatcherMode_ && AnyLocked()) return QV_E_SYSTEMS_ACTIVE;
  const bool application = sender && !sender->IsProcess(os::GetCurrentProcessId());
  std::optional<GroupingAsker> asking;
  if (application && mode > 0) {
    // The every-board-alone grouping of an application is its own: it keeps the one it chose,
    // takes over none that another application chose and still runs, and chooses it only as the
    // one process that holds the dispatcher's table beside the service.
    const std::optional<GroupingAsker> running = RunningAsker();
    if (running && sender->IsProcess(running->pid)) {
      asking = running;
    } else if (const uint32_t pid = running ? 0 : dispatcher_->SoleHolderBeside(*sender)) {
      asking = GroupingAsker{pid, os::ProcessStartTime(pid).value_or(0)};
    }
    if (!asking) return QV_E_SYSTEMS_ACTIVE;
  } else if (mode != dispatcherMode_ && application && dispatcher_->SoleHolderBeside(*sender) == 0) {
    return QV_E_SYSTEMS_ACTIVE;
  }
  table_.Mode = mode > 0 ? 1 : 0;
  {
    // The service's own count in that grouping (a take that binds the dispatcher again) keeps it
    // the application's.
    std::lock_guard table(tableLock_);
    if (mode == 0 || application) asker_ = asking;
  }

  int32_t recorded = EnumeratePass(mode);
  if (recorded >= 0 && mode != 1 && static_cast<uint32_t>(recorded) != LoadCount(table_.SystemCount)) {
    if (AnyLocked()) {
      // The reload that might recover the missing systems is such a change of mode: the first
      // pass stands.
      StoreCount(table_.Initialised, 1);
      return QV_E_SYSTEMS_ACTIVE;
    }
    // Some systems could not be recorded: a change of mode makes the dispatcher reload its
    // libraries, and a second pass is final.
    uint16_t ignored = 0;
    dispatcherMode_ = 1;
    dispatcher_->GetSystemCount(1, &ignored);
    recorded = EnumeratePass(mode);
  }
  if (recorded >= 0) StoreCount(table_.Initialised, 1);
  return recorded;
}

int32_t CRmSystemTable::EnumeratePass(uint16_t mode) {
  uint16_t reported = 0;
  dispatcherMode_ = mode;
  int32_t count = dispatcher_->GetSystemCount(mode, &reported);
  if (count == QV_E_FIRMWARE_VERSION) {
    // The dispatcher counts the systems of the boards and libraries that wait for nothing beside
    // the answer: they stay usable whatever the update does (also when no update is tried).
    count = std::max<int32_t>(dispatcher_->RunFirmwareUpdate(mode, LoadCount(table_.Initialised) == 1), reported);
  } else if (count >= 0) {
    count = reported;
  }
  if (count < 0) {
    UnloadDispatcher();
    return count;
  }
  if (static_cast<uint32_t>(count) != LoadCount(table_.SystemCount)) {
    if (report_) {
      char text[64];
      std::snprintf(text, sizeof text, "%d syste%s found.", count, count > 1 ? "ms" : "m");
      report_(kRmEventInfo, text);
    }
  }
  count = std::min<int32_t>(count, QVRM_MAX_SYSTEMS);
  StoreCount(table_.SystemCount, static_cast<uint32_t>(count));
  if (count == 0) {
    UnloadDispatcher();
    return QV_E_NO_SYSTEM;
  }
  std::vector<uint32_t> driverHandles;
  try {
    driverHandles.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    UnloadDispatcher();
    return QV_E_MEMORY;
  }

  std::lock_guard table(tableLock_);
  const QV_STATUS fetched =
      dispatcher_->GetSystemHandles(driverHandles.data(), static_cast<uint32_t>(count) * sizeof(uint32_t));
  if (fetched != count) {
    count = std::clamp<int32_t>(fetched, 0, count);
    StoreCount(table_.SystemCount, static_cast<uint32_t>(count));
  }
  Walk walk{std::span(driverHandles.data(), static_cast<size_t>(count)), {}, {}, {}};

  // A locked entry stays in its slot with its handle and its owner. It is found in the new list
  // by its driver handle and registered again under its own handle, so that it still routes to
  // its own system, wherever the dispatcher lists that system now; its index follows the place.
  int32_t recorded = 0;
  for (uint32_t slot = 0; slot < walk.systems(); ++slot) {
    QVRM_SYSTEM_ENTRY& entry = table_.Entries[slot];
    if (entry.Locked == 0) continue;
    walk.kept[slot] = true;
    ++recorded;
    // Libraries number their systems alike: the place the system had is looked at first.
    const auto matches = [&](uint32_t position) {
      return position < walk.systems() && !walk.covered[position] && walk.driverHandles[position] == entry.DriverHandle;
    };
    uint32_t found = matches(entry.Index - 1u) ? entry.Index - 1u : walk.systems();
    for (uint32_t position = 0; position < walk.systems() && found == walk.systems(); ++position) {
      if (matches(position)) found = position;
    }
    if (found < walk.systems()) {
      walk.covered[found] = true;
      entry.Index = static_cast<uint16_t>(found + 1);
      dispatcher_->UpdateLookupTable(entry.DriverHandle, entry.SystemHandle);
    }
  }
  // Every other system goes to the slot of its place in the list while none was skipped; after a
  // skip, to the next slot that holds no locked entry.
  uint32_t target = 0;
  for (uint32_t position = 0; position < walk.systems(); ++position) {
    if (walk.covered[position]) continue;
    const uint32_t handle = HandleFor(walk, position);
    QVRM_SYSTEM_ENTRY entry{};
    if (handle == 0 || !RecordSystem(position, walk.driverHandles[position], handle, &entry)) continue;
    while (target < walk.systems() && walk.kept[target]) ++target;
    // Only when the systems of locked entries have left the list are the slots too few.
    if (target == walk.systems()) continue;
    table_.Entries[target] = entry;
    ownerStart_[target] = 0;
    walk.written[target] = true;
    ++target;
    ++recorded;
  }
  // What an earlier enumeration left in the other slots is no system any more: an empty slot is
  // skipped by every lookup, so its old handle can neither be found nor handed out again.
  for (uint32_t slot = 0; slot < walk.systems(); ++slot) {
    if (walk.kept[slot] || walk.written[slot]) continue;
    table_.Entries[slot] = QVRM_SYSTEM_ENTRY{};
    ownerStart_[slot] = 0;
  }
  OwnersChanged();
  return recorded;
}

uint32_t CRmSystemTable::HandleFor(const Walk& walk, uint32_t position) const {
  // Held by a locked entry, or by a system this pass recorded already.
  const auto taken = [&](uint32_t handle) {
    for (uint32_t slot = 0; slot < walk.systems(); ++slot) {
      if ((walk.kept[slot] || walk.written[slot]) && table_.Entries[slot].SystemHandle == handle) return true;
    }
    return false;
  };
  const uint32_t own = SystemHandleFor(position, walk.driverHandles[position]);
  if (!taken(own)) return own;
  // A locked entry's system used to stand at this place: take a handle of the same kind that is
  // not taken and that the formula gives no other place of this list.
  const auto givenToAnotherPlace = [&](uint32_t handle) {
    for (uint32_t other = 0; other < walk.systems(); ++other) {
      if (other != position && !walk.covered[other] && SystemHandleFor(other, walk.driverHandles[other]) == handle) {
        return true;
      }
    }
    return false;
  };
  for (uint32_t place = 0; place < QVRM_MAX_SYSTEMS; ++place) {
    const uint32_t handle = SystemHandleFor(place, walk.driverHandles[position]);
    if (!taken(handle) && !givenToAnotherPlace(handle)) return handle;
  }
  return 0;
}

bool CRmSystemTable::RecordSystem(uint32_t position, uint32_t driverHandle, uint32_t handle,
                                  QVRM_SYSTEM_ENTRY* entry) {
  if (dispatcher_->UpdateLookupTable(driverHandle, handle) < 0 || dispatcher_->OpenSystem(handle) < 0) return false;
  entry->Index = static_cast<uint16_t>(position + 1);
  entry->DriverHandle = driverHandle;
  entry->SystemHandle = handle;
  entry->Info.Size = kSystemInfoSize;
  if (dispatcher_->GetSystemInfo(handle, &entry->Info) < 0) {
    dispatcher_->CloseSystem(handle);
    return false;
  }
  entry->Info.BoardName[sizeof entry->Info.BoardName - 1] = '\0';

  const uint32_t boards = entry->Info.BoardCount;
  const uint32_t serials = std::min<uint32_t>(boards, QVRM_MAX_BOARDS);
  bool described = false;
  if (boards > 0 && boards <= kMaxBoardRows) {
    std::vector<uint8_t> storage;
    try {
      storage.resize(offsetof(QVBOARDINFO_ARRAY, Boards) + size_t{boards} * kBoardInfoSize);
    } catch (const std::bad_alloc&) {
      storage.clear();
    }
    if (!storage.empty()) {
      auto* array = reinterpret_cast<QVBOARDINFO_ARRAY*>(storage.data());
      array->Count = boards;
      for (uint32_t row = 0; row < boards; ++row) {
        array->Boards[row].Size = kBoardInfoSize;
        array->Boards[row].BoardIndex = row + 1;
      }
      if (dispatcher_->GetBoardsInfo(handle, array) >= 0) {
        for (uint32_t row = 0; row < serials; ++row) {
          CopyText(entry->SerialNumbers[row], array->Boards[row].SerialNumber, 31);
        }
        entry->BaseBoardVersion = array->Boards[0].BaseBoardVersion;
        entry->AddonVersion = array->Boards[0].AddonVersion;
        described = true;
      }
    }
  }
  if (!described) {
    for (uint32_t row = 0; row < serials; ++row) CopyText(entry->SerialNumbers[row], kUnknownSerial);
  }

  const uint32_t versionSize = sizeof entry->VersionInfo;
  std::memcpy(entry->VersionInfo, &versionSize, sizeof versionSize);
  if (dispatcher_->GetParams(handle, kVersionInfoParam, entry->VersionInfo) < 0) {
    std::memset(entry->VersionInfo, 0, sizeof entry->VersionInfo);
  }
  const uint32_t paramsSize = sizeof entry->BoardParams;
  std::memcpy(entry->BoardParams, &paramsSize, sizeof paramsSize);
  dispatcher_->GetParams(handle, kBoardParamsParam, entry->BoardParams);
  if (TakesSystemOptions(entry->Info.BoardType)) {
    const uint32_t options[2] = {entry->Info.AddonOptions, 0};
    std::memcpy(entry->BoardParams + 4, options, sizeof options);
  }
  return dispatcher_->CloseSystem(handle) >= 0;
}

}  // namespace qv::rm
