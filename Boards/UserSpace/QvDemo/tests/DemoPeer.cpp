// A second process of the emulation's tests: loads the library, runs one count query and exits
// with the count it found (255 when the library did not load).
#include "QvDriverInterface.h"
#include "QvModule.h"

int main() {
  qv::os::HMODULE module = qv::os::LoadModule("QvDemo.dll");
  if (!module) return 255;
  auto count = reinterpret_cast<QvDrvGetAcquisitionSystemCountFn*>(
      qv::os::GetModuleSymbol(module, "QvDrvGetAcquisitionSystemCount"));
  uint16_t systems = 0;
  count(0, &systems);
  qv::os::FreeModule(module);
  return systems;
}
