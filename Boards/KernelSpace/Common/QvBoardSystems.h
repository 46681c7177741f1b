// The acquisition systems of a new-generation driver: each master/slave chain of cabled boards,
// and each board outside a chain, is one system with a record in the driver's system table. The
// system-count, system-list and system-information requests answer from the table; its handle is
// the handle value of its master board.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QvKernel.h"
#include "QvRecords.h"
#include "QvSegmentRing.h"

namespace qv::kdrv {

class CBoardDevice;

enum KERNEL_SYSTEM_STATE : uint32_t { kSystemIdle = 0, kSystemArmed = 1, kSystemTriggered = 2, kSystemTransfer = 3 };

// Bit 28 of a system's first option word (QVSYSTEMINFO.AddonOptions): the table holding it was
// built; the add-on image's option bits share the word.
inline constexpr uint32_t kSystemTableBuilt = 1u << 28;

// A board's part in a master/slave chain (the mode word it sends follows it).
enum MasterSlaveRole : uint32_t { kRoleNone = 0, kRoleMaster = 1, kRoleMiddle = 2, kRoleEnd = 3 };

// The result ring of cascade streaming: which slot the boards' segments go to. The service routine
// only counts what the boards reported (segments captured, a DMA done, an overflow); the DPC takes
// that under the interrupt's lock and moves the ring on under the system lock, as the requests do.
struct RESULT_RING_STATE {
  uint32_t capturedSeen = 0;
  bool dmaDoneSeen = false;
  // The end cause came: every segment of the acquisition is captured (segment causes that came
  // too close together latched as one).
  bool endSeen = false;
  bool registered = false;  // the boards' blocks are locked and the DMA may run
  uint16_t channel = 0;     // the system channel whose DMA runs
  bool dmaBusy = false;
  uint32_t readIndex = 0, writeIndex = 0, slots = 0;
  bool full = false;
  uint32_t segmentIndex = 0, segmentModulus = 1;  // the board memory's segment being read
  uint32_t segmentNumber = 1;                     // counted from the acquisition's start
  uint32_t counted = 0, pending = 0;
  bool ringEventFlag = false, skipFlag = false, overflowFlag = false, allDone = false;
  int32_t lastStatus = 0;
  // The sequence check (DebugTrickle): trigger-address words count the segments.
  uint32_t sequence = 0;
  bool sequenceError = false;
};

struct KERNEL_SYSTEM_RECORD {
  uint32_t handle = 0;       // the master's handle value
  char deviceName[52] = {};  // the master's kernel device name, at most 50 characters
  // The process that owns the system (referenced while it does) and the owned flag. The owner
  // changes under the request lock; the abort, beside it, reads it.
  std::atomic<qv::kernel::KernelProcess*> owner{nullptr};
  bool owned = false;  // initialised by its owner since the last cleanup
  // The handle the owner initialised the system through: its close (or the owner's death) frees
  // the system. A close of another handle leaves the system's requests alone.
  std::atomic<const qv::kernel::FileObject*> ownerFile{nullptr};
  QVSYSTEMINFO info = {};
  CBoardDevice* master = nullptr;
  // The owner's events (referenced): trigger, end of acquisition, the three stream events and the
  // result-ring event; and two events of the system's own.
  qv::kernel::UserEvent* triggerEvent = nullptr;
  qv::kernel::UserEvent* endEvent = nullptr;
  qv::kernel::UserEvent* streamEvents[3] = {};
  qv::kernel::UserEvent* ringEvent = nullptr;
  // The result ring's bookkeeping, its skip and overflow events.
  RESULT_RING_STATE resultRing;
  qv::kernel::UserEvent* ringSkipEvent = nullptr;
  qv::kernel::UserEvent* ringOverflowEvent = nullptr;
  // The MinMax stream's segment ring (none until a stream start).
  std::unique_ptr<CSegmentRing> segmentRing;
  qv::kernel::KernelEvent kernelEvents[2];
  // The lock every board's interrupt of the system is connected with, and the system's lock.
  qv::kernel::SpinLock interruptLock;
  qv::kernel::SpinLock systemLock;
  // One request of the system at a time (a synchronization event held as a lock): those that
  // program or read its boards. The status request and the abort run beside them.
  qv::kernel::KernelEvent requestLock{qv::kernel::EventType::Synchronization, true};
  bool interruptsConnected = false;
  // Changed under the system lock; read without it where a stale value only delays a decision.
  std::atomic<KERNEL_SYSTEM_STATE> state = kSystemIdle;
  // What the events of this acquisition told the owner.
  bool endSignalled = false;
  uint32_t triggerSignalled = 0;
  uint32_t triggerInterrupts = 0;
  KERNEL_SYSTEM_RECORD* next = nullptr;
};

}  // namespace qv::kdrv
