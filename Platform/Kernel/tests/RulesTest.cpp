// The rules the framework checks, and the time services on the virtual clock.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "KernelFixture.h"

namespace qv::kernel::test {
namespace {

// Broken rules counted rather than ending the test program, for a scope.
struct CountingRules {
  CountingRules() { SetRuleMode(RuleMode::Count); }
  ~CountingRules() { SetRuleMode(RuleMode::FailFast); }
};

// Runs call and tells whether it broke a rule.
bool BreaksARule(const std::function<void()>& call) {
  const uint64_t before = RuleViolationCount();
  call();
  return RuleViolationCount() > before;
}

TEST_F(KernelTest, WhatNeedsPassiveLevelIsRefusedAtDispatchLevel) {
  CountingRules counting;
  SpinLock lock;
  KernelEvent event(EventType::Notification, true);
  const int64_t oneSecond = -10'000'000;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"sleep", [] { DelayExecution(-10'000); }},
      {"paged pool", [] { FreePool(AllocatePool(PagedPool, 16, PoolTag("Test"))); }},
      {"wait with a time-out", [&] { event.Wait(&oneSecond); }},
      {"registry", [] { RegistryKey key; key.Open(u"\\Registry\\Machine\\SYSTEM"); }},
      {"file", [] { DriverFile file; file.Open(u"\\SystemRoot\\System32\\Drivers\\x.bin"); }},
      {"spin lock taken twice", [&] {
         SpinLockGuard held(lock);
         lock.Release(lock.Acquire());
       }},
      {"interrupt disconnected", [] { Interrupt().Disconnect(); }},
  };
  for (const auto& [what, call] : cases) {
    const KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
    EXPECT_TRUE(BreaksARule(call)) << what;
    LowerIrql(previous);
  }
  // Holding a spin lock is DISPATCH_LEVEL too.
  {
    SpinLockGuard held(lock);
    EXPECT_EQ(CurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(BreaksARule([] { DelayExecution(-10'000); }));
  }
  EXPECT_EQ(CurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(BreaksARule([] { DelayExecution(-10'000); }));
}

TEST_F(KernelTest, DpcCoalescesAndNeverRunsAlongsideItself) {
  struct State {
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongLevel{0};
  } state;
  Dpc dpc([](Dpc&, void* context, void*, void*) {
    auto* s = static_cast<State*>(context);
    if (s->inside.fetch_add(1) > 0) ++s->overlaps;
    if (CurrentIrql() != DISPATCH_LEVEL) ++s->wrongLevel;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    --s->inside;
    ++s->runs;
  }, &state);
  std::vector<std::thread> queuers;
  std::atomic<int> queued{0};
  for (int t = 0; t < 4; ++t) {
    queuers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) queued += dpc.Queue() ? 1 : 0;
    });
  }
  for (auto& q : queuers) q.join();
  FlushQueuedDpcs();
  EXPECT_EQ(state.runs.load(), queued.load());  // every accepted queueing ran once...
  EXPECT_LT(queued.load(), 2000);               // ...and queueing a queued DPC was refused
  EXPECT_EQ(state.overlaps.load(), 0);
  EXPECT_EQ(state.wrongLevel.load(), 0);
}

TEST_F(KernelTest, TimerExpiresOnTheVirtualClockAndQueuesItsDpc) {
  std::atomic<bool> ran{false};
  Dpc dpc([](Dpc&, void* context, void*, void*) { static_cast<std::atomic<bool>*>(context)->store(true); }, &ran);
  KernelTimer timer;
  const uint64_t start = QueryInterruptTime();
  EXPECT_FALSE(timer.Set(-40'000'000, &dpc));  // four seconds
  EXPECT_TRUE(timer.Set(-40'000'000, &dpc));   // re-armed
  while (!timer.ReadState()) {
  }
  EXPECT_GE(QueryInterruptTime() - start, 40'000'000u);
  FlushQueuedDpcs();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(timer.Cancel());  // expired: nothing to cancel
  timer.Set(-10'000'000);
  EXPECT_TRUE(timer.Cancel());
  runtime.clock().Advance(20'000'000);
  EXPECT_FALSE(timer.ReadState());
}

TEST_F(KernelTest, IntervalTimerDelayAndStallPassTheirTimeAndSleepJumps) {
  for (const uint32_t count : {1u, 30u, 10'000u}) {
    const uint64_t start = QueryInterruptTime();
    PitDelay(count);
    // About 100 us per count (119 / 1.193182 MHz = 99.7 us), within a quarter wave per count.
    const uint64_t elapsed = QueryInterruptTime() - start;
    EXPECT_NEAR(static_cast<double>(elapsed), count * 997.3, count * 250.0) << count;
  }
  uint64_t start = QueryInterruptTime();
  StallExecution(250);
  EXPECT_GE(QueryInterruptTime() - start, 2500u);
  start = QueryInterruptTime();
  DelayExecution(-30'000'000);  // three seconds, at once
  EXPECT_GE(QueryInterruptTime() - start, 30'000'000u);
}

// Unlike a sleep, a wait for an event with a time-out does not move the clock: what it waits for is
// mostly another thread's work, which needs real time. It ends when the clock passes its deadline,
// however the clock gets there.
TEST_F(KernelTest, EventWaitWithATimeOutEndsWhenTheClockPassesItsDeadline) {
  KernelEvent event;
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    const int64_t oneSecond = -10'000'000;
    result = event.Wait(&oneSecond);
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  machine.clock().Advance(5'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), STATUS_PENDING);  // half a second: still waiting
  machine.clock().Advance(6'000'000);
  // A waiter held up before it read the clock counts its second from a later time: the clock goes
  // on until the wait ends.
  for (int step = 0; step < 100 && result.load() == STATUS_PENDING; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    machine.clock().Advance(1'000'000);
  }
  waiter.join();
  EXPECT_EQ(result.load(), STATUS_TIMEOUT);
  // Set before its deadline, from a timer's DPC on the clock.
  KernelTimer timer;
  Dpc dpc([](Dpc&, void* context, void*, void*) { static_cast<KernelEvent*>(context)->Set(); }, &event);
  timer.Set(-1'000'000, &dpc);
  std::thread setter([&] { machine.clock().Advance(2'000'000); });
  const int64_t tenSeconds = -100'000'000;
  EXPECT_EQ(event.Wait(&tenSeconds), STATUS_SUCCESS);
  setter.join();
}

TEST_F(KernelTest, PoolFailuresCanBeInjectedByTagAndUsageIsCounted) {
  const uint32_t tag = PoolTag("Tst1");
  InjectPoolFailure(tag, 1);
  void* first = AllocatePool(NonPagedPool, 100, tag);
  void* other = AllocatePool(NonPagedPool, 100, PoolTag("Tst2"));
  void* second = AllocatePool(NonPagedPool, 100, tag);
  void* third = AllocatePool(NonPagedPool, 100, tag);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(second, nullptr);  // the one asked to fail
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(CurrentPoolUsage(tag).blocks, 2u);
  EXPECT_EQ(CurrentPoolUsage(tag).bytes, 200u);
  FreePool(first);
  FreePool(third);
  FreePool(other);
  EXPECT_EQ(CurrentPoolUsage(tag).blocks, 0u);
  InjectPoolFailure(0, 0);
  EXPECT_EQ((PoolNew<std::vector<int>>(NonPagedPool, tag)), nullptr);
  std::vector<uint64_t> notPool(8, 0);
  CountingRules counting;
  EXPECT_TRUE(BreaksARule([&] { FreePool(&notPool[4]); }));
}

}  // namespace
}  // namespace qv::kernel::test
