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

void CSystemJobQueue::Push(Job job) {
  {
    std::lock_guard lock(shared_->lock);
    shared_->jobs.push_back(std::move(job));
  }
  os::SetEvent(shared_->work);
}

std::deque<CSystemJobQueue::Job> CSystemJobQueue::Stop() {
  EndThread(thread_, kStopTimeoutMs);
  std::lock_guard lock(shared_->lock);
  return std::exchange(shared_->jobs, {});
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
    for (;;) {
      Job job;
      {
        std::lock_guard lock(shared->lock);
        if (shared->jobs.empty()) break;
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A job's failure ends that job only.
      }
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
