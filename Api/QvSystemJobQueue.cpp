/*
 * Runs a system's jobs one after another on a single thread. Push appends under the lock and
 * signals the work event; Run wakes, drains the queue and marks a job as running while it
 * executes. Close and Stop both shut and empty the queue, but Close waits without limit for the
 * running job and Stop for a bounded time.
 */
#include "QvSystemJobQueue.h"

#include <stdexcept>
#include <utility>

#include "QvSync.h"

namespace qv::api {

CSystemJobQueue::Shared::Shared() : work(os::CreateEvent(false, false)) {
  if (!work) throw std::runtime_error("job queue: no work event");
}

CSystemJobQueue::Shared::~Shared() { os::CloseHandle(work); }

CSystemJobQueue::CSystemJobQueue()
    : shared_(std::make_shared<Shared>()),
      thread_([shared = shared_](HANDLE stop) { Run(shared, stop); }) {}

bool CSystemJobQueue::Push(Job job) {
  {
    std::lock_guard lock(shared_->lock);
    if (shared_->closed) return false;
    shared_->jobs.push_back(std::move(job));
  }
  os::SetEvent(shared_->work);
  return true;
}

void CSystemJobQueue::Close() {
  std::deque<Job> discarded;  // they hold the record: released outside the lock
  std::unique_lock lock(shared_->lock);
  shared_->closed = true;
  discarded.swap(shared_->jobs);
  // The running flag is cleared only after the job returns, so a job that waited here for itself
  // would never end.
  if (thread_.id() != os::GetCurrentThreadId()) {
    shared_->idle.wait(lock, [&] { return !shared_->running; });
  }
}

void CSystemJobQueue::Reopen() {
  std::lock_guard lock(shared_->lock);
  shared_->closed = false;
}

void CSystemJobQueue::Stop() {
  {
    std::deque<Job> discarded;
    std::lock_guard lock(shared_->lock);
    shared_->closed = true;
    discarded.swap(shared_->jobs);
  }
  EndThread(thread_, kStopTimeoutMs);
}

void CSystemJobQueue::Run(const std::shared_ptr<Shared>& shared, HANDLE stop) {
  const HANDLE waits[] = {stop, shared->work};
  for (;;) {
    const uint32_t woke = os::WaitForMultipleObjects(2, waits, false, os::INFINITE);
    if (woke == os::WAIT_OBJECT_0) return;
    if (woke != os::WAIT_OBJECT_0 + 1) {
      os::Sleep(1);  // a failed wait is retried
      continue;
    }
    // The auto-reset event may merge several pushes into one wake, so the queue is drained until
    // empty.
    for (;;) {
      Job job;
      {
        std::lock_guard lock(shared->lock);
        if (shared->jobs.empty()) break;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        // Set under the same lock that removes the job, so Close finds it either still queued or
        // running.
        shared->running = true;
      }
      try {
        job();
      } catch (...) {
        // A job's failure ends that job only.
      }
      // Destroys the job's captures before the running flag is cleared, so they are gone when a
      // waiting Close returns.
      job = nullptr;
      {
        std::lock_guard lock(shared->lock);
        shared->running = false;
      }
      shared->idle.notify_all();
      // Checked between jobs, so a requested stop does not wait for the rest of the queue.
      if (os::WaitForSingleObject(stop, 0) == os::WAIT_OBJECT_0) return;
    }
  }
}

void EndThread(os::Thread& thread, uint32_t timeoutMs) {
  if (!thread.joinable()) return;
  thread.RequestStop();
  if (thread.id() != os::GetCurrentThreadId()) thread.Join(timeoutMs);
  thread.Detach();
}

}  // namespace qv::api
