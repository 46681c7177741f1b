// The module QvImberWdm: the older core with the first older family's hardware class.
#include "QvDrvMessages.h"
#include "QvGuard.h"
#include "QvImberHw.h"
#include "QvRk300Driver.h"

namespace qv::kdrv {

QV_MESSAGE_TABLE(QVDRV_OLDER_MESSAGES);

}  // namespace qv::kdrv

QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {
  return qv::GuardOr<qv::kernel::Driver*>(nullptr, [] {
    return qv::kernel::PoolNew<qv::kdrv::rk300::CRk300Driver>(qv::kernel::NonPagedPool, qv::kdrv::kDriverPoolTag,
                                                               qv::kdrv::rk300::imber::kImberFamily);
  });
}
