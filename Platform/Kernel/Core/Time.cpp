#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "QvDpc.h"
#include "QvKernelRuntime.h"
#include "QvKernelTime.h"
#include "RuntimeServices.h"

namespace qv::kernel {
namespace {

sim::Clock& TheClock() { return Runtime::Get().clock(); }

// Locations a busy wait polls, for the clock's spin detection.
constexpr uintptr_t kTickCountLocation = 0x71C4;

// The latest due time of a wait or a timer: about 14,600 years of uptime, beyond any time-out a
// driver may compute from a request, and far enough below the end of the clock's range that the
// clock's own arithmetic near it cannot overflow. Later ones, and intervals reaching past it,
// saturate there.
constexpr sim::Time kLatestDueTime = std::numeric_limits<sim::Time>::max() / 2;

// A due time (negative: relative to now; positive: absolute) as a time on the clock.
sim::Time DueTime(sim::Clock& clock, int64_t dueTime) {
  if (dueTime >= 0) return std::min<sim::Time>(dueTime, kLatestDueTime);
  const sim::Time now = clock.Now();
  // The interval's magnitude, also INT64_MIN's, which has no positive int64_t.
  const uint64_t interval = static_cast<uint64_t>(-(dueTime + 1)) + 1;
  return now >= kLatestDueTime || interval >= static_cast<uint64_t>(kLatestDueTime - now)
             ? kLatestDueTime
             : now + static_cast<sim::Time>(interval);
}

}  // namespace

uint64_t QueryTickCount() {
  sim::Clock& clock = TheClock();
  const uint64_t ticks = static_cast<uint64_t>(clock.Now()) / kTimeIncrement;
  clock.BusyWaitStep(kTickCountLocation, ticks);
  return ticks;
}

uint32_t QueryTimeIncrement() { return kTimeIncrement; }

uint64_t QueryInterruptTime() { return static_cast<uint64_t>(TheClock().Now()); }

NTSTATUS DelayExecution(int64_t interval) {
  RequireIrqlAtMost(APC_LEVEL, "sleeping (KeDelayExecutionThread)");
  Runtime& runtime = Runtime::Get();
  sim::Clock& clock = runtime.clock();
  clock.AdvanceTo(DueTime(clock, interval));
  // What the interrupts and DPCs of the skipped time do happens before the sleeper wakes.
  if (SpinLocksHeld() == 0) runtime.interrupts().Settle(runtime.dpcs());
  sim::Clock::NoteProgress();
  return STATUS_SUCCESS;
}

void StallExecution(uint32_t microseconds) {
  sim::Clock& clock = TheClock();
  clock.Advance(static_cast<sim::Time>(microseconds) * sim::kMicrosecond);
}

// ---- kernel timers ----

struct KernelTimer::State {
  std::mutex lock;
  bool armed = false;
  bool signalled = false;
  uint64_t generation = 0;
  sim::Clock::EventId event = 0;
};

KernelTimer::KernelTimer() : state_(std::make_shared<State>()) {}

KernelTimer::~KernelTimer() { Cancel(); }

bool KernelTimer::Set(int64_t dueTime, Dpc* dpc) {
  sim::Clock& clock = TheClock();
  std::unique_lock guard(state_->lock);
  const bool wasArmed = state_->armed;
  if (wasArmed) clock.Cancel(state_->event);
  state_->armed = true;
  state_->signalled = false;
  const uint64_t generation = ++state_->generation;
  std::weak_ptr<State> weak = state_;
  state_->event = clock.Schedule(DueTime(clock, dueTime), [weak, generation, dpc] {
    const auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard g(state->lock);
      if (state->generation != generation || !state->armed) return;
      state->armed = false;
      state->signalled = true;
    }
    if (dpc) dpc->Queue();
  });
  return wasArmed;
}

bool KernelTimer::Cancel() {
  std::lock_guard guard(state_->lock);
  const bool wasArmed = state_->armed;
  if (wasArmed) TheClock().Cancel(state_->event);
  state_->armed = false;
  ++state_->generation;
  return wasArmed;
}

bool KernelTimer::ReadState() {
  bool signalled;
  {
    std::lock_guard guard(state_->lock);
    signalled = state_->signalled;
  }
  TheClock().BusyWaitStep(reinterpret_cast<uintptr_t>(state_.get()), signalled);
  return signalled;
}

}  // namespace qv::kernel
