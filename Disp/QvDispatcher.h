// The dispatcher of one process: the shared system table, the hardware libraries loaded into
// this process, and the routing of every driver-interface call to the library that owns the
// system.
//
// Cross-process rules:
// - The table's lock word serialises attach, detach, enumeration and lookup-table updates across
//   processes; it is robust (a waiter takes over from a holder that died).
// - Forwarded calls read the table without that lock; within the process they hold the library
//   lock shared, so that a re-enumeration never unloads a library under a running call.
// - Lock order: table lock word, then the process's library lock.
// - Code is loaded only from names listed in the registry store, never from names found in the
//   shared table alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "QvDisp.h"
#include "QvDispShared.h"
#include "QvEntryPoints.h"
#include "QvModule.h"
#include "QvProcess.h"
#include "QvSharedMemory.h"
#include "QvStatus.h"

namespace qv::disp {

struct LibraryList;

// A listed library as this process loaded it.
struct Library {
  std::string fileName;
  qv::os::HMODULE module = nullptr;
  std::array<void*, kEntryPointCount> entries{};
  bool hasRange = false;  // the library told its board-type range
  uint32_t lowestBoardType = 0;
  uint32_t highestBoardType = 0;
  QVDISP_LOAD_OUTCOME outcome = QVDISP_LOAD_NONE;
  std::string reason;

  template <size_t Index>
  typename EntryPoint<Index>::Type* Entry() const {
    return reinterpret_cast<typename EntryPoint<Index>::Type*>(entries[Index]);
  }
  bool Serves(uint32_t boardType) const {
    return module && hasRange && lowestBoardType <= boardType && boardType <= highestBoardType;
  }
};

// How long the load waits for a lock another process keeps (the named objects' lock at the
// table's open, the table's lock at the attach) before it leaves that work to the first call
// that needs it. A call waits one bound before it answers QV_E_LOCK_BUSY: the OS layer's lock
// limit (QV_LOCK_WAIT_MS, 10 s by default; many processes that start at once attach one after the
// other, each loading every library). Once such a wait of a call has run out, the process's calls
// only try the lock for the next bound: a lock another process keeps costs a process one bound,
// not one per call.
inline constexpr std::chrono::milliseconds kAttachAtLoadWait{2000};

class Dispatcher {
 public:
  // Process attach: maps the table, reads the library list into it when this is the first
  // process, loads the listed libraries. When the table's open gives up on the named objects'
  // lock that another process keeps, the first call that needs the table opens it again.
  Dispatcher();
  // Process detach: unloads this process's libraries and leaves the table; the last process
  // zeroes it. While the process exits the libraries are detached but stay mapped (threads and
  // exit handlers may still run in them); a forked child that leaves without exec detaches
  // nothing, since the table's attachment and the libraries' are its parent's.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count);
  QV_STATUS GetSystemHandles(uint32_t* handles, uint32_t bytes);
  QV_STATUS UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle);
  QV_STATUS AutoFirmwareUpdate();
  QV_STATUS GetBoardCaps(uint32_t code, uint32_t paramId, QVBOARD_CAPS* caps, uint32_t* size);
  QV_STATUS GetLibraryInfo(uint32_t index, QVDISP_LIBRARY_INFO* info);
  // Opening and closing systems on behalf of the resource manager: only its service may.
  QV_STATUS CheckResourceManager() const;

  // The call of entry point Index for the system with this application handle, with the owning
  // library's driver handle in its place.
  template <size_t Index, class... Args>
  QV_STATUS Forward(uint32_t systemHandle, Args... args);

  // An option-text call (_QvDrvGetHwOptionText or _QvDrvGetFwOptionText), answered by the first
  // loaded library whose board-type range holds boardType.
  template <size_t Index>
  QV_STATUS OptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST* request);

 private:
  struct Route {
    uint32_t driverHandle;
    char library[kLibraryNameSize];
    size_t libraryLength;
  };

  // Reads the library list into the table when this is the first process, loads the listed
  // libraries and counts this process in. The caller holds the table's lock (and, once the module
  // is loaded, the libraries' lock).
  void AttachLocked();
  // The attach that the load could not make because the table's lock was held: made now, within a
  // bounded wait for the lock, else QV_E_LOCK_BUSY. 1 once attached (or once an attach failed
  // for another reason: the process then runs without libraries).
  QV_STATUS EnsureAttached();
  // The table, mapped: opened now when the load's open gave up on a named-object lock another
  // process kept (QV_E_LOCK_BUSY while that lock stays busy); QV_E_MAP_SHARED when the table
  // could not be had for another reason. The caller holds attachLock_.
  QV_STATUS EnsureTableLocked();
  // Opens the table's region and publishes it, waiting `lockWait` for the named objects' lock;
  // false with the last error set.
  bool OpenTable(std::chrono::milliseconds lockWait);
  // How long a call waits for a lock another process may keep: one bound, or one try within a
  // bound after such a wait of a call ran out.
  std::chrono::milliseconds CallLockWait() const;
  // What came of a call's wait of `waited` for such a lock: had, or ran out.
  void NoteLockWait(bool had, std::chrono::milliseconds waited);
  // The table's lock for a call, waited for as CallLockWait says, its outcome noted.
  class CallTableLock {
   public:
    explicit CallTableLock(Dispatcher& dispatcher) : CallTableLock(dispatcher, dispatcher.CallLockWait()) {}
    bool held() const { return lock_.held(); }

   private:
    CallTableLock(Dispatcher& dispatcher, std::chrono::milliseconds wait);
    qv::os::RegionLock lock_;
  };
  // EnsureTableLocked for callers that need the table but not the libraries.
  QV_STATUS EnsureTable();
  // Another process holds the table's region (the kernel's record of the region's holders).
  bool OthersHoldTheTable() const;
  QVDISP_SHARED& Table() const;
  // The row with this application handle among the valid rows; 0 is no handle.
  std::optional<Route> FindSystem(uint32_t systemHandle) const;
  const Library* FindLoaded(std::string_view fileName) const;
  // Writes a freshly read list into the table (names and library count).
  void WriteLibraryList(const LibraryList& list);
  // Loads the libraries the table names, each only when the registry lists it too.
  void LoadLibraries(const LibraryList& registered);
  // unmap: FreeModule, else ReleaseModule (the process exits).
  void UnloadLibraries(bool unmap = true);
  QV_STATUS Enumerate(uint16_t mode);

  // Written once, under attachLock_ (or by the constructor), before table_ is published.
  std::optional<CSharedMemory<sizeof(QVDISP_SHARED)>> region_;
  // Null until the region is mapped; read without a lock by forwarded calls.
  std::atomic<QVDISP_SHARED*> table_{nullptr};
  // The last open of the region gave up on a lock another process kept: the next call that needs
  // the table opens it again.
  bool openBusy_ = false;
  // This process is counted in the table's attach count, its libraries loaded.
  bool attached_ = false;
  // The attach was made (or failed for another reason than the table's lock).
  std::atomic<bool> attachDone_{false};
  // When (steady-clock nanoseconds) a call's wait for a lock another process keeps last ran out;
  // 0 once a lock was had since.
  std::atomic<int64_t> lockRanOutAt_{0};
  std::mutex attachLock_;
  const qv::os::ProcessBound owner_;
  bool isResourceManager_ = false;
  // The last enumeration found a library whose boards wait for a firmware update.
  bool firmwarePending_ = false;
  mutable std::shared_mutex librariesLock_;
  std::vector<Library> libraries_;
};

// ---- Templates ----------------------------------------------------------------------------

template <size_t Index, class... Args>
QV_STATUS Dispatcher::Forward(uint32_t systemHandle, Args... args) {
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  const auto route = FindSystem(systemHandle);
  if (!route) return QV_E_INVALID_HANDLE;
  std::shared_lock lock(librariesLock_);
  // A library listed but not loaded in this process cannot take the call.
  const Library* library = FindLoaded({route->library, route->libraryLength});
  const auto entry = library ? library->Entry<Index>() : nullptr;
  if (!entry) return QV_E_INVALID_FUNCTION;
  const QV_STATUS status = entry(route->driverHandle, args...);
  std::atomic_ref(Table().LastStatus).store(status, std::memory_order_relaxed);
  return status;
}

template <size_t Index>
QV_STATUS Dispatcher::OptionText(uint32_t boardType, QVOPTION_TEXT_REQUEST* request) {
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  std::shared_lock lock(librariesLock_);
  for (const Library& library : libraries_) {
    if (const auto entry = library.Entry<Index>(); entry && library.Serves(boardType)) return entry(request);
  }
  return QV_E_INVALID_FUNCTION;
}

}  // namespace qv::disp
