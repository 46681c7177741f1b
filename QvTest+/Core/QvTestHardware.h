// The program's seam to the hardware: the API library's calls (API mode) and the dispatcher's
// driver-interface entry points (bypass mode), one callable per function with the very signature
// of its export. The program links hold the real libraries' functions; tests put a scriptable fake
// in their place.
#pragma once

#include <functional>
#include <string>

#include "QvApi.h"
#include "QvDriverInterface.h"

namespace qv::qvtest {

// X(name) for each API call the program makes.
#define QVTEST_API_CALLS(X)                                                                      \
  X(QvInitialize) X(QvReInitialize) X(QvGetSystem) X(QvFreeSystem) X(QvGetSystemInfo)            \
  X(QvGetSystemCaps) X(QvGet) X(QvSet) X(QvDo) X(QvGetStatus) X(QvGetEventHandle) X(QvTransfer) \
  X(QvTransferAS) X(QvGetErrorStringA)

// X(name) for each dispatcher entry point the program calls in bypass mode.
#define QVTEST_DISP_CALLS(X)                                                                  \
  X(QvDrvGetAcquisitionSystemCount) X(QvDrvGetAcquisitionSystemHandles)                        \
  X(QvDrvUpdateLookupTable) X(QvDrvAcquisitionSystemInit) X(QvDrvAcquisitionSystemCleanup)    \
  X(QvDrvGetAcquisitionSystemInfo) X(QvDrvGetBoardsInfo) X(QvDrvGetAcquisitionSystemCaps)     \
  X(QvDrvGetParams) X(QvDrvSetParams) X(QvDrvValidateParams) X(QvDrvDo)                       \
  X(QvDrvGetAcquisitionStatus) X(QvDrvRegisterEventHandle) X(QvDrvTransferData)

struct Hardware {
#define QVTEST_HARDWARE_MEMBER(name) std::function<decltype(::name)> name;
  QVTEST_API_CALLS(QVTEST_HARDWARE_MEMBER)
  QVTEST_DISP_CALLS(QVTEST_HARDWARE_MEMBER)
#undef QVTEST_HARDWARE_MEMBER
  // Where the two libraries were looked for (shown when no system can be opened).
  std::string dispatcherPath;
  std::string apiPath;
};

// Every call answers QV_E_INVALID_FUNCTION (and QvGetErrorStringA writes an empty text): the
// state of a link whose library is missing, and the base a fake fills in.
Hardware UnboundHardware();

}  // namespace qv::qvtest
