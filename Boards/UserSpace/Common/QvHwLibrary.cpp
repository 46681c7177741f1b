#include "QvHwLibrary.h"

#include "QvLockWord.h"

namespace qv::hwlib {

CHwLibrary::CHwLibrary(const Family& family) : family_(family), region_(family.tableName) {
  SystemTable* shared = table();
  if (!shared) return;
  os::LockWordGuard guard(shared->lockWord);
  proxy_ = CDriverProxy::Create(family, *shared);
  if (proxy_) ++shared->attachedCount;
}

CHwLibrary::~CHwLibrary() {
  if (!proxy_) return;
  proxy_.reset();
  SystemTable& shared = *table();
  os::LockWordGuard guard(shared.lockWord);
  if (shared.attachedCount > 0) --shared.attachedCount;
}

QV_STATUS CHwLibrary::tableStatus() const {
  if (table()) return QV_STATUS_SUCCESS;
  return region_.exists() ? QV_E_MAP_SHARED : QV_E_CREATE_SHARED;
}

}  // namespace qv::hwlib
