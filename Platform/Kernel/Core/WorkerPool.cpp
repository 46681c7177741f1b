/*
 * Runs posted closures on detached threads that are started on demand, up to a limit, and that end
 * after ten idle seconds. One mutex guards the queue and the counters; Post wakes or starts a
 * thread, Run takes items off the queue and releases the lock around each one, and WaitIdle and
 * the destructor sleep on idle_.
 */
#include "QvWorkerPool.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "QvKernelBase.h"

namespace qv::kernel {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() {
  std::unique_lock guard(lock_);
  stop_ = true;
  wake_.notify_all();
  // Detached threads cannot be joined, so the count tells when none uses this object any more; Run
  // looks at stop_ only on an empty queue.
  idle_.wait(guard, [&] { return threads_ == 0; });
}

void WorkerPool::Post(std::function<void()> work) {
  std::lock_guard guard(lock_);
  work_.push_back(std::move(work));
  if (waiting_ > 0) {
    wake_.notify_one();
  } else if (threads_ < maxThreads_) {
    ++threads_;
    std::thread([this] { Run(); }).detach();
  }
}

void WorkerPool::WaitIdle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return work_.empty() && running_ == 0; });
}

void WorkerPool::Run() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (work_.empty()) {
      if (stop_) break;
      ++waiting_;
      const bool woken = wake_.wait_for(guard, std::chrono::seconds(10), [&] { return !work_.empty() || stop_; });
      --waiting_;
      if (!woken) break;  // idle for long: the thread goes
      continue;
    }
    auto work = std::move(work_.front());
    work_.pop_front();
    ++running_;
    guard.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kernel worker: %s\n", e.what());
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
      LowerIrql(PASSIVE_LEVEL);
      BreakRule("work returned at a raised IRQL");
    }
    guard.lock();
    --running_;
    if (work_.empty() && running_ == 0) idle_.notify_all();
  }
  --threads_;
  idle_.notify_all();
}

}  // namespace qv::kernel
