// How the driver learns that an armed acquisition triggered and ended: the board's ISR and DPC,
// the polling thread of an acquired system with its trigger watchdog, and the user events.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "QvDrvMessages.h"
#include "QvKernelHelpers.h"
#include "QvRk300Device.h"

namespace qv::kdrv::rk300 {

using namespace qv::kernel;

namespace {

constexpr int kPollingPriority = 1;
// Between two looks at an armed board the polling thread sleeps this long of the board's time
// (100 ns units), or until a start, a stop or the trigger watchdog's expiry wakes it: a thread
// that only yielded would spin a processor for as long as the trigger keeps it waiting.
constexpr int64_t kPollInterval = 10'000;  // 1 ms

// A relative due time of at least one unit: a timer of 0 expires at once.
int64_t RelativeDueTime(int64_t units) { return -std::max<int64_t>(units, 1); }

void PollingThread(void* context) {
  auto& system = *static_cast<RK300_SYSTEM_RECORD*>(context);
  CRk300Base& hw = *system.masterHardware;
  while (!system.stopRequest) {
    system.wake.Wait();
    if (system.stopRequest) break;
    {
      SpinLockGuard guard(system.lock);
      if (!system.watched) {
        system.wake.Clear();
        continue;
      }
      // The boards are the system's request in turn's: the thread looks at them only when no
      // request runs (taking the turn without waiting), else at its next round.
      CEventTryLockGuard inTurn(system.requestLock);
      if (inTurn.owns()) {
        if (system.watchdogArmed && system.watchdog.ReadState() && !hw.IsAcquisitionDone()) {
          hw.ForceTrigger();
          system.watchdogArmed = false;
        }
        if (!hw.doneLatch && hw.IsAcquisitionDone()) LatchAcquisitionDone(system);
      }
    }
    const int64_t interval = -kPollInterval;
    system.nudge.Wait(&interval);
  }
  system.exit.Set();
}

}  // namespace

bool CRk300Device::InterruptService() {
  const uint16_t delay = system ? system->triggerToEndDelay.load() : uint16_t{0};
  if (!hardware_->ServiceInterrupt(delay)) return false;
  dpc_.Queue();
  return true;
}

void CRk300Device::InterruptDpc() {
  if (hardware_->transfer.writeCompleted.exchange(false)) ContinueTransferFromDpc();
  RK300_SYSTEM_RECORD* sys = std::atomic_ref(system).load(std::memory_order_acquire);
  if (!sys || sys->head != this || sys->eventsSignalled || !hardware_->InterruptSawEnd()) return;
  sys->lock.AcquireAtDpcLevel();
  // An abort may have ended the acquisition since the look above.
  if (!sys->eventsSignalled) {
    LatchAcquisitionDone(*sys);
    // The trigger is not the end: the end waits for the trigger-to-end delay on a timer (not as
    // a wait on the DPC thread) and then for the boards' own end.
    sys->endPending = true;
    sys->slaveDeadline = 0;
    sys->endTimer.Set(RelativeDueTime(int64_t{sys->triggerToEndDelay} * 1000), &sys->endDpc);
    sys->eventsSignalled = true;
  }
  sys->lock.ReleaseFromDpcLevel();
}

void CRk300Device::JoinSystem(RK300_SYSTEM_RECORD& record) {
  struct Joining {
    CRk300Device* device;
    RK300_SYSTEM_RECORD* record;
  } joining{this, &record};
  interrupt_.Synchronize(
      [](void* context) {
        auto* j = static_cast<Joining*>(context);
        std::atomic_ref(j->device->system).store(j->record, std::memory_order_release);
        return true;
      },
      &joining);
}

void CRk300Device::LeaveSystem() {
  interrupt_.Synchronize(
      [](void* device) {
        std::atomic_ref(static_cast<CRk300Device*>(device)->system).store(nullptr, std::memory_order_release);
        return true;
      },
      this);
  dpc_.Remove();
}

bool StartPollingThread(RK300_SYSTEM_RECORD& system) {
  if (system.pollingThread) return true;
  system.stopRequest = false;
  system.wake.Clear();
  system.nudge.Clear();
  system.exit.Clear();
  system.pollingThread = SystemThread::Create(&PollingThread, &system);
  if (!system.pollingThread) return false;
  system.pollingThread->SetPriority(kPollingPriority);
  return true;
}

void ReleaseAcquisition(RK300_SYSTEM_RECORD& system) {
  if (system.pollingThread) {
    system.stopRequest = true;
    system.wake.Set();
    system.nudge.Set();
    system.pollingThread->WaitForExit();
    SystemThread::Release(system.pollingThread);
    system.pollingThread = nullptr;
  }
  system.watchdog.Cancel();
  system.watchdogDpc.Remove();
  system.watchdogArmed = false;
  {
    SpinLockGuard guard(system.lock);
    system.endPending = false;
  }
  system.endTimer.Cancel();
  system.endDpc.Remove();
  FlushQueuedDpcs();
  SetUserEvent(system, 0, nullptr);
  SetUserEvent(system, 1, nullptr);
  system.initialized = false;
  if (KernelProcess* owner = system.owner.exchange(nullptr)) owner->Dereference();
  system.ownerFile = nullptr;
  system.stopRequest = false;
}

namespace {

// Under the system's lock: the acquisition's end signalled.
void SignalAcquisitionEnd(RK300_SYSTEM_RECORD& system) {
  system.endPending = false;
  system.endSignalled = true;
  system.head->ForEachSystemBoard([](CRk300Device& b) { b.hardware().captureRunning = false; });
  if (system.endEvent) system.endEvent->Set();
}

// How long the slaves are awaited after the master ended (100 ns units): the capture's own length
// (every segment at the sample rate) and the margin.
uint64_t SlaveEndBound(const RK300_ACQUISITION& acquisition) {
  double capture = 0;
  if (acquisition.sampleRate > 0) {
    capture = static_cast<double>(std::max<int64_t>(acquisition.segmentSize, 0)) * std::max<uint32_t>(acquisition.segmentCount, 1) * 1e7 /
              static_cast<double>(acquisition.sampleRate);
  }
  return static_cast<uint64_t>(std::min(capture, 1e15)) + RK300_SYSTEM_RECORD::kSlaveEndMargin;
}

}  // namespace

void PollAcquisitionEnd(RK300_SYSTEM_RECORD& system) {
  CRk300Device* neverEnded = nullptr;
  system.lock.AcquireAtDpcLevel();
  if (system.endPending && system.head) {
    CRk300Base& master = system.head->hardware();
    const bool masterEnded = master.CaptureEnded();
    CRk300Device* running = nullptr;
    system.head->ForEachSystemBoard([&running](CRk300Device& b) {
      if (!running && !b.hardware().CaptureEnded()) running = &b;
    });
    bool ended = !running;
    if (running && masterEnded) {
      const uint64_t now = QueryInterruptTime();
      if (!system.slaveDeadline) system.slaveDeadline = now + SlaveEndBound(master.acquisition);
      ended = now >= system.slaveDeadline;
      if (ended) neverEnded = running;
    }
    if (ended) {
      SignalAcquisitionEnd(system);
    } else {
      system.endTimer.Set(-RK300_SYSTEM_RECORD::kEndPoll, &system.endDpc);
    }
  }
  system.lock.ReleaseFromDpcLevel();
  // The end came without that board's: its samples are not of this acquisition (a board off its
  // cable never starts).
  if (neverEnded) {
    char text[96];
    std::snprintf(text, sizeof text, "%sDevice%u never ended its capture", neverEnded->driverObject().family().token,
                  neverEnded->unit());
    LogEvent(neverEnded->eventLog, QVDRV_MSG_ERROR_TEXT, text, 0);
  }
}

void EndAbortedAcquisition(RK300_SYSTEM_RECORD& system, bool running) {
  SpinLockGuard guard(system.lock);
  if (!system.watched || system.endSignalled || !(running || system.endPending)) return;
  LatchAcquisitionDone(system);
  system.watchdogArmed = false;
  // A trigger interrupt the stop brings later signals nothing more.
  system.eventsSignalled = true;
  SignalAcquisitionEnd(system);
}

void LatchAcquisitionDone(RK300_SYSTEM_RECORD& system) {
  CRk300Base& hw = *system.masterHardware;
  if (hw.doneLatch) return;
  hw.doneLatch = 1;
  system.wake.Clear();
  if (system.triggerEvent) system.triggerEvent->Set();
}

void QuiesceAcquisition(RK300_SYSTEM_RECORD& system) {
  SpinLockGuard guard(system.lock);
  system.watched = false;
  system.watchdogArmed = false;
  system.endPending = false;  // the previous acquisition's end never ends this one
  system.endSignalled = false;
}

void BeginAcquisition(RK300_SYSTEM_RECORD& system, int64_t triggerTimeout) {
  CRk300Base& hw = *system.masterHardware;
  {
    SpinLockGuard guard(system.lock);
    system.watched = true;
    hw.doneLatch = 0;
    system.eventsSignalled = false;
    system.watchdogArmed = triggerTimeout >= 0;
  }
  if (triggerTimeout >= 0) system.watchdog.Set(RelativeDueTime(triggerTimeout), &system.watchdogDpc);
  if (!hw.doneLatch) {
    system.wake.Set();
    system.nudge.Set();  // a look at the new acquisition at once
  }
}

void SetUserEvent(RK300_SYSTEM_RECORD& system, unsigned type, UserEvent* event) {
  UserEvent* previous;
  {
    SpinLockGuard guard(system.lock);
    UserEvent*& slot = type == 0 ? system.triggerEvent : system.endEvent;
    previous = slot;
    slot = event;
  }
  if (previous) previous->Dereference();
}

}  // namespace qv::kdrv::rk300
