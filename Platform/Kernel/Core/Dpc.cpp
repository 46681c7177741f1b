/*
 * One thread runs the queued DPCs in order, and lock_ guards the queue, the arguments and
 * running_. work_ counts a DPC from Queue until it is removed or its routine has returned, so zero
 * means idle. Run drops the lock around each routine and signals done_ afterwards, which wakes
 * Flush, WaitNotRunning and WaitIdleUntil.
 */
#include <cstdio>

#include "RuntimeServices.h"

namespace qv::kernel {

// ---- the DPC thread ----

DpcQueue::DpcQueue() { thread_ = std::thread([this] { Run(); }); }

DpcQueue::~DpcQueue() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool DpcQueue::Queue(Dpc& dpc, void* argument1, void* argument2) {
  {
    std::lock_guard guard(lock_);
    if (dpc.queued_.exchange(true)) return false;
    dpc.argument1_ = argument1;
    dpc.argument2_ = argument2;
    queue_.push_back(&dpc);
    ++work_;
  }
  wake_.notify_one();
  return true;
}

bool DpcQueue::Remove(Dpc& dpc) {
  std::lock_guard guard(lock_);
  if (!dpc.queued_.exchange(false)) return false;
  std::erase(queue_, &dpc);
  --work_;
  done_.notify_all();
  return true;
}

void DpcQueue::WaitNotRunning(const Dpc& dpc) {
  // On the DPC thread only the caller's own DPC can be running, and waiting for that would never
  // end.
  if (OnDpcThread()) return;
  std::unique_lock guard(lock_);
  done_.wait(guard, [&] { return running_ != &dpc; });
}

bool DpcQueue::Idle() {
  if (OnDpcThread()) return true;  // nothing the DPC thread could wait for
  return work_.load(std::memory_order_acquire) == 0;
}

bool DpcQueue::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  if (OnDpcThread()) return true;
  std::unique_lock guard(lock_);
  return done_.wait_until(guard, deadline, [&] { return work_.load(std::memory_order_acquire) == 0; });
}

void DpcQueue::Flush() {
  RequireIrqlAtMost(PASSIVE_LEVEL, "flushing queued DPCs");
  std::atomic<bool> reached{false};
  Dpc marker([](Dpc&, void* context, void*, void*) { static_cast<std::atomic<bool>*>(context)->store(true); }, &reached);
  Queue(marker, nullptr, nullptr);
  std::unique_lock guard(lock_);
  // The marker lives on this stack, so the stored flag is not enough: Run must also have let go of
  // it.
  done_.wait(guard, [&] { return reached.load() && running_ != &marker; });
}

void DpcQueue::Run() {
  RaiseIrql(DISPATCH_LEVEL);
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stop_ || !queue_.empty(); });
    // Empty here means stop_ is set; DPCs still queued at shutdown run first.
    if (queue_.empty()) break;
    Dpc* dpc = queue_.front();
    queue_.pop_front();
    // Cleared before the routine runs so that the DPC can be queued again meanwhile; the copies
    // below keep this run's arguments from being overwritten.
    dpc->queued_ = false;
    running_ = dpc;
    const auto routine = dpc->routine_;
    void* context = dpc->context_;
    void* a1 = dpc->argument1_;
    void* a2 = dpc->argument2_;
    guard.unlock();
    try {
      if (routine) routine(*dpc, context, a1, a2);
      if (CurrentIrql() != DISPATCH_LEVEL) BreakRule("a DPC returned at another IRQL than DISPATCH_LEVEL");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "DPC: %s\n", e.what());
    }
    if (CurrentIrql() != DISPATCH_LEVEL) {
      // Going through PASSIVE_LEVEL works from either side: raising straight from 5 to 2 would
      // break a rule.
      LowerIrql(PASSIVE_LEVEL);
      RaiseIrql(DISPATCH_LEVEL);
    }
    guard.lock();
    running_ = nullptr;
    --work_;
    done_.notify_all();
  }
}

// ---- Dpc ----

Dpc::~Dpc() {
  if (!routine_) return;
  DpcQueue& queue = Runtime::Get().dpcs();
  // Removal comes first, so the wait only has to cover a run that has already begun.
  queue.Remove(*this);
  queue.WaitNotRunning(*this);
}

void Dpc::Initialize(Routine routine, void* context) {
  routine_ = routine;
  context_ = context;
}

bool Dpc::Queue(void* argument1, void* argument2) { return Runtime::Get().dpcs().Queue(*this, argument1, argument2); }

bool Dpc::Remove() { return Runtime::Get().dpcs().Remove(*this); }

void FlushQueuedDpcs() { Runtime::Get().dpcs().Flush(); }

}  // namespace qv::kernel
