// The driver object of a new-generation driver module: its service path and Parameters values,
// the unit numbers of its boards, the list of its boards, the driver's control link, which user
// mode opens to enumerate systems, and the table of systems built from the boards
// (BoardSystems.cpp).
#pragma once

#include <cstdint>

#include "QvBoardFamily.h"
#include "QvBoardSystems.h"
#include "QvDriverIoctl.h"
#include "QvDrvEventLog.h"
#include "QvKernel.h"

namespace qv::kdrv {

class CBoardDevice;

// The service key's subkey of the driver's settings.
inline constexpr std::u16string_view QVDRV_PARAMETERS_KEY = u"Parameters";

class CBoardDriver : public qv::kernel::Driver {
 public:
  static constexpr uint32_t kMaxUnits = 64;

  explicit CBoardDriver(const BoardFamily& family) : family_(family) {}

  // InitDriver: reads the Parameters values and keeps the service path; always succeeds.
  qv::kernel::NTSTATUS DriverEntry(const qv::kernel::CountedString& registryPath) override;
  // AddBoardDevice: names the board by the lowest free unit number and its PCI device id and makes
  // its device object; STATUS_INSUFFICIENT_RESOURCES (logged) when all 64 units are in use.
  qv::kernel::NTSTATUS AddDevice(qv::kernel::Device& physicalDevice) override;
  // `TestTessel`, `SystemRoot` and `SkipMasterSlaveDetection` from the open Parameters key.
  virtual void LoadRegistryParameters(const qv::kernel::RegistryKey& parameters);
  virtual void ReleaseUnitNumber(uint32_t unit) { unitMask_ &= ~(uint64_t{1} << unit); }

  const BoardFamily& family() const { return family_; }
  const qv::kernel::WCHAR* serviceRegistryPath() const { return servicePath_; }
  uint32_t testTessel() const { return testTessel_; }
  uint32_t deviceCount() const { return deviceCount_; }
  uint64_t unitMask() const { return unitMask_; }

  // The boards of the driver, newest first (systems are built from it and reorder it).
  CBoardDevice* boardList() const { return boardHead_; }
  // Every board of the driver, newest first: a board joins it in AddDevice and leaves it in its
  // removal, both under the table lock. Walks under that lock use it, not the I/O manager's device
  // list, which loses a removed board only after the removal, outside the lock.
  CBoardDevice* listedBoards() const { return listedHead_; }
  void InsertBoard(CBoardDevice& board);
  void UnlinkBoard(CBoardDevice& board);
  void BoardRemoved(CBoardDevice& board);

  // The control link "\DosDevices\<name>": created when a board starts and no link exists, to the
  // earliest-created started board, its name chosen by the starting board's PCI device id; when
  // the board holding it goes, the same name moves to the earliest-created started board left.
  void PublishControlLink(CBoardDevice& starting);
  void HandOnControlLink(CBoardDevice& leaving);
  const qv::kernel::CountedString& controlLink() const { return controlLink_; }
  CBoardDevice* controlLinkHolder() const { return controlLinkHolder_; }

  // ---- systems (BoardSystems.cpp) ----
  // The system count of a request with a grouping byte (0 joins cabled boards into one system,
  // any other value makes every board a system of its own): a table kept from an earlier count
  // with the same grouping is answered as it is; otherwise every started board re-reads its
  // Parameters values, a joined count re-checks the firmware of every running board and answers
  // -63 with no systems while a board is marked for update, and the table is built.
  QVDRV_SYSTEM_COUNT_OUT CountSystems(uint8_t mode);
  // Builds the table from the board list when there is none: chains first (mode 0, unless
  // `SkipMasterSlaveDetection`), then every board left; the number of systems.
  uint16_t BuildSystemTable(uint8_t mode);
  // Dissolves every system: captures stopped, interrupts disconnected, DPCs flushed, the owners'
  // events and references released, the records freed; the board list is rebuilt from every
  // device of the driver.
  void DismantleSystems();
  KERNEL_SYSTEM_RECORD* systemTable() const { return systems_; }
  uint16_t systemCount() const { return systemCount_; }
  uint8_t groupingMode() const { return groupingMode_; }
  // Boards left out of every system (failed chains, boards to update, add-ons unusable).
  CBoardDevice* unusableBoards() const { return unusableHead_; }
  // A system owned by a live process other than caller (null when none).
  const KERNEL_SYSTEM_RECORD* SystemOwnedByOther(const qv::kernel::KernelProcess* caller) const;

  // Whether a system count with this grouping byte builds or dissolves the table (else it answers
  // from the table kept).
  bool CountChangesTable(uint8_t mode) const { return groupingMode_ != 0 || mode != 0 || !systems_; }

  // The lock of the system table and the board list: a request holds it shared for as long as it
  // uses a system record, so requests of several systems run at once; whatever builds or dissolves
  // the table (a count that regroups, the update, Plug and Play) holds it alone. The requests of
  // one system meet at its record's request lock.
  class TableGuard : public qv::kernel::ResourceGuard {
   public:
    explicit TableGuard(CBoardDriver& driver, Access access = kExclusive) : ResourceGuard(driver.tableLock_, access) {}
  };

  // Entries in the driver's own name (no device yet); written whatever the level.
  CEventLogWriter eventLog{0, false};

 protected:
  uint64_t unitMask_ = 0;

 private:
  CBoardDevice* EarliestStartedBoard(const CBoardDevice* except) const;
  void AppendBoard(CBoardDevice& board);
  void AppendUnusableBoard(CBoardDevice& board);
  // Probes the cable between the running boards; the number of chains found.
  uint32_t DetectMasterSlaveChains();
  // The next chain of the board list as a system: its head, null when no chain is left. A chain
  // that fails goes to the unusable list and the next one is taken.
  CBoardDevice* TakeNextMasterSlaveSystem();
  // The next board of the board list as a system of its own, null when no board is left. A board
  // that cannot be a system goes to the unusable list and the next one is taken.
  CBoardDevice* TakeNextSingleBoardSystem(uint8_t mode);
  void AddSystemRecord(CBoardDevice& head);
  void FreeSystemTable();
  // Stops what a system does and lets go of its interrupts, DPCs, events and owner.
  void ReleaseSystem(KERNEL_SYSTEM_RECORD& record);

  const BoardFamily& family_;
  uint32_t deviceCount_ = 0;
  qv::kernel::WCHAR servicePath_[260] = {};
  uint32_t testTessel_ = 0;
  bool skipMasterSlaveDetection_ = false;
  CBoardDevice* listedHead_ = nullptr;
  CBoardDevice* boardHead_ = nullptr;
  CBoardDevice* boardTail_ = nullptr;
  qv::kernel::CountedString controlLink_;
  CBoardDevice* controlLinkHolder_ = nullptr;
  CBoardDevice* unusableHead_ = nullptr;
  CBoardDevice* unusableTail_ = nullptr;
  KERNEL_SYSTEM_RECORD* systems_ = nullptr;
  uint32_t systemCapacity_ = 0;
  uint16_t systemCount_ = 0;
  uint8_t groupingMode_ = 0;
  qv::kernel::ExecutiveResource tableLock_;
};

}  // namespace qv::kdrv
