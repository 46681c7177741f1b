// CQvDispLink: the service's hold on the dispatcher library QvDisp, loaded by name at run time,
// and the automatic firmware update it starts when a board's firmware is invalid.
#pragma once

#include <cstdint>
#include <functional>

#include "QvDriverInterface.h"
#include "QvModule.h"
#include "QvRmDispatcherLink.h"
#include "QvRmEvents.h"

namespace qv::rm {

inline constexpr const char* kDispatcherModule = "QvDisp.dll";

// The firmware update and its retries, apart from the library that runs them: `update` runs the
// dispatcher's update, `count` asks its system count. tries: how many updates at most; each is
// followed by a count, and the first count that answers ends the tries. The count it delivered;
// when every try still finds boards waiting, the count the last one delivered with that answer
// (the systems of the other boards and libraries), 0 when none did. While it runs the user is
// told: the notice is reported, and the program of "FirmwareUpdateNotifier" (when one is set)
// runs until the update is over.
int32_t RunFirmwareUpdateTries(CRmEventReporter& events, uint32_t tries, const std::function<void()>& update,
                               const std::function<QV_STATUS(uint16_t*)>& count);

class CQvDispLink final : public DispatcherLink {
 public:
  explicit CQvDispLink(CRmEventReporter& events) : events_(events) {}
  CQvDispLink(const CQvDispLink&) = delete;
  CQvDispLink& operator=(const CQvDispLink&) = delete;
  // Lets the dispatcher go.
  ~CQvDispLink() override { Unbind(); }

  bool Bind() override;
  void Unbind() override;
  QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count) override;
  QV_STATUS GetSystemHandles(uint32_t* handles, uint32_t bytes) override;
  QV_STATUS UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) override;
  QV_STATUS OpenSystem(uint32_t systemHandle) override;
  QV_STATUS GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) override;
  QV_STATUS GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) override;
  QV_STATUS GetParams(uint32_t systemHandle, uint32_t paramId, void* record) override;
  QV_STATUS CloseSystem(uint32_t systemHandle) override;
  int32_t RunFirmwareUpdate(uint16_t mode, bool tableInitialised) override;
  uint32_t SoleHolderBeside(const Requester& sender) override;

 private:
  // The nine entry points, in binding order.
  struct Entries {
    QvDrvOpenSystemForRmFn* openSystem = nullptr;
    QvDrvCloseSystemForRmFn* closeSystem = nullptr;
    QvDrvGetAcquisitionSystemCountFn* systemCount = nullptr;
    QvDrvGetAcquisitionSystemHandlesFn* systemHandles = nullptr;
    QvDrvGetAcquisitionSystemInfoFn* systemInfo = nullptr;
    QvDrvUpdateLookupTableFn* updateLookupTable = nullptr;
    QvDrvGetBoardsInfoFn* boardsInfo = nullptr;
    QvDrvGetParamsFn* getParams = nullptr;
    QvDrvAutoFirmwareUpdateFn* autoFirmwareUpdate = nullptr;
  };

  CRmEventReporter& events_;
  os::HMODULE module_ = nullptr;
  Entries entries_;
};

}  // namespace qv::rm
