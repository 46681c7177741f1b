// CRmSystemTable: the service's table of the acquisition systems found by the last enumeration,
// which process owns each of them since when, and what the manager shows of them. Every protocol
// command is one operation on it. A refresh thread frees the systems of ended owners, periodically
// and whenever a client library signals its unload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "QvProcess.h"
#include "QvRmDispatcherLink.h"
#include "QvHandle.h"
#include "QvRm.h"
#include "QvThread.h"
#include "QvUniqueFd.h"

namespace qv::rm {

class Requester;

// One system of the table (1088 bytes).
struct QVRM_SYSTEM_ENTRY {
  uint16_t Index;  // 1 + the system's place in the dispatcher's list
  uint16_t Reserved0;
  uint32_t DriverHandle;
  uint32_t SystemHandle;
  uint8_t Locked;
  uint8_t Reserved1[3];
  uint32_t OwnerProcessId;
  char OwnerPath[260];
  QVSYSTEMINFO Info;
  uint32_t LockTick;  // GetTickCount() at the lock; 0 when free
  uint32_t BaseBoardVersion;
  uint32_t AddonVersion;
  char SerialNumbers[QVRM_MAX_BOARDS][32];
  uint8_t VersionInfo[36];
  uint8_t BoardParams[160];
};

struct QVRM_TABLE {
  uint32_t Initialised;  // 1 after a successful enumeration, 0 once the dispatcher was let go
  uint32_t Mode;         // of the last enumeration: 0 or 1
  uint32_t SystemCount;  // entries below it are valid
  int32_t LockedCount;   // valid entries that are locked
  QVRM_SYSTEM_ENTRY Entries[QVRM_MAX_SYSTEMS];
};

static_assert(sizeof(QVRM_SYSTEM_ENTRY) == 1088);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, OwnerPath) == 20);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, Info) == 280);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, LockTick) == 368);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, SerialNumbers) == 380);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, VersionInfo) == 892);
static_assert(offsetof(QVRM_SYSTEM_ENTRY, BoardParams) == 928);
static_assert(sizeof(QVRM_TABLE) == 17424);

// The service's event reporter: an event id of the service's message table and its text.
using RmEventSink = std::function<void(uint32_t eventId, const std::string& text)>;
// "<n> systems found.", reported when an enumeration finds another number of systems.
inline constexpr uint32_t kRmEventInfo = 0x00020005;

class CRmSystemTable {
 public:
  // Starts the refresh thread with the period of the "Refresh" setting.
  explicit CRmSystemTable(std::unique_ptr<DispatcherLink> dispatcher, RmEventSink report = {});
  CRmSystemTable(const CRmSystemTable&) = delete;
  CRmSystemTable& operator=(const CRmSystemTable&) = delete;
  // Stops the refresh thread; the dispatcher is not let go.
  ~CRmSystemTable();

  // "Init" (mode 0) and "ReSet": the number of systems recorded, or a negative status.
  // QV_E_SYSTEMS_ACTIVE while a system is locked and the enumeration would make the dispatcher
  // reload its libraries (another mode, or the reload before a second pass); in the second case
  // the first pass stands. A request's sender (a "ReSet") may make it reload only when it is the
  // service's own process or the one process that holds the dispatcher's table beside it: else
  // QV_E_SYSTEMS_ACTIVE too, and nothing is enumerated.
  // The every-board-alone grouping (a mode above 0) that an application's "ReSet" asked for is
  // that application's: once its process has ended, the next "Init" or "GetSystem" enumerates
  // the joined grouping again (when no system is locked).
  int32_t Enumerate(int16_t mode, const Requester* sender = nullptr);
  // "GetCount", without the table lock.
  int32_t GetSystemCount() const;
  // "GetAvail": recorded systems that are free.
  int32_t GetAvailableCount();
  // "Lock": 1, QV_E_HANDLE_LOCKED, QV_E_INVALID_HANDLE.
  QV_STATUS LockSystem(uint32_t handle, uint32_t pid);
  // "Free": 1 (was locked), 0 (was not), QV_E_INVALID_HANDLE, or QV_E_HANDLE_LOCKED when a live
  // owner other than the requester holds it.
  QV_STATUS FreeSystem(uint32_t handle, const Requester& requester);
  // "Valid": 1 free or owned by pid, QV_E_HANDLE_LOCKED, QV_E_INVALID_HANDLE.
  QV_STATUS IsHandleValid(uint32_t handle, uint32_t pid);
  // "Refresh" and the refresh thread: frees the systems whose owner ended; lets the dispatcher go
  // when then nothing is locked. 1.
  QV_STATUS RefreshOwners();
  // "GetHState": 1 and the record, QV_E_INVALID_HANDLE (record untouched).
  QV_STATUS GetStateByHandle(uint32_t handle, QVRM_SYSTEM_STATE* state);
  // "GetState": 1 (record of zeros when no system has the index), QV_E_NO_MATCHING_SYSTEM for an
  // index below 0 or above the system count.
  QV_STATUS GetStateByIndex(int16_t index, QVRM_SYSTEM_STATE* state);
  // "GetInfo": 1 and the record, QV_E_INVALID_HANDLE.
  QV_STATUS GetSystemInfo(uint32_t handle, QVSYSTEMINFO* info);
  // "GetSystem": locks the free system at the lowest place that matches (0: any) to pid; 1 and
  // *handle, or QV_E_NO_MATCHING_SYSTEM (*handle 0). QV_E_SYSTEMS_ACTIVE while the systems are
  // in a grouping that another process asked for and that process still runs: no process meets
  // a grouping another one chose.
  QV_STATUS GetSystem(uint32_t boardType, uint32_t channels, uint32_t sampleBits, uint32_t* handle, uint32_t pid,
                      int16_t index);
  // Lets the dispatcher go: the table is no longer initialised; entries stay, locked ones too.
  void UnloadDispatcher();

 private:
  // Caller holds tableLock_.
  int FindByHandle(uint32_t handle) const;
  // The locked entries changed: the locked count follows, and the owners are kept under the root.
  void OwnersChanged();
  // At construction: the locked entries of owners that still run, as a service before this one
  // kept them.
  void RestoreOwners();
  uint32_t ValidCount() const;
  int32_t CountLocked() const;
  void LockEntry(int slot, uint32_t pid);
  bool OwnerEnded(int slot) const;
  void FillState(const QVRM_SYSTEM_ENTRY& entry, QVRM_SYSTEM_STATE* state) const;
  int FindMatch(uint32_t boardType, uint32_t channels, uint32_t sampleBits, int16_t index) const;
  bool AnyLocked();
  // The application whose "ReSet" chose the grouping in force (asker_, under tableLock_; nullopt:
  // the joined grouping, or one the service chose): whether it still runs, and whether it has
  // ended.
  struct GroupingAsker {
    uint32_t pid;
    uint64_t start;
  };
  std::optional<GroupingAsker> RunningAsker();
  bool GroupingAskerEnded();
  // Caller holds bindingLock_.
  bool BindDispatcher();
  // One pass of the enumeration: the number of systems recorded, or a negative status (the
  // dispatcher then let go).
  int32_t EnumeratePass(uint16_t mode);
  // What one pass knows of the table's slots and the dispatcher's list.
  struct Walk {
    std::span<const uint32_t> driverHandles;        // the dispatcher's list, at most 16
    std::array<bool, QVRM_MAX_SYSTEMS> kept;        // slots of locked entries
    std::array<bool, QVRM_MAX_SYSTEMS> covered;     // places in the list of a locked entry's system
    std::array<bool, QVRM_MAX_SYSTEMS> written;     // slots recorded by this pass
    uint32_t systems() const { return static_cast<uint32_t>(driverHandles.size()); }
  };
  // Caller holds tableLock_. The system handle of the list's place `position`, unique in the table.
  uint32_t HandleFor(const Walk& walk, uint32_t position) const;
  bool RecordSystem(uint32_t position, uint32_t driverHandle, uint32_t handle, QVRM_SYSTEM_ENTRY* entry);
  // Lets the dispatcher go when no system is locked; takes both locks in their order.
  void UnloadDispatcherIfIdle();
  void RefreshLoop(HANDLE stop, HANDLE timer);

  std::unique_ptr<DispatcherLink> dispatcher_;
  RmEventSink report_;
  // Lock order: bindingLock_ (the dispatcher and its binding) before tableLock_ (every table
  // access but the reads of the system count). Both are re-entered by their holder.
  std::recursive_mutex bindingLock_;
  std::recursive_mutex tableLock_;
  bool dispatcherLoaded_ = false;
  // The mode last passed to the dispatcher's count: the mode its libraries enumerate in.
  uint16_t dispatcherMode_ = 0;
  std::optional<GroupingAsker> asker_;
  QVRM_TABLE table_{};
  std::array<uint64_t, QVRM_MAX_SYSTEMS> ownerStart_{};  // start time of each owner, from its lock
  os::UniqueFd ownersFile_;  // run/QvRm.owners, kept open
  HANDLE refreshEvent_ = 0;
  HANDLE timer_ = 0;
  os::Thread refreshThread_;
};

}  // namespace qv::rm
