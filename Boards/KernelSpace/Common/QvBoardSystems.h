// The acquisition systems of a new-generation driver: each master/slave chain of cabled boards,
// and each board outside a chain, is one system with a record in the driver's system table. The
// system-count, system-list and system-information requests answer from the table; its handle is
// the handle value of its master board.
#pragma once

#include <cstdint>

#include <memory>

#include "QvKernel.h"
#include "QvRecords.h"
#include "QvSegmentRing.h"

namespace qv::kdrv {

class CBoardDevice;

enum KERNEL_SYSTEM_STATE : uint32_t { kSystemIdle = 0, kSystemArmed = 1, kSystemTriggered = 2, kSystemTransfer = 3 };

// A board's part in a master/slave chain (the mode word it sends follows it).
enum MasterSlaveRole : uint32_t { kRoleNone = 0, kRoleMaster = 1, kRoleMiddle = 2, kRoleEnd = 3 };

struct KERNEL_SYSTEM_RECORD {
  uint32_t handle = 0;       // the master's handle value
  char deviceName[52] = {};  // the master's kernel device name, at most 50 characters
  // The process that owns the system (referenced while it does) and the owned flag.
  qv::kernel::KernelProcess* owner = nullptr;
  bool owned = false;  // initialised by its owner since the last cleanup
  // The handle the owner initialised the system through: its close (or the owner's death) frees
  // the system.
  const qv::kernel::FileObject* ownerFile = nullptr;
  QVSYSTEMINFO info = {};
  CBoardDevice* master = nullptr;
  // The owner's events (referenced): trigger, end of acquisition, the three stream events and the
  // result-ring event; and two events of the system's own.
  qv::kernel::UserEvent* triggerEvent = nullptr;
  qv::kernel::UserEvent* endEvent = nullptr;
  qv::kernel::UserEvent* streamEvents[3] = {};
  qv::kernel::UserEvent* ringEvent = nullptr;
  // The MinMax stream's segment ring (none until a stream start).
  std::unique_ptr<CSegmentRing> segmentRing;
  qv::kernel::KernelEvent kernelEvents[2];
  // The lock every board's interrupt of the system is connected with, and the system's lock.
  qv::kernel::SpinLock interruptLock;
  qv::kernel::SpinLock systemLock;
  bool interruptsConnected = false;
  KERNEL_SYSTEM_STATE state = kSystemIdle;
  // What the events of this acquisition told the owner.
  bool endSignalled = false;
  uint32_t triggerSignalled = 0;
  uint32_t triggerInterrupts = 0;
  KERNEL_SYSTEM_RECORD* next = nullptr;
};

}  // namespace qv::kdrv
