/*
 * Hands routines to the worker pool, and serialises a device's requests so that one StartIo runs
 * at a time. A request enters through QueueIrp and either goes straight to RunStarts or waits in
 * waiting_; each finished request leads through StartNextPacket back to RunStarts, the loop that
 * calls StartIo. lock_ guards the shared state and is let go around StartIo and Irp::Complete, so
 * both may call back into the queue. A waiting request belongs to whoever gets its cancel routine
 * back from SetCancelRoutine(nullptr), and that party alone starts or completes it.
 */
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
    // Held across the notify, so that a destructor waiting on idle_ cannot go on and destroy it
    // while notify_all still uses it.
    std::lock_guard guard(lock_);
    busy_ = false;
    idle_.notify_all();
  });
  return true;
}

// ---- the request queue ----

RequestQueue::RequestQueue(Device&) {}

// The derived part with StartIo is gone by now; CancelAll completes waiting requests without
// starting one, so no pure virtual call can result.
RequestQueue::~RequestQueue() { CancelAll(); }

NTSTATUS RequestQueue::QueueIrp(Irp& irp) {
  irp.MarkPending();
  std::unique_lock guard(lock_);
  // busy_ falls only once waiting_ is empty, so a direct start overtakes nobody. It also stays set
  // whenever lock_ is free and starting_ holds, so RunStarts cannot return early here and drop the
  // request.
  if (!busy_) {
    busy_ = true;
    RunStarts(guard, &irp);
    return STATUS_PENDING;
  }
  irp.queue_ = this;
  irp.SetCancelRoutine(&RequestQueue::CancelWaiting);
  // A cancel that came before the routine was set found nothing to call, hence the second look. If
  // the canceller already holds the routine, the request is still pushed: CancelWaiting blocks on
  // lock_ and then erases it.
  if (irp.Cancelled() && irp.SetCancelRoutine(nullptr)) {
    guard.unlock();
    irp.Complete(STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  waiting_.push_back(&irp);
  return STATUS_PENDING;
}

void RequestQueue::RunStarts(std::unique_lock<std::mutex>& guard, Irp* first) {
  if (starting_) return;  // the thread running StartIo serves the starts counted
  starting_ = true;
  Irp* next = first;
  for (;;) {
    if (!next) {
      // When StartIo completes its own request, StartNextPacket raises the count to 1 and returns
      // because starting_ is set; this loop then lowers it to 0 and pops the next request, without
      // nesting StartIo calls.
      if (startsPending_ == 0) break;
      --startsPending_;
      while (!waiting_.empty() && !next) {
        Irp* candidate = waiting_.front();
        waiting_.pop_front();
        // A request whose cancel routine already ran is the canceller's.
        if (candidate->SetCancelRoutine(nullptr)) next = candidate;
      }
      busy_ = next != nullptr;
      if (!next) continue;
    }
    // The count gives back the start this request used up. Without it the loop could end with
    // busy_ still set and nothing left to start the waiting requests.
    if (next->Cancelled()) {
      // Cancelled before it started: it never reaches the driver.
      ++startsPending_;
      guard.unlock();
      next->Complete(STATUS_CANCELLED);
      guard.lock();
      next = nullptr;
      continue;
    }
    current_ = inStartIo_ = next;
    starter_ = std::this_thread::get_id();
    guard.unlock();
    const KIRQL previous = RaiseIrql(std::max(CurrentIrql(), DISPATCH_LEVEL));
    try {
      StartIo(*next);
    } catch (...) {
      LowerIrql(previous);
      guard.lock();
      inStartIo_ = nullptr;
      starting_ = false;
      startIoReturned_.notify_all();
      throw;
    }
    LowerIrql(previous);
    guard.lock();
    inStartIo_ = nullptr;
    startIoReturned_.notify_all();
    next = nullptr;
  }
  starting_ = false;
}

Irp* RequestQueue::CurrentIrp() {
  std::lock_guard guard(lock_);
  return current_;
}

Irp* RequestQueue::TakeCurrent(FileObject* file) {
  return TakeCurrentIf([file](const Irp& irp) { return !file || irp.GetFileObject() == file; });
}

Irp* RequestQueue::TakeCurrentIf(const std::function<bool(const Irp&)>& matches) {
  std::unique_lock guard(lock_);
  WaitStartIoReturned(guard);
  Irp* irp = current_;
  if (!irp || !matches(*irp)) return nullptr;
  current_ = nullptr;
  return irp;
}

void RequestQueue::WaitStartIoReturned(std::unique_lock<std::mutex>& guard) {
  // StartIo keeps its request until it returns (it may take it itself).
  startIoReturned_.wait(guard, [&] {
    // The wait ends when nothing is current, when the current request is past its StartIo, or when
    // this thread is itself inside StartIo and would otherwise wait for its own return.
    return !current_ || current_ != inStartIo_ || starter_ == std::this_thread::get_id();
  });
}

void RequestQueue::AwaitStartIo() {
  std::unique_lock guard(lock_);
  WaitStartIoReturned(guard);
}

// busy_ stays set until StartNextPacket, so a request queued during the completion waits its turn.
void RequestQueue::CompleteTaken(Irp& irp, NTSTATUS status, uint64_t information) {
  irp.Complete(status, information);
  StartNextPacket();
}

void RequestQueue::CompleteCurrent(NTSTATUS status, uint64_t information) {
  if (Irp* irp = TakeCurrent()) CompleteTaken(*irp, status, information);
}

void RequestQueue::StartNextPacket() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "starting the next queued request");
  std::unique_lock guard(lock_);
  current_ = nullptr;
  ++startsPending_;
  RunStarts(guard, nullptr);
}

void RequestQueue::CancelWaiting(Device&, Irp& irp) {
  // Whoever takes the cancel routine owns the request: this routine completes it, whether it still
  // waits or was just taken off the queue by someone who found the routine gone.
  RequestQueue* queue = irp.queue_;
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

bool RequestQueue::Busy() {
  std::lock_guard guard(lock_);
  return busy_ || !waiting_.empty();
}

}  // namespace qv::kernel
