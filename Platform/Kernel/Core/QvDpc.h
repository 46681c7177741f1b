// Deferred procedure calls: work an interrupt service routine hands on, run at DISPATCH_LEVEL on
// the DPC thread. A DPC that is already queued is not queued twice (the calls coalesce), and one
// DPC never runs concurrently with itself.
#pragma once

#include <atomic>

namespace qv::kernel {

class Dpc {
 public:
  using Routine = void (*)(Dpc& dpc, void* context, void* argument1, void* argument2);

  Dpc() = default;
  Dpc(Routine routine, void* context) { Initialize(routine, context); }
  // Takes a queued DPC off the queue and waits for a running one (unless called from it).
  ~Dpc();
  Dpc(const Dpc&) = delete;
  Dpc& operator=(const Dpc&) = delete;

  void Initialize(Routine routine, void* context);
  // Queues the DPC with two arguments; false (and the arguments dropped) when it is queued already.
  bool Queue(void* argument1 = nullptr, void* argument2 = nullptr);
  // Takes it off the queue; false when it was not queued.
  bool Remove();
  bool queued() const { return queued_.load(); }

 private:
  friend class DpcQueue;
  Routine routine_ = nullptr;
  void* context_ = nullptr;
  void* argument1_ = nullptr;
  void* argument2_ = nullptr;
  std::atomic<bool> queued_{false};
};

// Waits until every DPC queued before the call has run. PASSIVE_LEVEL only.
void FlushQueuedDpcs();

}  // namespace qv::kernel
