// The older generation's acquisition systems: one record per system (a board alone, or a master
// with the slaves chained to it), the polling thread of an acquired system, and the lookups by
// channel, trigger engine, trigger source and board number (Rk300Systems.cpp, Rk300Interrupts.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "QvKernel.h"
#include "QvRecords.h"

namespace qv::kdrv::rk300 {

class CRk300Device;
class CRk300Base;

// The system handle of a master: unique among the driver's systems, fits 32 bits.
inline constexpr uint32_t kSystemHandleBase = 0x1000;

enum RK300_SYSTEM_STATE : uint16_t { kSystemIdle = 0, kSystemArmed = 1, kSystemTriggered = 2, kSystemTransfer = 3 };

struct RK300_SYSTEM_RECORD {
  RK300_SYSTEM_RECORD();

  CRk300Device* master = nullptr;
  uint32_t handle = 0;  // kSystemHandleBase + the master's unit number
  char name[50] = {};   // the master's symbolic link name in ANSI
  // Changed under the request lock; the abort, beside it, reads it.
  std::atomic<qv::kernel::KernelProcess*> owner{nullptr};
  // The handle whose init took the ownership: its close frees the system, not the close of
  // another handle the owner had on the device (the control link names a board device too).
  std::atomic<const qv::kernel::FileObject*> ownerFile{nullptr};
  QVSYSTEMINFO info = {};
  CRk300Device* head = nullptr;
  CRk300Base* masterHardware = nullptr;
  bool initialized = false;
  std::atomic<bool> stopRequest{false};
  qv::kernel::UserEvent* triggerEvent = nullptr;
  qv::kernel::UserEvent* endEvent = nullptr;
  qv::kernel::KernelEvent wake, exit;
  // Ends the polling thread's sleep between two looks at once (a start, a stop, the trigger
  // watchdog's expiry through watchdogDpc).
  qv::kernel::KernelEvent nudge{qv::kernel::EventType::Synchronization, false};
  qv::kernel::SystemThread* pollingThread = nullptr;
  bool watchdogArmed = false;
  // The polling thread looks at the board only between BeginAcquisition and the next start, so a
  // previous acquisition's latches never signal the next one's events.
  bool watched = false;
  // The DPC lives longer than the timer that queues it.
  qv::kernel::Dpc watchdogDpc;
  qv::kernel::KernelTimer watchdog;
  // PitDelay units; a commit sets it beside the ISR and the DPC that read it.
  std::atomic<uint16_t> triggerToEndDelay{0};
  qv::kernel::SpinLock lock;
  // One request of the system at a time (a synchronization event held as a lock): those that
  // program or read its boards. The status request and the abort run beside them.
  qv::kernel::KernelEvent requestLock{qv::kernel::EventType::Synchronization, true};
  // Read by the DPC outside the lock, set by the start and the DPC.
  std::atomic<bool> eventsSignalled{false};
  std::atomic<uint16_t> state{kSystemIdle};
  RK300_SYSTEM_RECORD* next = nullptr;
  // The end of an acquisition whose trigger the DPC saw: the trigger-to-end delay after the
  // trigger, then as soon as every board of the system has ended its capture (polled every
  // kEndPoll), the capture-running flags cleared and the end-of-acquisition event signalled.
  // Once the master has ended, the slaves are awaited for at most the capture's own length and
  // kSlaveEndMargin more (slaveDeadline, an interrupt time; 0 until then): a slave that never
  // ends (off its cable) does not hold the end back for good. Pending from that DPC until then;
  // a start, an abort or a release drops it.
  bool endPending = false;
  uint64_t slaveDeadline = 0;
  // The acquisition's end was signalled (by the end DPC or an abort); cleared by a start.
  bool endSignalled = false;
  qv::kernel::KernelTimer endTimer;
  qv::kernel::Dpc endDpc;
  static constexpr int64_t kEndPoll = 5000;             // 100 ns units: half a millisecond
  static constexpr int64_t kSlaveEndMargin = 1'000'000;  // 100 ms
};

// ---- the acquisition side of a system (Rk300Interrupts.cpp) ----

// System init's part: the polling thread (priority 1); false when it cannot be made.
bool StartPollingThread(RK300_SYSTEM_RECORD& system);
// Stops the polling thread and waits for its exit, cancels the timers and releases the user
// events: nothing of the acquisition outlives this call.
void ReleaseAcquisition(RK300_SYSTEM_RECORD& system);
// Under the system's lock: the master's done latch set once per acquisition, with the trigger
// event. Whoever sees the end first (DPC, polling thread, status request) latches it, so an event
// registered after the end was reported never fires for that acquisition.
void LatchAcquisitionDone(RK300_SYSTEM_RECORD& system);
// The start request's first part, before the boards are armed: the polling thread stops looking.
void QuiesceAcquisition(RK300_SYSTEM_RECORD& system);
// The start request's part: the latches cleared, the trigger watchdog armed for a timeout of 0 or
// more (in 100 ns units), the polling thread woken while the master's done latch is clear.
void BeginAcquisition(RK300_SYSTEM_RECORD& system, int64_t triggerTimeout);
// The end DPC's routine: the end of an acquisition signalled once its boards have ended.
void PollAcquisitionEnd(RK300_SYSTEM_RECORD& system);
// An abort's part, after the running acquisition (running: the state word said armed or
// triggered) was stopped: an acquisition that was running or whose end was pending ends at once,
// its trigger event signalled when it was not yet, then its end event; an end already signalled
// is not signalled again.
void EndAbortedAcquisition(RK300_SYSTEM_RECORD& system, bool running);
// Replaces the system's user event of a type (0 trigger, 1 end of acquisition), releasing the one
// it held; null clears it.
void SetUserEvent(RK300_SYSTEM_RECORD& system, unsigned type, qv::kernel::UserEvent* event);

}  // namespace qv::kdrv::rk300
