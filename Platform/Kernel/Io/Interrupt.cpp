#include "QvInterrupt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "QvSimBus.h"
#include "RuntimeServices.h"

namespace qv::kernel {

Interrupt::~Interrupt() { Disconnect(); }

NTSTATUS Interrupt::Initialize(const ResourceList& translated, unsigned ordinal) {
  const ResourceDescriptor* d = translated.Find(ResourceType::Interrupt, ordinal);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  // The translated vector is 0x30 plus the line.
  line_ = static_cast<int>(d->vector - 0x30);
  vector_ = d->vector;
  irql_ = static_cast<KIRQL>(d->level);
  return STATUS_SUCCESS;
}

NTSTATUS Interrupt::Connect(ServiceRoutine routine, void* context, SpinLock* lock, KIRQL synchronizeIrql) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "connecting an interrupt");
  if (!initialized() || connected_ || !routine) return STATUS_INVALID_PARAMETER;
  routine_ = routine;
  context_ = context;
  lock_ = lock ? lock : &ownLock_;
  synchronizeIrql_ = std::max(irql_, synchronizeIrql);
  connected_ = true;
  Runtime::Get().interrupts().Connect(*this);
  return STATUS_SUCCESS;
}

void Interrupt::Disconnect() {
  RequireIrqlAtMost(PASSIVE_LEVEL, "disconnecting an interrupt");
  if (!connected_.exchange(false)) return;
  Runtime::Get().interrupts().Disconnect(*this);
}

bool Interrupt::Synchronize(SynchronizeRoutine routine, void* context) {
  if (!connected_) return routine(context);
  const KIRQL previous = lock_->AcquireAtLevel(synchronizeIrql_);
  bool result;
  try {
    result = routine(context);
  } catch (...) {
    lock_->ReleaseFromDpcLevel();
    LowerIrql(previous);
    throw;
  }
  lock_->ReleaseFromDpcLevel();
  LowerIrql(previous);
  return result;
}

bool Interrupt::Service() {
  const KIRQL previous = lock_->AcquireAtLevel(synchronizeIrql_);
  bool claimed = false;
  try {
    claimed = routine_(*this, context_);
    if (CurrentIrql() != synchronizeIrql_) BreakRule("an interrupt service routine changed the IRQL");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "interrupt service routine: %s\n", e.what());
  }
  lock_->ReleaseFromDpcLevel();
  LowerIrql(previous);
  return claimed;
}

// ---- the dispatcher ----

InterruptDispatcher::InterruptDispatcher(sim::Bus& bus) : bus_(bus) {
  for (unsigned line = 0; line < sim::InterruptController::kLines; ++line) bus_.interrupts().Mask(line, true);
  bus_.interrupts().SetListener([this](unsigned line) { Asserted(line); });
}

InterruptDispatcher::~InterruptDispatcher() {
  bus_.interrupts().SetListener(nullptr);
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    changed_.notify_all();
  }
  for (auto& [number, line] : lines_) {
    if (line.worker) line.worker->join();
  }
}

void InterruptDispatcher::Connect(Interrupt& interrupt) {
  const unsigned number = interrupt.line();
  {
    std::lock_guard guard(lock_);
    Line& line = lines_[number];
    line.connected.push_back(&interrupt);
    if (number < sim::InterruptController::kLines) served_.fetch_or(1u << number, std::memory_order_release);
    if (!line.worker) line.worker = std::make_unique<std::thread>([this, number] { Serve(number); });
  }
  bus_.interrupts().Mask(number, false);  // delivers a line that is already asserted
}

void InterruptDispatcher::Disconnect(Interrupt& interrupt) {
  const unsigned number = interrupt.line();
  std::unique_lock guard(lock_);
  Line& line = lines_[number];
  std::erase(line.connected, &interrupt);
  if (line.connected.empty()) bus_.interrupts().Mask(number, true);
  if (line.thread == std::this_thread::get_id()) return;  // from the line's own routine
  changed_.wait(guard, [&] { return !line.busy; });
}

uint64_t InterruptDispatcher::storms() const {
  std::lock_guard guard(lock_);
  return storms_;
}

void InterruptDispatcher::Asserted(unsigned number) {
  std::lock_guard guard(lock_);
  const auto it = lines_.find(number);
  if (it == lines_.end()) return;
  it->second.pending = true;
  Track(number, it->second);
  changed_.notify_all();
}

void InterruptDispatcher::Track(unsigned number, const Line& line) {
  if (number >= sim::InterruptController::kLines) return;
  if (line.pending || line.busy) {
    active_.fetch_or(1u << number, std::memory_order_release);
  } else {
    active_.fetch_and(~(1u << number), std::memory_order_release);
  }
}

bool InterruptDispatcher::Settle(DpcQueue& dpcs) {
  // Bounded: a thread that settles while holding what a routine or DPC needs must not hang. Most
  // calls find everything quiet at once, without a lock and without reading the time. A masked
  // line (no interrupt connected, or masked after a storm) is never served: nothing to wait for.
  if (dpcs.Idle() && active_.load(std::memory_order_acquire) == 0 &&
      (bus_.interrupts().DeliveredLines() & served_.load(std::memory_order_acquire)) == 0) {
    return true;
  }
  // The waits sleep until what they wait for changes: on a busy machine the processor goes to
  // the DPC and line threads waited for (a thread that yields instead waits behind every other
  // runnable thread, a whole time slice each, at every turn).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  const auto self = std::this_thread::get_id();
  for (;;) {
    if (!dpcs.WaitIdleUntil(deadline)) return false;
    std::unique_lock guard(lock_);
    bool linesQuiet = true;
    for (const auto& [number, line] : lines_) {
      if (line.thread == self) continue;
      if (line.pending || line.busy || bus_.interrupts().IsDelivered(number)) {
        linesQuiet = false;
        break;
      }
    }
    if (linesQuiet && dpcs.Idle()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A line's thread announces what it does on changed_; a delivery not yet reported to the
    // dispatcher is looked at again after a moment.
    if (!linesQuiet) changed_.wait_until(guard, std::min(deadline, now + std::chrono::milliseconds(1)));
  }
}

void InterruptDispatcher::Serve(unsigned number) {
  std::unique_lock guard(lock_);
  Line& line = lines_[number];
  line.thread = std::this_thread::get_id();
  unsigned unclaimed = 0;
  unsigned claimedInARow = 0;
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || line.pending; });
    if (stop_) return;
    line.pending = false;
    Track(number, line);
    while (!stop_ && bus_.interrupts().IsDelivered(number)) {
      const std::vector<Interrupt*> connected = line.connected;
      line.busy = true;
      Track(number, line);
      guard.unlock();
      bool claimed = false;
      for (Interrupt* interrupt : connected) {
        if (interrupt->connected() && interrupt->Service()) {
          claimed = true;
          break;
        }
      }
      guard.lock();
      line.busy = false;
      Track(number, line);
      changed_.notify_all();
      unclaimed = claimed ? 0 : unclaimed + 1;
      claimedInARow = claimed ? claimedInARow + 1 : 0;
      if (unclaimed >= kUnclaimedRounds || claimedInARow >= kClaimedRounds) {
        ++storms_;
        std::fprintf(stderr, "kernel: interrupt storm on line %u (%s); the line is masked\n", number,
                     unclaimed ? "nobody claims it" : "it stays asserted however often it is claimed");
        bus_.interrupts().Mask(number, true);
        unclaimed = claimedInARow = 0;
      }
    }
    claimedInARow = 0;
  }
}

}  // namespace qv::kernel
