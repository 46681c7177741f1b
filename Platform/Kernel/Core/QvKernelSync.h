// Kernel events, shared/exclusive resources and system threads, for drivers that run threads of
// their own (the older generation's polling thread) or serve requests side by side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "QvKernelBase.h"

namespace qv::kernel {

enum class EventType { Notification, Synchronization };

// KEVENT. A wait with a time-out other than zero needs IRQL <= APC_LEVEL. Its time-out runs on the
// virtual clock, but unlike a sleep the wait does not move the clock: what it waits for is mostly
// another thread's work, which needs real time. It ends when the event is set or when the clock
// passes its deadline, however the clock gets there (following real time, another thread's busy
// wait or sleep, or a test moving it; with a clock in manual mode, only the latter).
class KernelEvent {
 public:
  explicit KernelEvent(EventType type = EventType::Notification, bool signalled = false)
      : type_(type), signalled_(signalled) {}

  // KeSetEvent; IRQL <= DISPATCH_LEVEL. Returns the previous state.
  bool Set();
  bool Clear();
  bool ReadState();
  // KeWaitForSingleObject: timeout in 100 ns (negative relative, positive an absolute interrupt
  // time; nullptr waits without limit). STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS Wait(const int64_t* timeout = nullptr);

 private:
  const EventType type_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool signalled_;
};

// ERESOURCE: held by many threads at once (shared) or by one alone (exclusive), at IRQL <=
// APC_LEVEL. A thread waiting to hold it alone keeps new sharers out, so a stream of them never
// starves it. Not recursive: a thread that holds it must not ask for it again.
class ExecutiveResource {
 public:
  // ExAcquireResourceSharedLite, ExAcquireResourceExclusiveLite (waiting), ExReleaseResourceLite.
  void AcquireShared();
  void AcquireExclusive();
  void Release();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t sharers_ = 0;
  uint32_t exclusiveWaiters_ = 0;
  bool exclusive_ = false;
};

// Holds a resource for a scope, shared or exclusive.
class ResourceGuard {
 public:
  enum Access { kShared, kExclusive };
  ResourceGuard(ExecutiveResource& resource, Access access) : resource_(resource) {
    access == kShared ? resource.AcquireShared() : resource.AcquireExclusive();
  }
  ~ResourceGuard() { resource_.Release(); }
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;

 private:
  ExecutiveResource& resource_;
};

// PsCreateSystemThread: a thread of the driver, running at PASSIVE_LEVEL in no process.
class SystemThread {
 public:
  using Routine = void (*)(void* context);

  // nullptr when the thread cannot be made (pool or system resources).
  static SystemThread* Create(Routine routine, void* context);
  // Waits for the routine to return; STATUS_SUCCESS or STATUS_TIMEOUT (a timeout as KernelEvent's).
  NTSTATUS WaitForExit(const int64_t* timeout = nullptr);
  // Frees the object; the thread must have ended (WaitForExit succeeded).
  static void Release(SystemThread* thread);
  // KeSetPriorityThread: recorded only; the host's threads share the processor evenly.
  int SetPriority(int priority);

 private:
  SystemThread() = default;
  KernelEvent exited_;
  std::thread thread_;
  int priority_ = 8;
};

}  // namespace qv::kernel
