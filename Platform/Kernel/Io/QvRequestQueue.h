// Work items and the driver-managed request queue of a device.
//
// The queue serves one request at a time: QueueIrp starts a request at once when the queue is
// idle (the request becomes current and StartIo runs) or keeps it waiting; StartNextPacket makes
// the next waiting request current. A waiting request can be cancelled (by its caller, or when
// its process ends) and is then completed with STATUS_CANCELLED; the current request is the
// driver's to end. CleanUp cancels the waiting requests of one file object, CancelAll all of them.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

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

  // Runs with the request that has become current.
  virtual void StartIo(Irp& irp) = 0;

  // Start-or-queue: marks the request pending and returns STATUS_PENDING; a request cancelled
  // before it could wait is completed with STATUS_CANCELLED.
  NTSTATUS QueueIrp(Irp& irp);
  Irp* CurrentIrp();
  // The current request is done: the next waiting one becomes current and starts (StartIo runs
  // on the calling thread). IRQL <= DISPATCH_LEVEL.
  void StartNextPacket();
  // Completes the current request and starts the next: directly at PASSIVE_LEVEL, through a work
  // item when called at DISPATCH_LEVEL.
  void CompleteCurrent(NTSTATUS status, uint64_t information = 0);
  // Cancels the waiting requests of a file object (IRP_MJ_CLEANUP).
  void CleanUp(FileObject* file);
  // Cancels every waiting request.
  void CancelAll();
  size_t WaitingCount();

 private:
  static void CancelWaiting(Device& device, Irp& irp);
  void Cancel(std::deque<Irp*>& victims);

  Device& device_;
  std::mutex lock_;
  std::deque<Irp*> waiting_;
  Irp* current_ = nullptr;
  WorkItem startNext_;
};

}  // namespace qv::kernel
