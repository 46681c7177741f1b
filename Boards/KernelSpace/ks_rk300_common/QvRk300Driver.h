// CRk300Driver: the driver object of an older-generation driver: its Parameters values, the unit
// numbers and the control link of its boards, the global list of boards in no system and the
// table of systems built from them (Rk300Driver.cpp, Rk300Systems.cpp).
#pragma once

#include <cstdint>

#include "QvDrvEventLog.h"
#include "QvKernel.h"
#include "QvRk300Family.h"
#include "QvRk300Systems.h"

namespace qv::kdrv::rk300 {

class CRk300Device;

class CRk300Driver : public qv::kernel::Driver {
 public:
  static constexpr uint32_t kMaxUnits = 64;

  explicit CRk300Driver(const RK300_FAMILY& family) : family_(family) {}
  ~CRk300Driver() override;

  // InitDriver: the Parameters values when the key exists; always succeeds.
  qv::kernel::NTSTATUS DriverEntry(const qv::kernel::CountedString& registryPath) override;
  // AddBoardDevice: the lowest free unit (STATUS_INSUFFICIENT_RESOURCES when all 64 are used).
  qv::kernel::NTSTATUS AddDevice(qv::kernel::Device& physicalDevice) override;
  void LoadRegistryParameters(const qv::kernel::RegistryKey& parameters);
  void ReleaseUnitNumber(uint32_t unit) { unitMask_ &= ~(uint64_t{1} << unit); }
  // A removed board's last step, under the table lock: it leaves the count and the list of every
  // board.
  void BoardRemoved(CRk300Device& board);

  const RK300_FAMILY& family() const { return family_; }
  uint32_t testTessel() const { return testTessel_; }
  uint32_t useInterrupt() const { return useInterrupt_; }
  uint64_t unitMask() const { return unitMask_; }
  uint16_t deviceCount() const { return deviceCount_; }

  // ---- the control link "\DosDevices\<token>Drv" ----
  void PublishControlLink();
  void HandOnControlLink(CRk300Device& leaving);
  bool controlLinkExists() const { return controlLinkFlag_; }

  // ---- systems (Rk300Systems.cpp) ----
  // Mode 0 joins master/slave chains, any other mode makes every board a system; the count.
  uint16_t BuildSystemTable(uint8_t mode);
  // Releases every system (polling threads ended, events and timers released), frees the table
  // and puts every board back on the global list.
  void DismantleSystems();
  void UnlinkBoard(CRk300Device& board);
  RK300_SYSTEM_RECORD* systemTable() const { return systems_; }
  uint16_t systemCount() const { return systemCount_; }
  CRk300Device* freeBoards() const { return listHead_; }

  uint8_t tableMode() const { return tableMode_; }
  // True when a live process other than caller owns a system.
  bool SystemOwnedByOther(const qv::kernel::KernelProcess* caller) const;

  // Whether a system count with this grouping byte builds or dissolves the table.
  bool CountChangesTable(uint8_t mode) const { return mode != tableMode_ || !systems_; }

  // The lock of the system table, the global list and the list of every board: a request holds
  // it shared for as long as it uses a system record, so requests of several systems run at once;
  // whatever builds or dissolves the table (a count that regroups, Plug and Play) holds it alone.
  // The requests of one system meet at its record's request lock.
  class TableGuard : public qv::kernel::ResourceGuard {
   public:
    explicit TableGuard(CRk300Driver& driver, Access access = kExclusive) : ResourceGuard(driver.tableLock_, access) {}
  };

  CEventLogWriter eventLog{0, false};

 private:
  qv::kernel::CountedString ControlLinkName() const;
  void PushBoard(CRk300Device& board);
  // The next chain of the global list: its count (0: none formed) and its master.
  uint16_t TakeMasterSlaveChain(CRk300Device** first);
  bool TakeSingleBoard(CRk300Device** board);
  void AddSystem(CRk300Device& head, uint16_t boards);
  void FreeSystemTable();

  const RK300_FAMILY& family_;
  uint32_t testTessel_ = 0, useInterrupt_ = 0;
  uint64_t unitMask_ = 0;
  uint16_t deviceCount_ = 0;
  bool controlLinkFlag_ = false;
  // Every board of the driver, newest first (CRk300Device::nextListed): a board joins it in
  // AddDevice and leaves it in its removal, both under the table lock. Walks under that lock use
  // it, not the I/O manager's device list, which loses a removed board only after the removal,
  // outside the lock.
  CRk300Device* listedHead_ = nullptr;
  CRk300Device* listHead_ = nullptr;
  CRk300Device* listTail_ = nullptr;
  RK300_SYSTEM_RECORD* systems_ = nullptr;
  uint32_t systemCapacity_ = 0;
  uint16_t systemCount_ = 0;
  uint8_t tableMode_ = 0;
  qv::kernel::ExecutiveResource tableLock_;
};

}  // namespace qv::kdrv::rk300
