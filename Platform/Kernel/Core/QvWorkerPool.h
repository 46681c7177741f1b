// A pool of threads that grows while work waits (so that work which blocks for seconds never
// holds other work up) and shrinks again when idle, up to a bound. The kernel host runs every
// request on one, and work items run on another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace qv::kernel {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  // Waits for the work already posted.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread at PASSIVE_LEVEL (an idle one, or a new one while the bound allows,
  // else the next that comes free).
  void Post(std::function<void()> work);
  // Waits until no work is queued or running.
  void WaitIdle();

 private:
  void Run();

  const size_t maxThreads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  size_t threads_ = 0;
  size_t waiting_ = 0;  // threads waiting for work
  size_t running_ = 0;
  bool stop_ = false;
};

}  // namespace qv::kernel
