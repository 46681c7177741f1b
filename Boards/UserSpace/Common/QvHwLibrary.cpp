/*
 * Attaches a process to its hardware driver and detaches it again, for both library generations.
 * Attaching takes the lock of a system table shared between processes, builds the driver proxy
 * over that table's rows, and raises the attached count only when a proxy was made. The
 * destructors undo this in reverse and lower the count only for a library that holds a proxy, so
 * the two stay balanced.
 */
#include "QvHwLibrary.h"

#include "QvDevice.h"
#include "QvError.h"
#include "QvModule.h"

namespace qv::hwlib {

CHwLibrary::CHwLibrary(const Family& family) : family_(family), region_(family.tableName) {
  SystemTable* shared = table();
  if (!shared) return;
  // Without the table's lock within its limit the library stays without its driver.
  const os::RegionLock lock(region_.region());
  if (!lock.held()) {
    withoutProxy_ = QV_E_LOCK_BUSY;
    return;
  }
  proxy_ = CDriverProxy::Create(family, {shared->systemCount, shared->rows});
  if (proxy_) {
    ++shared->attachedCount;
  } else if (os::GetLastError() == os::ERROR_NO_SYSTEM_RESOURCES) {
    // Other failures leave the default status, so the error must be read before another call can
    // replace it.
    withoutProxy_ = QV_E_NO_RESOURCES;
  }
}

CHwLibrary::~CHwLibrary() {
  if (!proxy_) return;
  proxy_.reset();
  SystemTable& shared = *table();
  const os::RegionLock lock(region_.region());
  if (lock.held() && shared.attachedCount > 0) --shared.attachedCount;
}

QV_STATUS CHwLibrary::tableStatus() const {
  if (table()) return QV_STATUS_SUCCESS;
  return region_.exists() ? QV_E_MAP_SHARED : QV_E_CREATE_SHARED;
}

std::unique_ptr<COlderLibrary> COlderLibrary::Attach(const Family& family) {
  os::SharedRegion section = os::OpenModuleSection(family.sectionName, sizeof(OlderSystemTable));
  if (!section) {
    os::detail::SetError(os::ERROR_NOT_ENOUGH_MEMORY, std::string("the shared section ") + family.sectionName +
                                                          " cannot be mapped");
    return nullptr;
  }
  // The object exists before the lock is taken, so an early return frees the section through the
  // destructor, which leaves the count alone without a proxy. The lock, declared later, is
  // released first, while the section is still mapped.
  std::unique_ptr<COlderLibrary> library(new COlderLibrary(family, std::move(section)));
  OlderSystemTable& shared = library->table();
  const os::RegionLock lock(library->section_);
  if (!lock.held()) return nullptr;
  library->proxy_ = CDriverProxy::Create(family, {shared.systemCount, shared.rows});
  if (!library->proxy_ && os::GetLastError() == os::ERROR_NO_SYSTEM_RESOURCES) {
    library->withoutProxy_ = QV_E_NO_RESOURCES;
    return library;
  }
  if (!library->proxy_) {
    os::detail::SetError(os::ERROR_FILE_NOT_FOUND, std::string("the control device \\\\.\\") + family.controlDevice +
                                                       " of its driver cannot be opened");
    return nullptr;
  }
  ++shared.attachedCount;
  return library;
}

COlderLibrary::~COlderLibrary() {
  if (!proxy_) return;
  proxy_.reset();
  OlderSystemTable& shared = table();
  const os::RegionLock lock(section_);
  // The test for zero keeps the count from wrapping.
  if (lock.held() && shared.attachedCount > 0) --shared.attachedCount;
}

}  // namespace qv::hwlib
