// A driver library for the dispatcher's tests, built twice: "full" exports all 25 entry points,
// "partial" only those of an older-generation library plus the firmware update, the board-type
// range and the hardware option text. Its behaviour is set through the environment, so that every process of a test
// sees the same library:
//   QVDISPTEST_<NAME>_SYSTEMS       systems it counts in mode 0 (default 2; one more in mode 1)
//   QVDISPTEST_<NAME>_COUNT_STATUS  result of the count call (default 1)
//   QVDISPTEST_<NAME>_HANDLES       number its handles call returns (default: what it copied)
//   QVDISPTEST_<NAME>_UPDATE_STATUS result of the firmware update (default 1)
//   QVDISPTEST_<NAME>_BLOCK_COUNT   when set, the count call logs "blocked" and never returns
//   QVDISPTEST_<NAME>_HANDLE_BASE   its first system's driver handle less one (default: the build's)
// Every attach, detach and firmware update is logged, with the process id, to
// $QV_ROOT/disptest.log: "<pid> <name> attach".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "QvDriverInterface.h"
#include "QvGuard.h"

namespace {

uint16_t lastMode = 0;

const char* Setting(const char* what) {
  const std::string name = std::string("QVDISPTEST_") + QVDISPTEST_NAME + "_" + what;
  return std::getenv(name.c_str());
}

long SettingOr(const char* what, long fallback) {
  const char* value = Setting(what);
  return value ? std::strtol(value, nullptr, 0) : fallback;
}

void Log(const char* what) {
  const char* root = std::getenv("QV_ROOT");
  if (!root) return;
  std::ofstream(std::string(root) + "/disptest.log", std::ios::app)
      << ::getpid() << ' ' << QVDISPTEST_LIBRARY << ' ' << what << std::endl;
}

uint32_t Systems() { return static_cast<uint32_t>(SettingOr("SYSTEMS", 2)) + (lastMode == 1 ? 1 : 0); }

uint32_t HandleBase() { return static_cast<uint32_t>(SettingOr("HANDLE_BASE", QVDISPTEST_HANDLE_BASE)); }

// The library's own handles: base + 1 .. base + Systems().
QV_STATUS Check(uint32_t handle) {
  return handle > HandleBase() && handle <= HandleBase() + Systems() ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE;
}

}  // namespace

QV_EXPORT int QvModuleAttach(void) {
  Log("attach");
  return 1;
}

QV_EXPORT void QvModuleDetach(void) { Log("detach"); }

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t mode, uint16_t* count) {
  if (Setting("BLOCK_COUNT")) {
    Log("blocked");
    for (;;) ::pause();
  }
  lastMode = mode;
  *count = static_cast<uint16_t>(Systems());
  return static_cast<QV_STATUS>(SettingOr("COUNT_STATUS", QV_STATUS_SUCCESS));
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemHandles(uint32_t* handles, uint32_t size) {
  uint32_t copied = 0;
  for (; copied < size / 4 && copied < Systems(); ++copied) handles[copied] = HandleBase() + copied + 1;
  return static_cast<QV_STATUS>(SettingOr("HANDLES", copied));
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemInfo(uint32_t handle, QVSYSTEMINFO*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCaps(uint32_t handle, uint32_t, QVSYSTEMCONFIG*, void*, uint32_t*) {
  return Check(handle);
}
QV_EXPORT QV_STATUS QvDrvAcquisitionSystemCleanup(uint32_t handle) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvGetAcquisitionStatus(uint32_t handle, uint32_t*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvGetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY*) { return Check(handle); }

// Tells the caller which driver handle arrived: it is written into the record; parameter
// QVDISPTEST_PARAM_LIBRARY writes the library's file name instead (a record of 64 bytes).
QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t handle, uint32_t id, void* record) {
  if (id == QVDISPTEST_PARAM_LIBRARY) {
    std::snprintf(static_cast<char*>(record), 64, "%s", QVDISPTEST_LIBRARY);
  } else {
    std::memcpy(record, &handle, sizeof handle);
  }
  return Check(handle);
}

QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t handle, uint32_t, void*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t handle, uint32_t, uint32_t, QVSYSTEMCONFIG*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t, QVSYSTEMCONFIG*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvTransferData(uint32_t handle, IN_PARAMS_TRANSFERDATA, OUT_PARAMS_TRANSFERDATA*) {
  return Check(handle);
}
QV_EXPORT QV_STATUS QvDrvGetAsyncTransferDataResult(uint32_t handle, uint8_t, QVDRV_ASYNC_TRANSFER_RESULT*, bool) {
  return Check(handle);
}
QV_EXPORT QV_STATUS QvDrvRegisterEventHandle(uint32_t handle, uint32_t, HANDLE*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvAcquisitionSystemInit(uint32_t handle, uint32_t) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvOpenSystemForRm(uint32_t handle) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvCloseSystemForRm(uint32_t handle) { return Check(handle); }

QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate(void) {
  Log("update");
  return static_cast<QV_STATUS>(SettingOr("UPDATE_STATUS", QV_STATUS_SUCCESS));
}

QV_EXPORT QV_STATUS _QvDrvGetBoardType(uint32_t* lowest, uint32_t* highest) {
  *lowest = QVDISPTEST_LOWEST_BOARD_TYPE;
  *highest = QVDISPTEST_HIGHEST_BOARD_TYPE;
  return QV_STATUS_SUCCESS;
}

// The option texts name the library that answered.
QV_EXPORT QV_STATUS _QvDrvGetHwOptionText(QVOPTION_TEXT_REQUEST* request) {
  std::snprintf(request->Text, sizeof request->Text, "%s hw", QVDISPTEST_LIBRARY);
  return QV_STATUS_SUCCESS;
}

#ifdef QVDISPTEST_FULL
QV_EXPORT QV_STATUS QvDrvRegisterStreamingBuffers(uint32_t handle, uint8_t, QVSTREAM_BUFFER_LIST*, HANDLE*, void**) {
  return Check(handle);
}
QV_EXPORT QV_STATUS QvDrvReleaseStreamingBuffers(uint32_t handle, uint8_t) { return Check(handle); }

QV_EXPORT QV_STATUS QvDrvArborCall(uint32_t handle, QVDRV_ARBOR_REQUEST*) { return Check(handle); }

QV_EXPORT QV_STATUS _QvDrvGetFwOptionText(QVOPTION_TEXT_REQUEST* request) {
  std::snprintf(request->Text, sizeof request->Text, "%s fw", QVDISPTEST_LIBRARY);
  return QV_STATUS_SUCCESS;
}

// Tells the caller which code arrived: it comes back in *size.
QV_EXPORT QV_STATUS _QvDrvGetBoardCaps(uint32_t code, uint32_t, QVBOARD_CAPS*, uint32_t* size) {
  *size = code;
  return QV_STATUS_SUCCESS;
}
#endif
