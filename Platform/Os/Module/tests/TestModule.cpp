// A module for the loader's tests: accepts its load, keeps a shared data section while loaded,
// and tells the test when its detach step ran.
#include "QvGuard.h"
#include "QvModule.h"

namespace {

int attachCount = 0;
void (*detachHook)() = nullptr;
qv::os::SharedRegion* section = nullptr;

}  // namespace

QV_EXPORT int QvModuleAttach(void) {
  ++attachCount;
  section = new qv::os::SharedRegion(qv::os::OpenModuleSection("QvOsTestModule", 64));
  static_cast<char*>(section->data())[0] = 'M';
  return 1;
}

QV_EXPORT void QvModuleDetach(void) {
  delete section;
  if (detachHook) detachHook();
}

QV_EXPORT int QvOsTestAttachCount(void) { return attachCount; }

QV_EXPORT void QvOsTestSetDetachHook(void (*hook)()) { detachHook = hook; }
