// The rules the framework checks, and the time services on the virtual clock.
#include <atomic>
#include <thread>
#include <vector>

#include "KernelFixture.h"

namespace qv::kernel::test {
namespace {

TEST_F(KernelTest, WhatNeedsPassiveLevelIsRefusedAtDispatchLevel) {
  SpinLock lock;
  KernelEvent event;
  const int64_t oneSecond = -10'000'000;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"sleep", [] { DelayExecution(-10'000); }},
      {"paged pool", [] { FreePool(AllocatePool(PagedPool, 16, PoolTag("Test"))); }},
      {"wait with a time-out", [&] { event.Wait(&oneSecond); }},
      {"registry", [] { RegistryKey key; key.Open(u"\\Registry\\Machine\\SYSTEM"); }},
      {"file", [] { DriverFile file; file.Open(u"\\SystemRoot\\System32\\Drivers\\x.bin"); }},
      {"spin lock taken twice", [&] {
         SpinLockGuard held(lock);
         lock.Acquire();
       }},
  };
  for (const auto& [what, call] : cases) {
    const KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
    EXPECT_THROW(call(), RuleViolation) << what;
    LowerIrql(previous);
  }
  // Holding a spin lock is DISPATCH_LEVEL too.
  {
    SpinLockGuard held(lock);
    EXPECT_EQ(CurrentIrql(), DISPATCH_LEVEL);
    EXPECT_THROW(DelayExecution(-10'000), RuleViolation);
  }
  EXPECT_EQ(CurrentIrql(), PASSIVE_LEVEL);
  EXPECT_NO_THROW(DelayExecution(-10'000));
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
  EXPECT_THROW(FreePool(&notPool[4]), RuleViolation);
}

}  // namespace
}  // namespace qv::kernel::test
