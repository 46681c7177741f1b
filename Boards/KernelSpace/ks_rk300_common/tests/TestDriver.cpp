// The test driver module QvRk300TestWdm: the core with the test family, for the kernel host's
// tests; not packaged.
#include "QvDrvMessages.h"
#include "QvGuard.h"
#include "QvRk300Driver.h"
#include "Rk300TestFamily.h"

namespace qv::kdrv {

QV_MESSAGE_TABLE(QVDRV_OLDER_MESSAGES);

}  // namespace qv::kdrv

QV_EXPORT qv::kernel::Driver* QvCreateDriverObject() {
  return qv::GuardOr<qv::kernel::Driver*>(nullptr, [] {
    return qv::kernel::PoolNew<qv::kdrv::rk300::CRk300Driver>(qv::kernel::NonPagedPool, qv::kdrv::kDriverPoolTag,
                                                               qv::kdrv::rk300::test::kTestFamily);
  });
}
