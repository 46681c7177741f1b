// A hardware library for the road's tests of what a board's library may answer. Its boards carry
// invalid firmware until its update has run a number of times; set through the environment of
// the service:
//   QVROADTEST_UPDATES_NEEDED  updates after which the count succeeds (default 1)
//   QVROADTEST_WAIT_FOR        a file each update waits for (a minute at most) before it returns
// Every count and update is logged to $QV_ROOT/firmware.log: "count <mode> <status>", "update".
// It has one 12-bit system, driver handle 0x70001, which an application can open, configure and
// abort, but whose board refuses every start (QV_E_INVALID_REQUEST).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "QvDriverInterface.h"
#include "QvGuard.h"

namespace {

constexpr uint32_t kSystem = 0x70001;
int updates = 0;

void Log(const std::string& line) {
  if (const char* root = std::getenv("QV_ROOT")) std::ofstream(std::string(root) + "/firmware.log", std::ios::app) << line << std::endl;
}

QV_STATUS Check(uint32_t handle) { return handle == kSystem ? QV_STATUS_SUCCESS : QV_E_INVALID_HANDLE; }

}  // namespace

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemCount(uint16_t mode, uint16_t* count) {
  const char* needed = std::getenv("QVROADTEST_UPDATES_NEEDED");
  const QV_STATUS status = updates >= (needed ? std::atoi(needed) : 1) ? QV_STATUS_SUCCESS : QV_E_FIRMWARE_VERSION;
  Log("count " + std::to_string(mode) + " " + std::to_string(status));
  *count = 1;
  return status;
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemHandles(uint32_t* handles, uint32_t size) {
  if (size < sizeof(uint32_t)) return 0;
  handles[0] = kSystem;
  return 1;
}

QV_EXPORT QV_STATUS QvDrvAutoFirmwareUpdate(void) {
  ++updates;
  Log("update");
  if (const char* file = std::getenv("QVROADTEST_WAIT_FOR")) {
    // The notifier the service starts writes it; a loaded machine may start it late.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::access(file, F_OK) != 0 && std::chrono::steady_clock::now() < giveUp) ::usleep(10000);
  }
  return QV_STATUS_SUCCESS;
}

QV_EXPORT QV_STATUS QvDrvGetAcquisitionSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  if (Check(handle) < 0) return QV_E_INVALID_HANDLE;
  *info = QVSYSTEMINFO{};
  info->Size = sizeof *info;
  info->SampleBits = 12;
  info->BoardType = 0x8002;
  std::strcpy(info->BoardName, "Firmware test");
  info->ChannelCount = 2;
  info->BoardCount = 1;
  info->TriggerEngineCount = 1;
  return QV_STATUS_SUCCESS;
}

QV_EXPORT QV_STATUS QvDrvGetBoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* boards) {
  if (Check(handle) < 0) return QV_E_INVALID_HANDLE;
  std::strcpy(boards->Boards[0].SerialNumber, "FW0001");
  return QV_STATUS_SUCCESS;
}

QV_EXPORT QV_STATUS QvDrvGetParams(uint32_t handle, uint32_t, void*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvOpenSystemForRm(uint32_t handle) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvCloseSystemForRm(uint32_t handle) { return Check(handle); }

// What an application's process needs of the system: opening, events, parameters, actions.
QV_EXPORT QV_STATUS QvDrvAcquisitionSystemInit(uint32_t handle, uint32_t) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvAcquisitionSystemCleanup(uint32_t handle) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvRegisterEventHandle(uint32_t handle, uint32_t, HANDLE*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvSetParams(uint32_t handle, uint32_t, void*) { return Check(handle); }
QV_EXPORT QV_STATUS QvDrvValidateParams(uint32_t handle, uint32_t, uint32_t, QVSYSTEMCONFIG*) { return Check(handle); }

QV_EXPORT QV_STATUS QvDrvGetAcquisitionStatus(uint32_t handle, uint32_t* status) {
  *status = QV_ACQUISITION_READY;
  return Check(handle);
}

QV_EXPORT QV_STATUS QvDrvDo(uint32_t handle, uint16_t action, QVSYSTEMCONFIG*) {
  if (Check(handle) < 0) return QV_E_INVALID_HANDLE;
  return action == QV_ACTION_START ? QV_E_INVALID_REQUEST : QV_STATUS_SUCCESS;
}
