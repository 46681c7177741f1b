// The exports of the emulation library: the driver interface for virtual systems, the data
// section all processes share, the cross-process mutex and the module's attach and detach steps.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "QvDbgUtil.h"  // this module's crash and deadlock reports
#include "QvDemoManager.h"
#include "QvDemoPlatform.h"
#include "QvDemoRecordCopy.h"
#include "QvDemoRegistrySource.h"
#include "QvDemoSystem.h"
#include "QvDriverInterface.h"
#include "QvGuard.h"
#include "QvModule.h"
#include "QvSync.h"

namespace qv::demo {
namespace {

constexpr char kMutexName[] = "VeskDemoDllMutex";
constexpr char kSectionName[] = ".QvDemoD";
constexpr uint32_t kHandleSlots = 50;

// The section every process that loads the library shares (zero when first created).
struct SharedSection {
  int32_t attachCount;  // processes that have the library loaded
  uint32_t lockWord;    // not used: attach and detach take the section's lock (qv::os::RegionLock)
  int16_t systemCount;  // of the last count query of any process
  uint8_t padding[6];
  uint8_t handleSlots[kHandleSlots][552];  // the first u32 of slot i: the i-th handle of the last query
};
static_assert(sizeof(SharedSection) == 27616);
// The systems-available flag follows the structure: 0 makes every export but count and
// initialisation answer 0.
constexpr size_t kAvailableFlagOffset = sizeof(SharedSection);
constexpr size_t kSectionBytes = kAvailableFlagOffset + 1;

// What one process keeps: the section, its handle of the named mutex and the system manager.
class Library {
 public:
  Library() : section_(qv::os::OpenModuleSection(kSectionName, kSectionBytes)) {}
  ~Library() {
    manager_.reset();
    CloseMutex();
  }

  bool attached() const { return static_cast<bool>(section_); }
  SharedSection& shared() { return *static_cast<SharedSection*>(section_.data()); }
  const qv::os::SharedRegion& section() const { return section_; }
  std::atomic_ref<uint8_t> available() {
    return std::atomic_ref<uint8_t>(static_cast<uint8_t*>(section_.data())[kAvailableFlagOffset]);
  }
  bool SystemsAvailable() { return attached() && available().load() != 0; }

  SystemManager& Manager() {
    std::lock_guard lock(lock_);
    if (!manager_) manager_ = std::make_unique<SystemManager>(registry_);
    return *manager_;
  }

  // The process's handle of the named mutex, created or opened on first use. It stays open until
  // the library detaches: another thread of the process may be waiting on it.
  HANDLE Mutex() {
    std::lock_guard lock(lock_);
    if (!mutex_) mutex_ = qv::os::CreateMutex(false, kMutexName);
    if (!mutex_) throw qv::StatusError(QV_E_MISC);
    return mutex_;
  }
  void CloseMutex() {
    std::lock_guard lock(lock_);
    if (mutex_) qv::os::CloseHandle(mutex_);
    mutex_ = 0;
  }

 private:
  qv::os::SharedRegion section_;
  MachineRegistry registry_;
  std::mutex lock_;  // the manager's creation and the mutex handle
  std::unique_ptr<SystemManager> manager_;
  HANDLE mutex_ = 0;
};

// Made by the first use (the attach step) and destroyed by the detach step, never by the
// process's exit handlers: at exit the API frees its systems through these exports, and the
// exit handlers' order would otherwise decide whether the library is still there.
Library* g_library = nullptr;

Library& Lib() {
  if (!g_library) g_library = new Library;
  return *g_library;
}

// Holds the library's cross-process mutex (an owner that died leaves it to us).
class MutexHold {
 public:
  MutexHold() : mutex_(Lib().Mutex()) {
    const uint32_t wait = qv::os::WaitForSingleObject(mutex_, qv::os::INFINITE);
    if (wait != qv::os::WAIT_OBJECT_0 && wait != qv::os::WAIT_ABANDONED_0) throw qv::StatusError(QV_E_MISC);
  }
  ~MutexHold() { qv::os::ReleaseMutex(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE mutex_;
};

// The common shape of an export: 0 while no systems are available, then under the mutex with the
// handle's initialised system (-6 without one).
template <class Body>
QV_STATUS WithSystem(uint32_t handle, Body body) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!Lib().SystemsAvailable()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    VirtualSystem* system = Lib().Manager().System(handle);
    if (!system) return QV_E_INVALID_HANDLE;
    return body(*system);
  });
}

// A definition record read before the handle is initialised: size word first, then the handle.
template <class T>
QV_STATUS CopyDefinitionRecord(uint32_t handle, void* record, const T SystemDefinition::*field) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!Lib().SystemsAvailable()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    if (!CanWrite(record, sizeof(T))) return QV_E_INVALID_POINTER;
    if (*static_cast<const uint32_t*>(record) != sizeof(T)) return QV_E_STRUCT_SIZE;
    const SystemDefinition* def = Lib().Manager().Definition(handle);
    if (!def) return QV_E_INVALID_HANDLE;
    std::memcpy(record, &(def->*field), sizeof(T));
    return QV_STATUS_SUCCESS;
  });
}

QV_STATUS Unused() {
  return qv::Guard([] { return QV_STATUS_SUCCESS; });
}

}  // namespace
}  // namespace qv::demo

using namespace qv::demo;

QV_EXPORT int QvModuleAttach(void) {
  return qv::GuardOr(0, [] {
    Library& lib = Lib();
    if (!lib.attached()) return 0;
    const qv::os::RegionLock lock(lib.section());
    if (!lock.held()) return 0;
    ++lib.shared().attachCount;
    lib.available().store(1);
    return 1;
  });
}

QV_EXPORT void QvModuleDetach(void) {
  qv::GuardOr(0, [] {
    Library& lib = Lib();
    if (lib.attached()) {
      const qv::os::RegionLock lock(lib.section());
      if (lock.held() && lib.shared().attachCount > 0) --lib.shared().attachCount;
      if (lock.held() && lib.shared().attachCount == 0) lib.available().store(0);
    }
    // The systems stop and join their threads before anything of the library goes.
    delete std::exchange(g_library, nullptr);
    return 0;
  });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t, uint16_t* count) {
  return qv::Guard([&]() -> QV_STATUS {
    Library& lib = Lib();
    if (!lib.attached()) return QV_STATUS_UNNECESSARY;
    if (!CanWrite(count, sizeof *count)) return QV_E_INVALID_POINTER;
    MutexHold hold;
    const int32_t found = lib.Manager().Enumerate();
    *count = static_cast<uint16_t>(std::clamp(found, 0, 0xFFFF));
    lib.shared().systemCount = static_cast<int16_t>(*count);
    lib.available().store(found >= 0 && *count != 0 ? 1 : 0);
    return found;
  });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemHandles(uint32_t* handles, uint32_t size) {
  return qv::Guard([&]() -> QV_STATUS {
    Library& lib = Lib();
    if (!lib.SystemsAvailable()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    SystemManager& manager = lib.Manager();
    const std::vector<uint32_t> all = manager.Handles();
    const size_t copied = std::min<size_t>(size / sizeof(uint32_t), all.size());
    if (!CanWrite(handles, copied * sizeof(uint32_t))) return QV_E_INVALID_POINTER;
    std::copy_n(all.begin(), copied, handles);
    for (size_t i = 0; i < std::min<size_t>(all.size(), kHandleSlots); ++i) {
      std::memcpy(lib.shared().handleSlots[i], &all[i], sizeof(uint32_t));
    }
    manager.setSystemCount(static_cast<int32_t>(all.size()));
    return static_cast<QV_STATUS>(copied);
  });
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemInit(uint32_t handle, uint32_t) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!Lib().attached()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    return Lib().Manager().InitSystem(handle);
  });
}

QV_EXPORT QV_STATUS QvDrvAcquisitionSystemCleanup(uint32_t handle) {
  return WithSystem(handle, [](VirtualSystem& system) {
    system.Close();
    return QV_STATUS_SUCCESS;
  });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!Lib().SystemsAvailable()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    const SystemDefinition* def = Lib().Manager().Definition(handle);
    if (!def) return QV_E_INVALID_HANDLE;
    if (!CanWrite(info, sizeof info->Size) || !CanWrite(info, std::min<size_t>(info->Size, sizeof *info))) {
      return QV_E_INVALID_POINTER;
    }
    return CopyBySizeField(*info, def->systemInfo);
  });
}

QV_EXPORT QV_STATUS QvDrvGetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* boards) {
  return qv::Guard([&]() -> QV_STATUS {
    if (!Lib().SystemsAvailable()) return QV_STATUS_UNNECESSARY;
    MutexHold hold;
    if (!CanWrite(boards, sizeof boards->Count)) return QV_E_INVALID_POINTER;
    if (boards->Count > 1) return QV_E_CARD_INDEX;
    const SystemDefinition* def = Lib().Manager().Definition(handle);
    if (!def) return QV_E_INVALID_HANDLE;
    if (boards->Count == 0) return QV_STATUS_SUCCESS;
    QVBOARDINFO& row = boards->Boards[0];
    if (!CanWrite(&row, 2 * sizeof(uint32_t)) || !CanWrite(&row, std::min<size_t>(row.Size, sizeof row))) {
      return QV_E_INVALID_POINTER;
    }
    if (row.Size < 1 || row.Size > sizeof row) return ZeroRecord(row);
    if (row.BoardIndex != 1) {
      ZeroRecord(row);
      return QV_E_CARD_INDEX;
    }
    return CopyBySizeField(row, def->boardInfo);
  });
}

QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t handle, uint32_t paramId, void* record) {
  if (paramId == QV_PARAM_BOARD_PARAMS) {
    return CopyDefinitionRecord<QVBOARD_PARAMS>(handle, record, &SystemDefinition::firmware);
  }
  if (paramId == QV_PARAM_VERSION_INFO) {
    return CopyDefinitionRecord<QVVERSION_INFO>(handle, record, &SystemDefinition::version);
  }
  return WithSystem(handle, [&](VirtualSystem& system) { return system.GetParams(paramId, record); });
}

QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t handle, uint32_t paramId, void* record) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.SetParams(paramId, record); });
}

QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t handle, uint32_t paramId, uint32_t coerce,
                                        QVSYSTEMCONFIG* config) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.Validate(paramId, coerce, config); });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCaps(uint32_t handle, uint32_t capsId, QVSYSTEMCONFIG* config,
                                                  void* buffer, uint32_t* size) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.GetCaps(capsId, config, buffer, size); });
}

QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t action, QVSYSTEMCONFIG* config) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.Do(action, config); });
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionStatus(uint32_t handle, uint32_t* status) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.GetStatus(status); });
}

QV_EXPORT QV_STATUS QvDrvRegisterEventHandle(uint32_t handle, uint32_t type, HANDLE* event) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.RegisterEvent(type, event); });
}

QV_EXPORT QV_STATUS QvDrvTransferData(uint32_t handle, IN_PARAMS_TRANSFERDATA request,
                                      OUT_PARAMS_TRANSFERDATA* result) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.Transfer(request, result); });
}

QV_EXPORT QV_STATUS QvDrvGetAsyncTransferDataResult(uint32_t handle, uint8_t, QVDRV_ASYNC_TRANSFER_RESULT* result,
                                                    bool) {
  return WithSystem(handle, [&](VirtualSystem& system) { return system.GetAsyncResult(result); });
}

// Entry points a virtual system has nothing to do for.
QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate(void) { return Unused(); }
QV_EXPORT QV_STATUS QvDrvCloseSystemForRm(uint32_t) { return Unused(); }
QV_EXPORT QV_STATUS QvDrvOpenSystemForRm(uint32_t) { return Unused(); }
QV_EXPORT QV_STATUS QvDrvRegisterStreamingBuffers(uint32_t, uint8_t, QVSTREAM_BUFFER_LIST*, HANDLE*, void**) {
  return Unused();
}
QV_EXPORT QV_STATUS QvDrvReleaseStreamingBuffers(uint32_t, uint8_t) { return Unused(); }
