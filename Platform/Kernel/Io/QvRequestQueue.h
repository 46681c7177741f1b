// Work items and the driver-managed request queue of a device.
//
// The queue serves one request at a time, as the kit's driver-managed queue does. QueueIrp
// starts a request at once when the queue is idle (it becomes current and StartIo runs) or keeps
// it waiting. StartIo always runs at DISPATCH_LEVEL, and never twice at once: a start asked for
// while StartIo runs on another thread (a DPC completing the request StartIo has just begun) is
// counted, and the thread running StartIo starts the next request when it returns. A request
// cancelled before it started is completed with STATUS_CANCELLED instead of starting.
//
// The current request is completed exactly once by whoever takes it from the queue: CompleteCurrent
// takes and completes it, TakeCurrent takes it (of one file only, for a cleanup) for the caller to
// complete with CompleteTaken; completing it starts the next. Nobody takes a request while StartIo
// runs with it (a taker waits until StartIo has returned, unless StartIo itself takes it), so
// StartIo may use its request throughout. A waiting request can be cancelled
// (by its caller, or when its process ends) and is then completed with STATUS_CANCELLED; CleanUp
// cancels the waiting requests of one file object, CancelAll all of them. The queue keeps its
// bookkeeping in the request itself, apart from the four words of DriverContext, which stay the
// driver's.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "QvIrp.h"
#include "QvKernelBase.h"

namespace qv::kernel {

class Device;

// IoAllocateWorkItem: runs a routine at PASSIVE_LEVEL on a system worker thread.
class WorkItem {
 public:
  using Routine = void (*)(Device& device, void* context);

  explicit WorkItem(Device& device) : device_(device) {}
  // Must not be destroyed while queued or running (as IoFreeWorkItem); it waits if it is.
  ~WorkItem();
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  // IoQueueWorkItem; false (nothing queued) when it is queued or running already.
  bool Queue(Routine routine, void* context);

 private:
  Device& device_;
  std::mutex lock_;
  std::condition_variable idle_;
  bool busy_ = false;
};

class RequestQueue {
 public:
  explicit RequestQueue(Device& device);
  virtual ~RequestQueue();
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Runs at DISPATCH_LEVEL with the request that has become current.
  virtual void StartIo(Irp& irp) = 0;

  // Start-or-queue: marks the request pending and returns STATUS_PENDING; a request cancelled
  // before it could wait is completed with STATUS_CANCELLED.
  NTSTATUS QueueIrp(Irp& irp);
  // The current request, for a look only: it may be completed by another thread at any moment.
  Irp* CurrentIrp();
  // Takes the current request (only when it belongs to file, when one is given; only when matches
  // says so): the caller completes it with CompleteTaken. nullptr when there is none, when it is
  // not the one asked for, or when another thread took it.
  Irp* TakeCurrent(FileObject* file = nullptr);
  Irp* TakeCurrentIf(const std::function<bool(const Irp&)>& matches);
  // Waits until no StartIo runs with the current request on another thread: what StartIo set up
  // for its request is then in place.
  void AwaitStartIo();
  // Completes a request taken with TakeCurrent and starts the next. IRQL <= DISPATCH_LEVEL.
  void CompleteTaken(Irp& irp, NTSTATUS status, uint64_t information = 0);
  // Takes and completes the current request, if any, and starts the next.
  void CompleteCurrent(NTSTATUS status, uint64_t information = 0);
  // The current request is no longer the queue's (taken, and handed on): the next waiting one
  // becomes current and starts (on this thread, or on the one running StartIo).
  void StartNextPacket();
  // Cancels the waiting requests of a file object (IRP_MJ_CLEANUP).
  void CleanUp(FileObject* file);
  // Cancels every waiting request.
  void CancelAll();
  size_t WaitingCount();
  // Whether a request is current, waiting, taken but not finished, or about to start: what a
  // request's StartIo will use must stay in place while this holds.
  bool Busy();

 private:
  static void CancelWaiting(Device& device, Irp& irp);
  void Cancel(std::deque<Irp*>& victims);
  // Serves starts (first, then the counted ones) until none is left; called holding lock_.
  void RunStarts(std::unique_lock<std::mutex>& guard, Irp* first);
  // Waits, holding lock_, until StartIo has let its request go (or runs on this thread).
  void WaitStartIoReturned(std::unique_lock<std::mutex>& guard);

  std::mutex lock_;
  std::deque<Irp*> waiting_;
  std::condition_variable startIoReturned_;
  Irp* current_ = nullptr;     // current and not yet taken
  bool busy_ = false;          // a request is current, taken but not finished, or about to start
  bool starting_ = false;      // a thread serves starts
  Irp* inStartIo_ = nullptr;   // the request StartIo runs with
  std::thread::id starter_;    // the thread that runs StartIo
  uint32_t startsPending_ = 0;
};

}  // namespace qv::kernel
