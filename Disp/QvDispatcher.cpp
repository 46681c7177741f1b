#include "QvDispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "FileLock.h"
#include "QvDispEvents.h"
#include "QvDispText.h"
#include "QvError.h"
#include "QvFirmwareImages.h"
#include "QvGuard.h"
#include "QvLibraryList.h"
#include "QvMemory.h"
#include "QvProcess.h"
#include "QvRm.h"
#include "QvRoot.h"

namespace qv::disp {
namespace {

// Counts read from shared memory are bounded before use: another process may have written
// anything there.
size_t LibraryCountOf(QVDISP_SHARED& table) {
  return std::min<size_t>(std::atomic_ref(table.LibraryCount).load(std::memory_order_relaxed), kMaxLibraries);
}
size_t SystemCountOf(QVDISP_SHARED& table) {
  return std::min<size_t>(std::atomic_ref(table.SystemCount).load(std::memory_order_acquire), kMaxSystems);
}

std::string_view NameIn(const char (&field)[kLibraryNameSize]) { return {field, ::strnlen(field, kLibraryNameSize)}; }

void CopyName(char (&field)[kLibraryNameSize], std::string_view name) {
  std::memset(field, 0, kLibraryNameSize);
  std::memcpy(field, name.data(), std::min(name.size(), kLibraryNameSize - 1));
}

// Loads one library by its listed file name and binds its entry points; a failure is recorded
// with its reason.
Library LoadListedLibrary(const std::string& fileName) {
  Library library;
  library.fileName = fileName;
  library.module = qv::os::LoadModule(fileName.c_str());
  if (!library.module) {
    const uint32_t error = qv::os::GetLastError();
    library.reason = qv::os::GetLastErrorText();
    std::error_code ec;
    const auto path = qv::os::ModuleFilePath(fileName);
    if (error == qv::os::ERROR_DLL_INIT_FAILED) {
      library.outcome = QVDISP_LOAD_ATTACH_REFUSED;
    } else if (error == qv::os::ERROR_MOD_NOT_FOUND && path && !std::filesystem::exists(*path, ec)) {
      library.outcome = QVDISP_LOAD_FILE_MISSING;
    } else {
      library.outcome = QVDISP_LOAD_FAILED;
    }
    return library;
  }
  library.outcome = QVDISP_LOAD_LOADED;
  for (size_t i = 0; i < kEntryPointCount; ++i) {
    library.entries[i] = qv::os::GetModuleSymbol(library.module, kEntryPointNames[i]);
  }
  return library;
}

// Root, or the administrator of the root: the owner of the machine's registry store, who installed
// the service. A program of another account called "QvRm" is no service.
bool IsAdministrator(uid_t uid) {
  struct stat store {};
  return uid == 0 || (::stat((qv::os::RegistryDir() / "machine").c_str(), &store) == 0 && uid == store.st_uid);
}

}  // namespace

Dispatcher::Dispatcher()
    : isResourceManager_(IsProgram(qv::os::CurrentProcessBaseName(), "QvRm") && IsAdministrator(::geteuid())) {
  // An open that gave up on a named-object lock another process kept is made again by the first
  // call that needs the table: the process is not left without it for its life. That lock is
  // held for a moment by whoever opens or closes an object, so a process that kept it through the
  // load's wait keeps it on purpose: the calls of the next bound only try it.
  const std::chrono::milliseconds loadWait = std::min(kAttachAtLoadWait, qv::os::detail::LockWaitLimit());
  if (!OpenTable(loadWait)) {
    openBusy_ = qv::os::GetLastError() == qv::os::ERROR_LOCK_VIOLATION;
    if (openBusy_) NoteLockWait(false, loadWait);
    return;
  }
  // The libraries' lock is not taken here nor in the destructor: both run inside the module
  // loader's lock (this object lives and dies with the module), while a mode change takes the
  // libraries' lock before it loads and frees libraries. No other thread reaches the object
  // before its module is loaded or after it is unloaded. A table whose lock is not to be had
  // within a moment is attached to by the first call that needs the libraries.
  const qv::os::RegionLock tableLock(region_->region(), loadWait);
  if (tableLock.held()) AttachLocked();
}

Dispatcher::~Dispatcher() {
  if (!attached_ || owner_.Inherited()) return;
  // Without the table's lock the libraries still go; the count stays, and the table goes with
  // the last process that holds it all the same.
  const qv::os::RegionLock tableLock(region_->region());
  UnloadLibraries(qv::os::UnloadingModule());
  if (!tableLock.held()) return;
  QVDISP_SHARED& table = Table();
  if (table.AttachCount > 0) --table.AttachCount;
  // The last process leaves a zeroed table.
  if (table.AttachCount == 0) std::memset(static_cast<void*>(&table), 0, offsetof(QVDISP_SHARED, LockWord));
}

bool Dispatcher::OpenTable(std::chrono::milliseconds lockWait) {
  region_.emplace(kSharedTableBaseName, false, false, nullptr, lockWait);
  QVDISP_SHARED* const table = region_->As<QVDISP_SHARED>();
  if (!table) return false;
  table_.store(table, std::memory_order_release);
  return true;
}

std::chrono::milliseconds Dispatcher::CallLockWait() const {
  const std::chrono::milliseconds bound = qv::os::detail::LockWaitLimit();
  const int64_t ranOutAt = lockRanOutAt_.load(std::memory_order_relaxed);
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return ranOutAt != 0 && now - ranOutAt < std::chrono::nanoseconds(bound).count() ? std::chrono::milliseconds(0) : bound;
}

void Dispatcher::NoteLockWait(bool had, std::chrono::milliseconds waited) {
  if (had) {
    lockRanOutAt_.store(0, std::memory_order_relaxed);
  } else if (waited.count() > 0) {
    lockRanOutAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

Dispatcher::CallTableLock::CallTableLock(Dispatcher& dispatcher, std::chrono::milliseconds wait)
    : lock_(dispatcher.region_->region(), wait) {
  dispatcher.NoteLockWait(lock_.held(), wait);
}

QV_STATUS Dispatcher::EnsureTableLocked() {
  if (table_.load(std::memory_order_acquire)) return QV_STATUS_SUCCESS;
  if (!openBusy_) return QV_E_MAP_SHARED;
  const std::chrono::milliseconds wait = CallLockWait();
  const bool opened = OpenTable(wait);
  openBusy_ = !opened && qv::os::GetLastError() == qv::os::ERROR_LOCK_VIOLATION;
  if (opened || openBusy_) NoteLockWait(opened, wait);
  if (opened) return QV_STATUS_SUCCESS;
  return openBusy_ ? QV_E_LOCK_BUSY : QV_E_MAP_SHARED;
}

QV_STATUS Dispatcher::EnsureTable() {
  if (table_.load(std::memory_order_acquire)) return QV_STATUS_SUCCESS;
  std::lock_guard attaching(attachLock_);
  return EnsureTableLocked();
}

void Dispatcher::AttachLocked() {
  try {
    const LibraryList registered = ReadLibraryList();
    QVDISP_SHARED& table = Table();
    const bool first = table.AttachCount == 0;
    if (first) WriteLibraryList(registered);
    LoadLibraries(registered);
    if (first) ReportLoadOutcomes(libraries_, registered.ignored);
    ++table.AttachCount;
    attached_ = true;
  } catch (...) {
    // The process runs without the dispatcher's libraries rather than failing to start.
    UnloadLibraries();
  }
  attachDone_.store(true, std::memory_order_release);
}

QV_STATUS Dispatcher::EnsureAttached() {
  if (attachDone_.load(std::memory_order_acquire)) return QV_STATUS_SUCCESS;
  std::lock_guard attaching(attachLock_);
  if (attachDone_.load(std::memory_order_acquire)) return QV_STATUS_SUCCESS;
  if (const QV_STATUS opened = EnsureTableLocked(); opened < 0) return opened;
  const CallTableLock tableLock(*this);
  if (!tableLock.held()) return QV_E_LOCK_BUSY;
  std::unique_lock lock(librariesLock_);
  AttachLocked();
  return QV_STATUS_SUCCESS;
}

bool Dispatcher::OthersHoldTheTable() const {
  std::vector<uint32_t> holders = ProcessesHoldingRegion(region_->name());
  std::erase(holders, qv::os::GetCurrentProcessId());
  return !holders.empty();
}

QVDISP_SHARED& Dispatcher::Table() const {
  QVDISP_SHARED* const table = table_.load(std::memory_order_acquire);
  if (!table) throw qv::StatusError(QV_E_MAP_SHARED);
  return *table;
}

void Dispatcher::WriteLibraryList(const LibraryList& list) {
  QVDISP_SHARED& table = Table();
  const size_t count = std::min(list.names.size(), kMaxLibraries);
  std::memset(table.Libraries, 0, sizeof table.Libraries);
  for (size_t i = 0; i < count; ++i) CopyName(table.Libraries[i], list.names[i]);
  table.LibraryCount = static_cast<uint16_t>(count);
}

void Dispatcher::LoadLibraries(const LibraryList& registered) {
  QVDISP_SHARED& table = Table();
  const size_t count = LibraryCountOf(table);
  for (size_t i = 0; i < count; ++i) {
    const std::string name(NameIn(table.Libraries[i]));
    if (std::ranges::find(registered.names, name) == registered.names.end()) {
      Library library;
      library.fileName = name;
      library.outcome = QVDISP_LOAD_NOT_LISTED;
      library.reason = std::string("not listed under HKEY_LOCAL_MACHINE\\") + kDriversKey;
      libraries_.push_back(std::move(library));
    } else {
      libraries_.push_back(LoadListedLibrary(name));
    }
  }
  for (Library& library : libraries_) {
    const auto range = library.Entry<k_QvDrvGetBoardType>();
    library.hasRange = range && range(&library.lowestBoardType, &library.highestBoardType) >= 0;
    if (!library.hasRange) library.lowestBoardType = library.highestBoardType = 0;
  }
}

void Dispatcher::UnloadLibraries(bool unmap) {
  for (const Library& library : libraries_) {
    if (!library.module) continue;
    if (unmap) {
      qv::os::FreeModule(library.module);
    } else {
      qv::os::ReleaseModule(library.module);
    }
  }
  libraries_.clear();
}

std::optional<Dispatcher::Route> Dispatcher::FindSystem(uint32_t systemHandle) const {
  if (systemHandle == 0) return std::nullopt;  // the handle of every row not yet registered
  QVDISP_SHARED& table = Table();
  const size_t count = SystemCountOf(table);
  for (size_t i = 0; i < count; ++i) {
    QVDISP_SYSTEM_ENTRY& row = table.Systems[i];
    if (std::atomic_ref(row.SystemHandle).load(std::memory_order_relaxed) != systemHandle) continue;
    Route route{std::atomic_ref(row.DriverHandle).load(std::memory_order_relaxed), {}, 0};
    std::memcpy(route.library, row.Library, kLibraryNameSize);
    route.libraryLength = ::strnlen(route.library, kLibraryNameSize);
    return route;
  }
  return std::nullopt;
}

const Library* Dispatcher::FindLoaded(std::string_view fileName) const {
  for (const Library& library : libraries_) {
    if (library.module && EqualsNoCase(library.fileName, fileName)) return &library;
  }
  return nullptr;
}

QV_STATUS Dispatcher::GetSystemCount(uint16_t mode, uint16_t* count) {
  // A process without its libraries would enumerate no system at all.
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  QVDISP_SHARED& table = Table();
  const CallTableLock tableLock(*this);
  if (!tableLock.held()) return QV_E_LOCK_BUSY;
  if (LibraryCountOf(table) == 0) return QV_STATUS_UNNECESSARY;
  if (!count) return QV_E_NULL_POINTER;
  if (mode != table.Mode) {
    // Another mode reloads the libraries and forgets the systems of every process: only the
    // resource manager's service may ask for it, or a process that alone has the table. Who
    // has it is the kernel's record of the region's holders: the attach count in the table,
    // which any member of the package's group can write, proves nothing.
    if (!isResourceManager_ && OthersHoldTheTable()) return QV_E_SYSTEMS_ACTIVE;
    // A new mode: forget the systems (their application handles stay until the resource manager
    // registers new ones) and load the libraries afresh, so that they enumerate in that mode.
    std::atomic_ref(table.Mode).store(mode, std::memory_order_relaxed);
    for (QVDISP_SYSTEM_ENTRY& row : table.Systems) {
      std::atomic_ref(row.DriverHandle).store(0, std::memory_order_relaxed);
      std::memset(row.Library, 0, kLibraryNameSize);
    }
    std::atomic_ref(table.SystemCount).store(0, std::memory_order_relaxed);
    std::unique_lock lock(librariesLock_);
    UnloadLibraries();
    const LibraryList list = ReadLibraryList();
    WriteLibraryList(list);
    LoadLibraries(list);
    ReportLoadOutcomes(libraries_, list.ignored);
  }
  // While a library's boards wait for their firmware every count asks again, so that the
  // systems of an update that succeeded are found.
  if (table.SystemCount == 0 || firmwarePending_) {
    const QV_STATUS status = Enumerate(mode);
    firmwarePending_ = status == QV_E_FIRMWARE_VERSION;
    if (status < 0 && !firmwarePending_) return status;
  }
  *count = static_cast<uint16_t>(SystemCountOf(table));
  return firmwarePending_ ? QV_E_FIRMWARE_VERSION : QV_STATUS_SUCCESS;
}

// Asks every loaded library for its systems, in load order, and fills the rows. The rows never
// exceed the table: each library adds at most what it counted, what it handed back and what is
// left. The count is written last, so that an enumeration cut short by a crash is redone. A
// library whose boards wait for a firmware update adds no rows and the answer is -63, with the
// other libraries' systems counted: a board whose update fails does not take them with it.
QV_STATUS Dispatcher::Enumerate(uint16_t mode) {
  QVDISP_SHARED& table = Table();
  std::shared_lock lock(librariesLock_);
  QV_STATUS result = QV_STATUS_SUCCESS;
  size_t used = 0;
  for (const Library& library : libraries_) {
    const auto countEntry = library.Entry<kQvDrvGetAcquisitionSystemCount>();
    const auto handlesEntry = library.Entry<kQvDrvGetAcquisitionSystemHandles>();
    if (!countEntry) continue;
    uint16_t systems = 0;
    if (const QV_STATUS status = countEntry(mode, &systems); status == QV_E_FIRMWARE_VERSION) {
      result = status;
      continue;
    } else if (status < 0) {
      std::atomic_ref(table.SystemCount).store(0, std::memory_order_relaxed);
      return status;
    }
    if (systems == 0 || !handlesEntry) continue;
    uint32_t handles[kMaxSystems] = {};
    const QV_STATUS returned = handlesEntry(handles, sizeof handles);
    const size_t rows = std::min({size_t{systems}, static_cast<size_t>(std::clamp<QV_STATUS>(returned, 0, kMaxSystems)),
                                  kMaxSystems - used});
    for (size_t i = 0; i < rows; ++i) {
      QVDISP_SYSTEM_ENTRY& row = table.Systems[used + i];
      CopyName(row.Library, library.fileName);
      std::atomic_ref(row.DriverHandle).store(handles[i], std::memory_order_relaxed);
    }
    used += rows;
  }
  std::atomic_ref(table.SystemCount).store(static_cast<uint16_t>(used), std::memory_order_release);
  return result;
}

QV_STATUS Dispatcher::GetSystemHandles(uint32_t* handles, uint32_t bytes) {
  QVDISP_SHARED& table = Table();
  const size_t wanted = std::min<size_t>(bytes / sizeof(uint32_t), SystemCountOf(table));
  if (wanted == 0 || !qv::os::IsWritable(handles, wanted * sizeof(uint32_t))) return 0;
  size_t copied = 0;
  for (; copied < wanted; ++copied) {
    const uint32_t handle = std::atomic_ref(table.Systems[copied].DriverHandle).load(std::memory_order_relaxed);
    if (handle == 0) break;
    handles[copied] = handle;
  }
  return static_cast<QV_STATUS>(copied);
}

QV_STATUS Dispatcher::UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) {
  if (const QV_STATUS opened = EnsureTable(); opened < 0) return opened;
  QVDISP_SHARED& table = Table();
  const CallTableLock tableLock(*this);
  if (!tableLock.held()) return QV_E_LOCK_BUSY;
  if (driverHandle == 0) return QV_E_INVALID_HANDLE;  // the handle of every empty row
  const size_t count = SystemCountOf(table);
  const auto holds = [&](size_t i) { return i < count && table.Systems[i].DriverHandle == driverHandle; };
  // Libraries number their systems alike (every older driver's first system is 0x1000), so a
  // driver handle alone may name several rows. The resource manager's handle names the system's
  // place in the list it was handed: (place + 11) in its low 16 bits. The row at that place is
  // the one meant when it holds the driver handle; otherwise the row already registered under
  // the handle, else the first that holds the driver handle.
  size_t chosen = count;
  const uint32_t low = systemHandle & 0xFFFFu;
  if (low >= QVRM_HANDLE_FIRST_INDEX && holds(low - QVRM_HANDLE_FIRST_INDEX)) chosen = low - QVRM_HANDLE_FIRST_INDEX;
  for (size_t i = 0; i < count && chosen == count; ++i) {
    if (holds(i) && table.Systems[i].SystemHandle == systemHandle) chosen = i;
  }
  for (size_t i = 0; i < count && chosen == count; ++i) {
    if (holds(i)) chosen = i;
  }
  if (chosen == count) return QV_E_INVALID_HANDLE;
  // One system per handle: a row that an earlier enumeration registered under it lets it go.
  for (size_t i = 0; i < count; ++i) {
    if (i != chosen && table.Systems[i].SystemHandle == systemHandle) {
      std::atomic_ref(table.Systems[i].SystemHandle).store(0, std::memory_order_relaxed);
    }
  }
  std::atomic_ref(table.Systems[chosen].SystemHandle).store(systemHandle, std::memory_order_relaxed);
  return QV_STATUS_SUCCESS;
}

QV_STATUS Dispatcher::AutoFirmwareUpdate() {
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  std::shared_lock lock(librariesLock_);
  QV_STATUS result = QV_STATUS_SUCCESS;
  for (const Library& library : libraries_) {
    if (const auto update = library.Entry<kQvDrvAutoFirmwareUpdate>()) {
      if (const QV_STATUS status = update(); status < 0) result = status;
    }
  }
  return result;
}

QV_STATUS Dispatcher::GetBoardCaps(uint32_t code, uint32_t paramId, QVBOARD_CAPS* caps, uint32_t* size) {
  const QVFWL_QVI_ROW* image = FindFirmwareImage(code);
  if (!image) return QV_E_INVALID_HANDLE;
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  std::shared_lock lock(librariesLock_);
  const Library* library = FindLoaded({image->HwLibrary, ::strnlen(image->HwLibrary, sizeof image->HwLibrary)});
  const auto entry = library ? library->Entry<k_QvDrvGetBoardCaps>() : nullptr;
  return entry ? entry(code, paramId, caps, size) : QV_E_INVALID_FUNCTION;
}

QV_STATUS Dispatcher::GetLibraryInfo(uint32_t index, QVDISP_LIBRARY_INFO* info) {
  if (!qv::os::IsWritable(info, sizeof *info)) return QV_E_INVALID_POINTER;
  if (info->Size != sizeof *info) return QV_E_STRUCT_SIZE;
  if (const QV_STATUS attached = EnsureAttached(); attached < 0) return attached;
  std::shared_lock lock(librariesLock_);
  if (index >= libraries_.size()) return QV_E_INVALID_REQUEST;
  const Library& library = libraries_[index];
  *info = QVDISP_LIBRARY_INFO{};
  info->Size = sizeof *info;
  info->Outcome = library.outcome;
  library.fileName.copy(info->FileName, sizeof info->FileName - 1);
  for (size_t i = 0; i < kEntryPointCount; ++i) {
    if (library.entries[i]) info->EntryPoints |= 1u << i;
  }
  info->LowestBoardType = library.lowestBoardType;
  info->HighestBoardType = library.highestBoardType;
  library.reason.copy(info->Reason, sizeof info->Reason - 1);
  return QV_STATUS_SUCCESS;
}

QV_STATUS Dispatcher::CheckResourceManager() const { return isResourceManager_ ? QV_STATUS_SUCCESS : QV_E_MISC; }

}  // namespace qv::disp
