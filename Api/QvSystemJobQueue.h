// A system's job thread: runs queued jobs (the asynchronous transfers) one at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "QvHandle.h"
#include "QvThread.h"

namespace qv::api {

class CSystemJobQueue {
 public:
  using Job = std::function<void()>;

  // Starts the job thread; throws when it cannot be started.
  CSystemJobQueue();
  ~CSystemJobQueue() { Stop(); }
  CSystemJobQueue(const CSystemJobQueue&) = delete;
  CSystemJobQueue& operator=(const CSystemJobQueue&) = delete;

  // Queues a job; false, and the job dropped, while the queue is closed.
  bool Push(Job job);

  // Refuses further jobs, discards the queued ones and waits until the running one has returned
  // (not when called on the job thread itself), so that no job reaches the driver afterwards.
  void Close();
  // Takes jobs again after Close.
  void Reopen();

  // Closes the queue and ends the job thread. Waits up to kStopTimeoutMs for a running job, not
  // at all when called on the job thread itself (the thread then ends once that job returns).
  void Stop();

  static constexpr uint32_t kStopTimeoutMs = 10000;

 private:
  // Shared with the thread, which may outlive the queue when it is left running.
  struct Shared {
    Shared();
    ~Shared();
    std::mutex lock;
    std::deque<Job> jobs;
    bool closed = false;
    bool running = false;  // a job is running
    std::condition_variable idle;
    HANDLE work = 0;  // auto-reset: signalled by Push
  };

  static void Run(const std::shared_ptr<Shared>& shared, HANDLE stop);

  std::shared_ptr<Shared> shared_;
  os::Thread thread_;
};

// Ends a thread the way a system's threads end: stop requested, joined within timeoutMs, left to
// run out (detached) when that passes or when the caller is that very thread.
void EndThread(os::Thread& thread, uint32_t timeoutMs);

}  // namespace qv::api
