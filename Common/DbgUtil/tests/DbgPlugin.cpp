// A loadable module that carries its own copy of the diagnostics library (two source files with
// library objects), for the tests of several modules in one process.
#include <signal.h>

#include "DbgInternal.h"
#include "QvDbgUtil.h"

extern "C" {

__attribute__((visibility("default"))) uintptr_t DbgPluginCrashHandler() {
  return reinterpret_cast<uintptr_t>(&__dbg_util::CrashSignalHandler);
}

__attribute__((visibility("default"))) uintptr_t DbgPluginPreviousCrashHandler() {
  return reinterpret_cast<uintptr_t>(__dbg_util::Module().PreviousActions[0].sa_sigaction);
}

__attribute__((visibility("default"))) uintptr_t DbgPluginPreviousTerminate() {
  return reinterpret_cast<uintptr_t>(__dbg_util::Module().PreviousTerminate);
}

__attribute__((visibility("default"))) int DbgPluginObjectCount() { return __dbg_util::Module().ObjectCount; }

__attribute__((visibility("default"))) int DbgPluginReportSkipFrames() { return __dbg_util::Module().ReportSkipFrames; }

__attribute__((visibility("default"))) int DbgPluginCallerSkipFrames() { return __dbg_util::Module().CallerSkipFrames; }

__attribute__((visibility("default"))) bool DbgPluginHoldsSessionMarker() {
  return __dbg_util::Module().Reporter && __dbg_util::Module().Reporter->OwnsSymbolSession();
}

}  // extern "C"
