// A new-generation hardware library as one process has it: the system table shared by every
// process and this process's driver proxy. The library makes it when it comes into the process
// (a static object, so that a program linking it and a process loading it by name alike attach)
// and ends it when it leaves.
//
// Attach: map the table region; then, under the table's lock word, open the driver's control
// device and count the process as attached. Without the driver the library still loads, and
// every entry point answers 0. Detach: close the proxy (its devices and requests), then, under
// the lock word, count the process out. The lock word records its holder, so a process that died
// holding it does not block the others.
#pragma once

#include <memory>

#include "QvDriverProxy.h"
#include "QvFamily.h"
#include "QvSharedMemory.h"
#include "QvSharedRegion.h"
#include "QvSystemTable.h"

namespace qv::hwlib {

class CHwLibrary {
 public:
  explicit CHwLibrary(const Family& family);
  ~CHwLibrary();
  CHwLibrary(const CHwLibrary&) = delete;
  CHwLibrary& operator=(const CHwLibrary&) = delete;

  const Family& family() const { return family_; }
  // 1 when the table is mapped; QV_E_CREATE_SHARED when the region could not be created,
  // QV_E_MAP_SHARED when it could not be mapped.
  QV_STATUS tableStatus() const;
  SystemTable* table() const { return region_.As<SystemTable>(); }
  // Nullptr without the table or without the driver.
  CDriverProxy* proxy() const { return proxy_.get(); }
  // What the entry points answer without a proxy: 0 without the driver; QV_E_NO_RESOURCES when
  // the system gave this user no more sessions of the driver, QV_E_LOCK_BUSY when another process
  // kept the table's lock.
  QV_STATUS withoutProxy() const { return withoutProxy_; }

 private:
  const Family& family_;
  disp::CSharedMemory<kTableRegionSize> region_;
  std::unique_ptr<CDriverProxy> proxy_;
  QV_STATUS withoutProxy_ = QV_STATUS_UNNECESSARY;
};

// An older-generation library as one process has it: the module's shared data section (the
// system table of every process that has the library loaded) and this process's driver proxy.
// It is made by the module's attach step and ended by its detach step. Without its driver the
// library does not load at all: Attach answers nullptr, leaving the attached count as it was,
// with the reason as the last error text. A user the system gives no more sessions of the driver
// gets the library without a proxy, whose entry points answer QV_E_NO_RESOURCES.
class COlderLibrary {
 public:
  static std::unique_ptr<COlderLibrary> Attach(const Family& family);
  ~COlderLibrary();
  COlderLibrary(const COlderLibrary&) = delete;
  COlderLibrary& operator=(const COlderLibrary&) = delete;

  const Family& family() const { return family_; }
  OlderSystemTable& table() const { return *static_cast<OlderSystemTable*>(section_.data()); }
  CDriverProxy* proxy() const { return proxy_.get(); }
  // What the entry points answer without a proxy.
  QV_STATUS withoutProxy() const { return withoutProxy_; }

 private:
  COlderLibrary(const Family& family, os::SharedRegion section) : family_(family), section_(std::move(section)) {}

  const Family& family_;
  os::SharedRegion section_;
  std::unique_ptr<CDriverProxy> proxy_;
  QV_STATUS withoutProxy_ = QV_STATUS_UNNECESSARY;
};

}  // namespace qv::hwlib
