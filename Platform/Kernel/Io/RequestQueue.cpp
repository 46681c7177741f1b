#include "QvRequestQueue.h"

#include <algorithm>

#include "QvKernelDevice.h"
#include "QvWorkerPool.h"
#include "RuntimeServices.h"

namespace qv::kernel {

// ---- work items ----

WorkItem::~WorkItem() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return !busy_; });
}

bool WorkItem::Queue(Routine routine, void* context) {
  {
    std::lock_guard guard(lock_);
    if (busy_) return false;
    busy_ = true;
  }
  Runtime::Get().workItems().Post([this, routine, context] {
    routine(device_, context);
    std::lock_guard guard(lock_);
    busy_ = false;
    idle_.notify_all();
  });
  return true;
}

// ---- the request queue ----

namespace {

// The queue that holds a waiting request, in its driver context (the request is the queue's
// while it waits).
RequestQueue*& QueueOf(Irp& irp) { return reinterpret_cast<RequestQueue*&>(irp.DriverContext[3]); }

}  // namespace

RequestQueue::RequestQueue(Device& device) : device_(device), startNext_(device) {}

RequestQueue::~RequestQueue() { CancelAll(); }

NTSTATUS RequestQueue::QueueIrp(Irp& irp) {
  irp.MarkPending();
  {
    std::unique_lock guard(lock_);
    if (current_) {
      QueueOf(irp) = this;
      irp.SetCancelRoutine(&RequestQueue::CancelWaiting);
      if (irp.Cancelled() && irp.SetCancelRoutine(nullptr)) {
        guard.unlock();
        irp.Complete(STATUS_CANCELLED);
        return STATUS_PENDING;
      }
      waiting_.push_back(&irp);
      return STATUS_PENDING;
    }
    current_ = &irp;
  }
  StartIo(irp);
  return STATUS_PENDING;
}

Irp* RequestQueue::CurrentIrp() {
  std::lock_guard guard(lock_);
  return current_;
}

void RequestQueue::StartNextPacket() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "starting the next queued request");
  Irp* next = nullptr;
  {
    std::lock_guard guard(lock_);
    while (!waiting_.empty()) {
      Irp* candidate = waiting_.front();
      waiting_.pop_front();
      // A request whose cancel routine already ran is the canceller's.
      if (candidate->SetCancelRoutine(nullptr)) {
        next = candidate;
        break;
      }
    }
    current_ = next;
  }
  if (next) StartIo(*next);
}

void RequestQueue::CompleteCurrent(NTSTATUS status, uint64_t information) {
  Irp* irp;
  {
    std::lock_guard guard(lock_);
    irp = current_;
  }
  if (irp) irp->Complete(status, information);
  if (CurrentIrql() >= DISPATCH_LEVEL) {
    startNext_.Queue([](Device&, void* queue) { static_cast<RequestQueue*>(queue)->StartNextPacket(); }, this);
  } else {
    StartNextPacket();
  }
}

void RequestQueue::CancelWaiting(Device&, Irp& irp) {
  // Whoever takes the cancel routine owns the request: this routine completes it, whether it still
  // waits or was just taken off the queue by someone who found the routine gone.
  RequestQueue* queue = QueueOf(irp);
  {
    std::lock_guard guard(queue->lock_);
    const auto it = std::find(queue->waiting_.begin(), queue->waiting_.end(), &irp);
    if (it != queue->waiting_.end()) queue->waiting_.erase(it);
  }
  irp.Complete(STATUS_CANCELLED);
}

void RequestQueue::Cancel(std::deque<Irp*>& victims) {
  for (Irp* irp : victims) {
    if (irp->SetCancelRoutine(nullptr)) irp->Complete(STATUS_CANCELLED);
  }
}

void RequestQueue::CleanUp(FileObject* file) {
  std::deque<Irp*> victims;
  {
    std::lock_guard guard(lock_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if ((*it)->GetFileObject() == file) {
        victims.push_back(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Cancel(victims);
}

void RequestQueue::CancelAll() {
  std::deque<Irp*> victims;
  {
    std::lock_guard guard(lock_);
    victims.swap(waiting_);
  }
  Cancel(victims);
}

size_t RequestQueue::WaitingCount() {
  std::lock_guard guard(lock_);
  return waiting_.size();
}

}  // namespace qv::kernel
