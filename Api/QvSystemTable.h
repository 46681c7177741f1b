// The process's table of open systems, the process-wide API lock and the initialised flag.
//
// The table lives as long as the library: when the library unloads (process exit for a linked
// library, dlclose for a loaded one) every system the process still holds is freed, at the
// resource manager and in the driver, as QvFreeSystem does.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "QvSystemRecord.h"

namespace qv::api {

// Serialises QvDo, the state checks and driver call of QvTransfer, and each watcher's handling of
// one event. Taken before any lock of a record.
std::mutex& ApiLock();

// Set by a successful QvInitialize or QvReInitialize, never cleared.
bool IsInitialised();
void MarkInitialised();
// The library is leaving the process (exit or dlclose) and frees what is still open: the
// callers' result records and events may be gone already and are left alone.
bool IsUnloading();

class CSystemTable {
 public:
  SystemRecordPtr Find(QV_SYSTEM_HANDLE handle) const;
  // Nothing changes when the handle is in the table already.
  void Insert(const SystemRecordPtr& record);
  // The record taken out of the table; null when it was not there.
  SystemRecordPtr Remove(QV_SYSTEM_HANDLE handle);
  std::vector<QV_SYSTEM_HANDLE> Handles() const;
  // Around a fork: the child gets the table's lock free, never held by a thread it does not have
  // (its exit handlers look through the table).
  void LockForFork() const { lock_.lock(); }
  void UnlockAfterFork() const { lock_.unlock(); }

 private:
  mutable std::mutex lock_;
  std::map<QV_SYSTEM_HANDLE, SystemRecordPtr> records_;
};

CSystemTable& SystemTable();

// The record of an open system for an export: throws QV_E_NOT_INITIALIZED before QvInitialize and
// QV_E_INVALID_HANDLE for a handle with QV_SYSTEM_HANDLE_REFUSED_BIT or not in the table.
SystemRecordPtr OpenSystem(QV_SYSTEM_HANDLE handle);
// As OpenSystem, for the exports that need no initialisation.
SystemRecordPtr FindSystem(QV_SYSTEM_HANDLE handle);

// Creates the record of a system the driver has opened: state machine in Ready, driver events
// registered (or the system locked when they cannot be), threads started, configuration read from
// the driver. 1; 0 when the process has the record already; an error leaves no record behind.
QV_STATUS CreateSystemRecord(QV_SYSTEM_HANDLE handle);
// Opens a system the driver has let go of (a free the resource manager refused) in the driver
// again: its driver events registered anew, the state machine and the configuration copies as
// after a reset. The first failing step's status. Takes the API lock.
QV_STATUS ReopenSystem(QVSSM_SYSTEM_RECORD& record);
// Takes the record out of the table and ends its threads. QV_E_INVALID_HANDLE when it is not there.
QV_STATUS DeleteSystemRecord(QV_SYSTEM_HANDLE handle);
// Frees every system still in the table (QvFreeSystem); records whose freeing fails are removed
// all the same. Records a forked child inherited are its parent's and stay as they are.
void FreeAllSystems();

}  // namespace qv::api
