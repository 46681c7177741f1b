// The driver object of a new-generation driver module: its service path and Parameters values,
// the unit numbers of its boards, the list of its boards and the driver's control link, which
// user mode opens to enumerate systems.
#pragma once

#include <cstdint>

#include "QvBoardFamily.h"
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
  // `TestTessel` and `SystemRoot` from the open Parameters key.
  virtual void LoadRegistryParameters(const qv::kernel::RegistryKey& parameters);
  virtual void ReleaseUnitNumber(uint32_t unit) { unitMask_ &= ~(uint64_t{1} << unit); }

  const BoardFamily& family() const { return family_; }
  const qv::kernel::WCHAR* serviceRegistryPath() const { return servicePath_; }
  uint32_t testTessel() const { return testTessel_; }
  uint32_t deviceCount() const { return deviceCount_; }
  uint64_t unitMask() const { return unitMask_; }

  // The boards of the driver, newest first (systems are built from it and reorder it).
  CBoardDevice* boardList() const { return boardHead_; }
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

  // Entries in the driver's own name (no device yet); written whatever the level.
  CEventLogWriter eventLog{0, false};

 protected:
  uint64_t unitMask_ = 0;

 private:
  CBoardDevice* EarliestStartedBoard(const CBoardDevice* except) const;

  const BoardFamily& family_;
  uint32_t deviceCount_ = 0;
  qv::kernel::WCHAR servicePath_[260] = {};
  uint32_t testTessel_ = 0;
  CBoardDevice* boardHead_ = nullptr;
  CBoardDevice* boardTail_ = nullptr;
  qv::kernel::CountedString controlLink_;
  CBoardDevice* controlLinkHolder_ = nullptr;
};

}  // namespace qv::kdrv
