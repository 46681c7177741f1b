// The driver module QvQuendaWdm: its entry and its event-log messages.
#include "QvBoardDriver.h"
#include "QvDrvMessages.h"
#include "QvGuard.h"
#include "QvQuendaFamily.h"

namespace qv::kdrv {

QV_MESSAGE_TABLE(QVDRV_MESSAGES);

}  // namespace qv::kdrv

// CreateDriverObject: the driver object, from nonpaged pool.
QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {
  return qv::GuardOr<qv::kernel::Driver*>(nullptr, [] {
    return qv::kernel::PoolNew<qv::kdrv::CBoardDriver>(qv::kernel::NonPagedPool, qv::kdrv::kDriverPoolTag,
                                                       qv::kdrv::quenda::kQuendaFamily);
  });
}
