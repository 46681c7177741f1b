/*
 * Loads the two libraries and fills a table of function pointers from their exports, starting from
 * unbound entries so that a missing library or export leaves its entry callable.
 */
#include "QvTestLinks.h"

namespace qv::qvtest {

namespace {

std::string ModulePath(const char* name) {
  const auto path = qv::os::ModuleFilePath(name);
  return path ? path->string() : std::string(name);
}

}  // namespace

// An export a library lacks keeps its unbound form (QV_E_INVALID_FUNCTION).
#define QVTEST_BIND(module, name)                                                          \
  if (void* symbol = module ? qv::os::GetModuleSymbol(module, #name) : nullptr) {          \
    hardware_.name = reinterpret_cast<decltype(&::name)>(symbol);                           \
  }
#define QVTEST_BIND_DISPATCHER(name) QVTEST_BIND(dispatcher_, name)
#define QVTEST_BIND_API(name) QVTEST_BIND(api_, name)

ProgramLinks::ProgramLinks() : hardware_(UnboundHardware()) {
  // The paths are recorded before loading, so they are available even when a load fails.
  hardware_.dispatcherPath = ModulePath("QvDisp.dll");
  hardware_.apiPath = ModulePath("QvSsm.dll");
  dispatcher_ = qv::os::LoadModule("QvDisp.dll");
  api_ = qv::os::LoadModule("QvSsm.dll");
  QVTEST_DISP_CALLS(QVTEST_BIND_DISPATCHER)
  QVTEST_API_CALLS(QVTEST_BIND_API)
}

ProgramLinks::~ProgramLinks() {
  // The table is cleared first so that it keeps no pointers into unloaded libraries.
  hardware_ = Hardware{};
  if (api_) qv::os::FreeModule(api_);
  if (dispatcher_) qv::os::FreeModule(dispatcher_);
}

}  // namespace qv::qvtest
