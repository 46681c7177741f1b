/*
 * Blocking primitives for drivers, built on a mutex and a condition variable: an event, a shared
 * or exclusive lock and a thread whose end can be waited for. Each waiter sleeps on the condition
 * and tests the state again under the lock whenever it wakes. The thread wrapper ends by setting
 * its own event, which waiting for exit and releasing both consult before they join.
 */
#include <chrono>
#include <cstdio>

#include "QvKernelRuntime.h"
#include "QvKernelSync.h"
#include "QvUserMemory.h"

namespace qv::kernel {

bool KernelEvent::Set() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "setting an event");
  std::lock_guard guard(lock_);
  const bool previous = signalled_;
  signalled_ = true;
  changed_.notify_all();
  return previous;
}

bool KernelEvent::Clear() {
  std::lock_guard guard(lock_);
  const bool previous = signalled_;
  signalled_ = false;
  return previous;
}

bool KernelEvent::ReadState() {
  std::lock_guard guard(lock_);
  return signalled_;
}

NTSTATUS KernelEvent::Wait(const int64_t* timeout) {
  const bool poll = timeout && *timeout == 0;
  RequireIrqlAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, "waiting for an event");
  sim::Clock& clock = Runtime::Get().clock();
  // Negative is relative: -10000 at clock time 50000 gives 60000. Zero or positive is absolute.
  // Without a timeout the deadline is not used.
  const sim::Time deadline = !timeout ? 0 : *timeout < 0 ? clock.Now() - *timeout : *timeout;
  std::unique_lock guard(lock_);
  for (;;) {
    if (signalled_) {
      // Every waiter is woken, but the first to get the lock takes the signal here; the others
      // find it cleared and wait on.
      if (type_ == EventType::Synchronization) signalled_ = false;
      return STATUS_SUCCESS;
    }
    if (timeout) {
      const sim::Time left = deadline - clock.Now();
      if (left <= 0) return STATUS_TIMEOUT;
      // Virtual time may jump: look at the clock at least every millisecond.
      changed_.wait_for(guard, std::min(std::chrono::nanoseconds(left * 100), std::chrono::nanoseconds(1'000'000)));
    } else {
      changed_.wait(guard);
    }
  }
}

void ExecutiveResource::AcquireShared() {
  RequireIrqlAtMost(APC_LEVEL, "acquiring a resource");
  std::unique_lock guard(lock_);
  // New sharers also hold back for a waiting exclusive acquirer, or a steady stream of them could
  // keep it out forever.
  changed_.wait(guard, [this] { return !exclusive_ && exclusiveWaiters_ == 0; });
  ++sharers_;
}

void ExecutiveResource::AcquireExclusive() {
  RequireIrqlAtMost(APC_LEVEL, "acquiring a resource");
  std::unique_lock guard(lock_);
  ++exclusiveWaiters_;
  changed_.wait(guard, [this] { return !exclusive_ && sharers_ == 0; });
  --exclusiveWaiters_;
  exclusive_ = true;
}

void ExecutiveResource::Release() {
  std::lock_guard guard(lock_);
  // Exclusive and shared holds never coexist, so the state alone tells which kind is being
  // released.
  if (exclusive_) {
    exclusive_ = false;
  } else if (sharers_ > 0) {
    --sharers_;
  } else {
    BreakRule("releasing a resource nobody holds");
    return;
  }
  changed_.notify_all();
}

SystemThread* SystemThread::Create(Routine routine, void* context) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "creating a system thread");
  auto* thread = new (std::nothrow) SystemThread;
  if (!thread) return nullptr;
  try {
    thread->thread_ = std::thread([thread, routine, context] {
      try {
        routine(context);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "system thread: %s\n", e.what());
      }
      // Outside the inner try, so a routine that ends in a std::exception still counts as exited.
      thread->exited_.Set();
    });
  } catch (const std::system_error&) {
    delete thread;
    return nullptr;
  }
  return thread;
}

NTSTATUS SystemThread::WaitForExit(const int64_t* timeout) {
  const NTSTATUS status = exited_.Wait(timeout);
  if (status == STATUS_SUCCESS && thread_.joinable()) thread_.join();
  return status;
}

void SystemThread::Release(SystemThread* thread) {
  if (!thread) return;
  if (thread->thread_.joinable()) {
    if (!thread->exited_.ReadState()) {
      BreakRule("releasing a system thread that still runs");
      thread->thread_.detach();
      return;  // the object stays: the thread still uses it
    }
    // The event may be set while its thread is still returning from Set; joining first keeps the
    // object alive until then.
    thread->thread_.join();
  }
  delete thread;
}

int SystemThread::SetPriority(int priority) {
  const int previous = priority_;
  priority_ = priority;
  return previous;
}

}  // namespace qv::kernel
