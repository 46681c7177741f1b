#include "QvSystemTable.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "QvConfigCache.h"
#include "QvGuard.h"
#include "QvLowerLayers.h"
#include "QvProcess.h"
#include "QvSync.h"

namespace qv::api {
namespace {

// What the library holds for the process, built when the library loads.
struct ApiLibrary {
  ApiLibrary();
  std::mutex apiLock;
  // Serialises record creation: one record, and one registration of its events, per system.
  std::mutex creationLock;
  std::atomic<bool> initialised{false};
  std::atomic<bool> unloading{false};
  CSystemTable table;
};

ApiLibrary& g_library = *new ApiLibrary;
// Set when the object goes at the process's exit: a fork from a later exit handler has no table.
bool g_libraryGone = false;

void LockTableForFork() {
  if (!g_libraryGone) g_library.table.LockForFork();
}
void UnlockTableAfterFork() {
  if (!g_libraryGone) g_library.table.UnlockAfterFork();
}

ApiLibrary::ApiLibrary() {
  ::pthread_atfork(LockTableForFork, UnlockTableAfterFork, UnlockTableAfterFork);
}

// On unload (process exit or dlclose) the systems still open are freed before the table goes. A
// forked child that leaves without exec keeps the table it inherited: its parent's systems, their
// threads and their events stay untouched (FreeAllSystems).
struct LibraryUnload {
  ~LibraryUnload() {
    g_library.unloading = true;
    FreeAllSystems();
    if (!owner.Inherited()) {
      g_libraryGone = true;
      delete &g_library;
    }
  }
  os::ProcessBound owner;
} g_unload;

// Registers the two driver events; false (and the four events closed) when the driver refuses
// either: the system then runs locked, without watchers.
bool RegisterDriverEvents(QVSSM_SYSTEM_RECORD& record) {
  record.driverTrigger = os::CreateEvent(false, false);
  record.driverEndOfAcquisition = os::CreateEvent(false, false);
  record.appTrigger = os::CreateEvent(true, false);
  record.appEndOfAcquisition = os::CreateEvent(true, false);
  const bool created = record.driverTrigger && record.driverEndOfAcquisition && record.appTrigger &&
                       record.appEndOfAcquisition;
  if (created &&
      Lower().DrvRegisterEventHandle(record.handle, QVDRV_EVENT_TRIGGER, &record.driverTrigger) >=
          0 &&
      Lower().DrvRegisterEventHandle(record.handle, QVDRV_EVENT_END_OF_ACQUISITION,
                                     &record.driverEndOfAcquisition) >= 0) {
    return true;
  }
  for (HANDLE* event : {&record.driverTrigger, &record.driverEndOfAcquisition, &record.appTrigger,
                        &record.appEndOfAcquisition}) {
    if (*event) os::CloseHandle(std::exchange(*event, 0));
  }
  return false;
}

}  // namespace

std::mutex& ApiLock() { return g_library.apiLock; }

bool IsInitialised() { return g_library.initialised.load(); }

bool IsUnloading() { return g_library.unloading.load(); }

void MarkInitialised() { g_library.initialised.store(true); }

CSystemTable& SystemTable() { return g_library.table; }

SystemRecordPtr CSystemTable::Find(QV_SYSTEM_HANDLE handle) const {
  std::lock_guard lock(lock_);
  const auto it = records_.find(handle);
  return it == records_.end() ? nullptr : it->second;
}

void CSystemTable::Insert(const SystemRecordPtr& record) {
  std::lock_guard lock(lock_);
  records_.emplace(record->handle, record);
}

SystemRecordPtr CSystemTable::Remove(QV_SYSTEM_HANDLE handle) {
  std::lock_guard lock(lock_);
  const auto it = records_.find(handle);
  if (it == records_.end()) return nullptr;
  SystemRecordPtr record = std::move(it->second);
  records_.erase(it);
  return record;
}

std::vector<QV_SYSTEM_HANDLE> CSystemTable::Handles() const {
  std::lock_guard lock(lock_);
  std::vector<QV_SYSTEM_HANDLE> handles;
  for (const auto& entry : records_) handles.push_back(entry.first);
  return handles;
}

SystemRecordPtr FindSystem(QV_SYSTEM_HANDLE handle) {
  SystemRecordPtr record =
      (handle & QV_SYSTEM_HANDLE_REFUSED_BIT) ? nullptr : SystemTable().Find(handle);
  if (!record) throw StatusError(QV_E_INVALID_HANDLE);
  return record;
}

SystemRecordPtr OpenSystem(QV_SYSTEM_HANDLE handle) {
  if (!IsInitialised()) throw StatusError(QV_E_NOT_INITIALIZED);
  return FindSystem(handle);
}

QV_STATUS CreateSystemRecord(QV_SYSTEM_HANDLE handle) {
  std::lock_guard creation(g_library.creationLock);
  if (SystemTable().Find(handle)) return QV_STATUS_UNNECESSARY;
  auto record = std::make_shared<QVSSM_SYSTEM_RECORD>(handle);
  record->Raise(QVSSM_EVENT_INIT);
  if (!RegisterDriverEvents(*record)) record->locked = true;

  // From here on the record's threads hold it: end them on every way out but success.
  struct EndThreadsUnlessKept {
    QVSSM_SYSTEM_RECORD& record;
    bool keep = false;
    ~EndThreadsUnlessKept() {
      if (!keep) EndSystemThreads(record);
    }
  } threads{*record};
  StartSystemThreads(record);

  const QV_STATUS loaded = LoadConfigCache(*record);
  if (loaded < 0) return loaded;
  SystemTable().Insert(record);
  threads.keep = true;
  return QV_STATUS_SUCCESS;
}

QV_STATUS ReopenSystem(QVSSM_SYSTEM_RECORD& record) {
  std::lock_guard api(ApiLock());
  QV_STATUS status = Lower().DrvAcquisitionSystemInit(record.handle, 1);
  if (record.HasDriverEvents()) {
    for (const auto& [type, event] : {std::pair{QVDRV_EVENT_TRIGGER, &record.driverTrigger},
                                      std::pair{QVDRV_EVENT_END_OF_ACQUISITION, &record.driverEndOfAcquisition}}) {
      const QV_STATUS registered = Lower().DrvRegisterEventHandle(record.handle, type, event);
      if (status >= 0 && registered < 0) status = registered;
    }
  }
  record.Raise(QVSSM_EVENT_RESET);
  record.Raise(QVSSM_EVENT_INIT);
  const QV_STATUS loaded = LoadConfigCache(record);
  return status < 0 ? status : loaded;
}

QV_STATUS DeleteSystemRecord(QV_SYSTEM_HANDLE handle) {
  const SystemRecordPtr record = SystemTable().Remove(handle);
  if (!record) return QV_E_INVALID_HANDLE;
  EndSystemThreads(*record);
  return QV_STATUS_SUCCESS;
}

void FreeAllSystems() {
  for (QV_SYSTEM_HANDLE handle : SystemTable().Handles()) {
    if (SystemTable().Find(handle)->owner.Inherited()) continue;
    if (QvFreeSystem(handle) < 0) DeleteSystemRecord(handle);
  }
}

}  // namespace qv::api
