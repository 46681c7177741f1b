// The resource manager's hold on the dispatcher: loading it, the entry points through which the
// systems are counted, opened, described and registered, and the automatic firmware update. The
// service binds the dispatcher library; tests bind a fake.
#pragma once

#include <cstdint>

#include "QvRecords.h"
#include "QvRmPeer.h"

namespace qv::rm {

class DispatcherLink {
 public:
  virtual ~DispatcherLink() = default;

  // Loads the dispatcher and binds every entry point below; false, with nothing left loaded,
  // when the library or one of them is missing.
  virtual bool Bind() = 0;
  // Frees the dispatcher; nothing below is called again before the next Bind.
  virtual void Unbind() = 0;

  // The number of systems of all hardware libraries; QV_E_FIRMWARE_VERSION when a board's
  // firmware is invalid. A mode other than the dispatcher's current one reloads its libraries.
  virtual QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count) = 0;
  // Copies up to bytes / 4 driver handles; the number copied.
  virtual QV_STATUS GetSystemHandles(uint32_t* handles, uint32_t bytes) = 0;
  // Makes the dispatcher route systemHandle to the system of driverHandle.
  virtual QV_STATUS UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) = 0;
  virtual QV_STATUS OpenSystem(uint32_t systemHandle) = 0;
  // info->Size is 88.
  virtual QV_STATUS GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) = 0;
  // Every row's Size and BoardIndex are set.
  virtual QV_STATUS GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) = 0;
  // record begins with its size word (set by the caller).
  virtual QV_STATUS GetParams(uint32_t systemHandle, uint32_t paramId, void* record) = 0;
  virtual QV_STATUS CloseSystem(uint32_t systemHandle) = 0;

  // Runs the automatic firmware update after the count reported QV_E_FIRMWARE_VERSION and
  // returns the system count the dispatcher reports afterwards (0 when none did).
  // tableInitialised: the table holds an earlier successful enumeration.
  virtual int32_t RunFirmwareUpdate(uint16_t mode, bool tableInitialised) = 0;

  // The sender's process id when the dispatcher's cross-process table is held by this process and
  // the sender's alone (no other process has systems that a reload of every process's libraries
  // would take away); 0 otherwise.
  virtual uint32_t SoleHolderBeside(const Requester& sender) = 0;
};

}  // namespace qv::rm
