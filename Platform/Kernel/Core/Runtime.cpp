#include <atomic>

#include "QvWorkerPool.h"
#include "RuntimeServices.h"

namespace qv::kernel {
namespace {

std::atomic<Runtime*> gRuntime{nullptr};

}  // namespace

Runtime::Runtime(sim::Machine& machine) : machine_(machine) {
  Runtime* expected = nullptr;
  if (!gRuntime.compare_exchange_strong(expected, this)) throw std::logic_error("a kernel runtime exists already");
  dpcs_ = std::make_unique<DpcQueue>();
  workItems_ = std::make_unique<WorkerPool>(64);
  interrupts_ = std::make_unique<InterruptDispatcher>(machine.bus());
  objects_ = std::make_unique<ObjectNamespace>();
  processes_ = std::make_unique<ProcessTable>();
  // A thread that moves time on lets the interrupts and DPCs due run first, unless it holds what
  // they may need (a spin lock, or an interrupt's level).
  machine.clock().SetSettleHook([this] {
    if (CurrentIrql() <= DISPATCH_LEVEL && SpinLocksHeld() == 0) interrupts_->Settle(*dpcs_);
  });
}

Runtime::~Runtime() {
  machine_.clock().SetSettleHook(nullptr);
  workItems_.reset();
  interrupts_.reset();
  dpcs_.reset();
  gRuntime = nullptr;
}

Runtime& Runtime::Get() {
  Runtime* runtime = gRuntime.load();
  if (!runtime) throw std::logic_error("no kernel runtime in this process");
  return *runtime;
}

RuntimeLimits Runtime::limits() const {
  std::lock_guard guard(lock_);
  return limits_;
}

void Runtime::SetLimits(const RuntimeLimits& limits) {
  std::lock_guard guard(lock_);
  limits_ = limits;
}

void Runtime::SetPublisher(ObjectPublisher* publisher) {
  std::lock_guard guard(lock_);
  publisher_ = publisher;
}

ObjectPublisher* Runtime::publisher() const {
  std::lock_guard guard(lock_);
  return publisher_;
}

}  // namespace qv::kernel
