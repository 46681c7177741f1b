#include "QvTestLinks.h"

namespace qv::qvtest {

namespace {

std::string ModulePath(const char* name) {
  const auto path = qv::os::ModuleFilePath(name);
  return path ? path->string() : std::string(name);
}

}  // namespace

ProgramLinks::ProgramLinks() : hardware_(UnboundHardware()) {
#define QVTEST_LINK_DISP(name) hardware_.name = &::name;
  QVTEST_DISP_CALLS(QVTEST_LINK_DISP)
#undef QVTEST_LINK_DISP
  hardware_.dispatcherPath = ModulePath("QvDisp.dll");
  hardware_.apiPath = ModulePath("QvSsm.dll");
  api_ = qv::os::LoadModule("QvSsm.dll");
  if (!api_) return;
  // An export the library lacks keeps its unbound form.
#define QVTEST_LINK_API(name)                                                           \
  if (void* symbol = qv::os::GetModuleSymbol(api_, #name)) {                            \
    hardware_.name = reinterpret_cast<decltype(&::name)>(symbol);                        \
  }
  QVTEST_API_CALLS(QVTEST_LINK_API)
#undef QVTEST_LINK_API
}

ProgramLinks::~ProgramLinks() {
  hardware_ = Hardware{};
  if (api_) qv::os::FreeModule(api_);
}

}  // namespace qv::qvtest
