// A fixed pool of threads serving the units of work of one work source. Every pool thread waits
// for work by itself and takes exactly one unit at a time (DoWork): no thread hands work to
// another, so a unit costs no hand-off, and a unit that waits for its peer holds no thread. A
// manual-reset shutdown event, part of every wait, ends it all.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "QvHandle.h"
#include "QvSync.h"

namespace qv::rm {

// A work source of the dispatcher.
class CWizMultiThreadedWorker {
 public:
  virtual ~CWizMultiThreadedWorker() = default;
  // Prepares the source before the pool starts; its waits end once shutdown is signalled. May
  // throw to refuse the start.
  virtual void StartWork(HANDLE shutdown) = 0;
  // On a pool thread: waits for one unit of work and processes it; false once shutdown is
  // signalled, which ends the thread. Pool threads call it concurrently.
  virtual bool DoWork() = 0;
  // Cleans up after the pool ended.
  virtual void EndWork() = 0;
};

class CWizThreadDispatcher {
 public:
  struct Xeption {};
  // An event could not be created.
  struct XCannotCreate : Xeption {};
  // A wait on the dispatcher's events failed.
  struct XWaitFailed : Xeption {};

  // worker is not owned and must outlive the dispatcher. Throws XCannotCreate.
  CWizThreadDispatcher(CWizMultiThreadedWorker& worker, uint32_t threads);
  CWizThreadDispatcher(const CWizThreadDispatcher&) = delete;
  CWizThreadDispatcher& operator=(const CWizThreadDispatcher&) = delete;
  // Stops and waits for the end of Run.
  ~CWizThreadDispatcher();

  // Runs Run on the dispatcher thread; false when that thread cannot be started.
  bool Start();
  // Sets the shutdown event.
  void Stop();
  // Waits for the dispatcher thread: 0 once it has ended (also when it was never started),
  // WAIT_TIMEOUT, or WAIT_FAILED.
  uint32_t WaitForEnd(uint32_t timeoutMs = os::INFINITE);
  // The dispatcher thread: signalled once Run has ended; 0 before Start.
  HANDLE Thread() const { return thread_; }
  // Why the dispatcher or a pool thread failed (the listening socket could not be created, a wait
  // failed, a unit of work threw); empty when none did.
  std::string Failure() const;

  // Starts the pool and waits for the shutdown; ends the pool; 0. Throws what StartWork throws,
  // XWaitFailed, or std::bad_alloc when a pool thread cannot be started.
  uint32_t Run();

 private:
  static uint32_t DispatcherThread(void* self);
  static uint32_t PoolThread(void* self);
  void RecordFailure(const std::string& what);
  // Sets shutdown and waits for every started pool thread.
  void EndPool();

  CWizMultiThreadedWorker& worker_;
  uint32_t threadCount_;
  HANDLE shutdown_ = 0;
  std::vector<HANDLE> pool_;
  HANDLE thread_ = 0;
  mutable std::mutex failureLock_;
  std::string failure_;
};

}  // namespace qv::rm
