// Time for drivers, all on the machine's virtual clock (QvSimClock.h): the tick count and its
// increment, the interrupt time, delays, busy waits and one-shot kernel timers. Reading the tick
// count or a timer's state is a turn of a busy wait: a driver polling them for a four-second
// time-out moves the clock on, so the time-out costs microseconds of real time.
#pragma once

#include <cstdint>
#include <memory>

#include "QvKernelBase.h"

namespace qv::kernel {

class Dpc;

// 100 ns units per tick (15.625 ms).
inline constexpr uint32_t kTimeIncrement = 156250;

// KeQueryTickCount: ticks since the machine started.
uint64_t QueryTickCount();
// KeQueryTimeIncrement.
uint32_t QueryTimeIncrement();
// KeQueryInterruptTime: 100 ns units since the machine started (not a busy-wait turn).
uint64_t QueryInterruptTime();
// Due times and intervals of any size are taken: one past about 14,600 years of uptime is that
// time (later ones cannot be told apart from it).

// KeDelayExecutionThread: waits interval (100 ns units; negative relative, positive an absolute
// interrupt time). The clock jumps to the end of the wait. IRQL <= APC_LEVEL.
NTSTATUS DelayExecution(int64_t interval);
// KeStallExecutionProcessor: a busy wait of some microseconds, at any IRQL.
void StallExecution(uint32_t microseconds);

// A one-shot kernel timer (KTIMER), optionally queueing a DPC when it expires.
class KernelTimer {
 public:
  KernelTimer();
  ~KernelTimer();  // cancels
  KernelTimer(const KernelTimer&) = delete;
  KernelTimer& operator=(const KernelTimer&) = delete;

  // Arms the timer (100 ns units; negative relative, positive an absolute interrupt time) and
  // clears its state; true when it was armed already.
  bool Set(int64_t dueTime, Dpc* dpc = nullptr);
  // Disarms it; true when it was armed.
  bool Cancel();
  // KeReadStateTimer: signalled once it has expired. A busy-wait turn.
  bool ReadState();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::kernel
