#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "QvSimClock.h"

namespace qv::sim {
namespace {

// Spins as a driver polling a register that never changes would, until virtual time has moved on
// by span; returns the number of turns it took.
uint64_t SpinFor(Clock& clock, Time span, const std::atomic<bool>* until = nullptr) {
  const Time start = clock.Now();
  uint64_t turns = 0;
  while (clock.Now() - start < span && !(until && until->load())) {
    clock.BusyWaitStep(0x1C, 0);
    ++turns;
  }
  return turns;
}

TEST(ClockTest, BusyWaitOfTwoHundredSecondsTakesFewSteps) {
  Clock clock(Clock::Mode::Manual);
  const Time start = clock.Now();
  const uint64_t turns = SpinFor(clock, 200 * kSecond);
  EXPECT_GE(clock.Now() - start, 200 * kSecond);
  // The step grows to a millisecond: a couple of hundred thousand turns, not two hundred million.
  EXPECT_LE(turns, 200'100u);
}

TEST(ClockTest, BusyWaitStopsAtAScheduledEventAndSeesItsEffect) {
  Clock clock(Clock::Mode::Manual);
  std::atomic<bool> done{false};
  const Time due = clock.Now() + 5 * kSecond;
  clock.Schedule(due, [&] { done = true; });
  SpinFor(clock, 60 * kSecond, &done);
  EXPECT_TRUE(done);
  EXPECT_GE(clock.Now(), due);
  EXPECT_EQ(clock.Now(), due);  // the step stopped at the event, not a millisecond past it
}

TEST(ClockTest, ChangingValuesKeepTheStepSmall) {
  Clock clock(Clock::Mode::Manual);
  SpinFor(clock, kSecond);  // a long streak
  const Time before = clock.Now();
  for (uint64_t v = 0; v < 100; ++v) clock.BusyWaitStep(0x61, v);
  // The first turn still spins on (a new location carries the streak); the 99 that each saw a
  // new value take a microsecond each, not a millisecond.
  EXPECT_EQ(clock.Now() - before, kMillisecond + 99 * kMicrosecond);
}

TEST(ClockTest, AValueGoingBackAndForthIsSpinningAndAThirdValueIsProgress) {
  Clock clock(Clock::Mode::Manual);
  // A flash part's DQ6 toggling while it erases: the step grows as for a constant value.
  Time before = clock.Now();
  for (int i = 0; i < 1000; ++i) clock.BusyWaitStep(0x10, i % 2 ? 0x40 : 0x00);
  EXPECT_GE(clock.Now() - before, 980 * kMillisecond);
  before = clock.Now();
  clock.BusyWaitStep(0x10, 0xFF);  // the array's data: the operation has ended
  clock.BusyWaitStep(0x10, 0x01);
  EXPECT_EQ(clock.Now() - before, 2 * kMicrosecond);
}

TEST(ClockTest, AdvanceRunsDueEventsBeforeReturningAndCancelledOnesNever) {
  Clock clock;
  std::atomic<int> ran{0};
  const Time now = clock.Now();
  clock.Schedule(now + kSecond, [&] { ran += 1; });
  const auto cancelled = clock.Schedule(now + kSecond, [&] { ran += 10; });
  EXPECT_TRUE(clock.Cancel(cancelled));
  EXPECT_FALSE(clock.Cancel(cancelled));
  clock.AdvanceTo(now + 2 * kSecond);
  EXPECT_EQ(ran.load(), 1);
}

TEST(ClockTest, FollowsRealTimeAndTheUptimeMovesForwardOnly) {
  Clock clock;
  const Time start = clock.Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(clock.Now() - start, 5 * kMillisecond);
  EXPECT_TRUE(clock.SetUptime(10 * 60 * kSecond));
  EXPECT_GE(clock.Now(), 10 * 60 * kSecond);
  EXPECT_FALSE(clock.SetUptime(kSecond));
  EXPECT_GE(clock.Now(), 10 * 60 * kSecond);
}

// A board whose work follows itself without end at one instant (each action schedules the next at
// its own due time), as a capture of millions of segments of no length does, beside another
// board's work. Nobody waits for it for ever: a jump past both returns once the other board's
// work has run, and the clock's own thread runs the other board's work too.
class EndlessWork {
 public:
  explicit EndlessWork(Clock::Mode mode) : clock_(mode) {}
  ~EndlessWork() { stop_ = true; }

  Clock& clock() { return clock_; }
  // Starts it at `at`, and the other board's work at `other`.
  void Start(Time at, Time other) {
    again_ = [this, at] {
      if (!stop_) clock_.Schedule(at, again_, endless_);
    };
    clock_.Schedule(at, again_, endless_);
    clock_.Schedule(other, [this] { otherRan_ = true; }, clock_.NewDomain());
  }
  bool OtherRan() const { return otherRan_; }
  void Stop() { stop_ = true; }

 private:
  // Before the clock: its thread may run an action until the clock has gone.
  std::atomic<bool> stop_{false}, otherRan_{false};
  std::function<void()> again_;
  Clock clock_;
  const Clock::Domain endless_ = clock_.NewDomain();
};

TEST(ClockTest, WorkWithoutEndAtOneInstantHoldsUpNeitherAJumpNorAnotherBoard) {
  EndlessWork work(Clock::Mode::Manual);
  const Time at = work.clock().Now() + kMillisecond;
  work.Start(at, at + kMillisecond);
  auto jump = std::async(std::launch::async, [&] {
    work.clock().AdvanceTo(at + 2 * kMillisecond);
    work.clock().Drain();
  });
  const bool returned = jump.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  work.Stop();  // lets a jump that waited for it return
  jump.wait();
  EXPECT_TRUE(returned) << "the jump waited for the endless work";
  EXPECT_TRUE(work.OtherRan());
}

TEST(ClockTest, TheClocksThreadRunsAnotherBoardsWorkBesideWorkWithoutEnd) {
  EndlessWork work(Clock::Mode::RealTime);
  const Time now = work.clock().Now();
  work.Start(now, now + kMillisecond);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!work.OtherRan() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(work.OtherRan());
}

// Boards with work due before a reader's, run by the clock's thread while the reader waits for
// its board's due action: however many actions the others have, the reader's drain returns only
// once its own has run (not once it has seen a few dozen of theirs).
TEST(ClockTest, OtherBoardsWorkDoesNotEndAReadersDrainBeforeItsActionRan) {
  constexpr int kBusyBoards = 4, kActionsEach = 40;
  // Before the clock: its thread may run an action until the clock has gone.
  std::atomic<bool> gateRuns{false}, gateOpen{false}, readerRan{false};
  std::vector<std::function<void()>> next(kBusyBoards);
  std::vector<int> left(kBusyBoards, kActionsEach);
  Clock clock(Clock::Mode::Manual);
  clock.AdvanceTo(kMillisecond);
  // The clock's thread is held at a first action until the reader waits, so that all of the
  // boards' work is due by then, and due before the reader's.
  clock.Schedule(0, [&] {
    gateRuns = true;
    while (!gateOpen) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  for (int i = 0; i < kBusyBoards; ++i) {
    next[i] = [&, i, domain = clock.NewDomain()] {
      // Long enough for the waiting reader to take the clock's lock while it runs.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (left[i]-- > 0) clock.Schedule(0, next[i], domain);
    };
    next[i]();
  }
  const Clock::Domain reader = clock.NewDomain();
  clock.Schedule(kMillisecond, [&] { readerRan = true; }, reader);
  const std::array domains{reader};
  while (!gateRuns) std::this_thread::sleep_for(std::chrono::microseconds(100));
  auto drain = std::async(std::launch::async, [&] { clock.Drain(domains); });
  while (clock.Draining() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  gateOpen = true;
  drain.wait();
  EXPECT_TRUE(readerRan) << "the drain returned before the reader's due action ran";
}

}  // namespace
}  // namespace qv::sim
