/*
 * Runs real threads to test their handles, exit codes, stop requests and priorities, and checks
 * the tick and performance counters around a sleep. The thread bodies block on an event, so a test
 * can look at a thread that is surely still running before it lets it finish. Waits for an
 * expected end are bounded at 5000 ms, so a lost signal shows as a failed expectation and not as a
 * hang there.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "QvSync.h"
#include "QvThread.h"

namespace qv::os {
namespace {

// Shared by a test and its thread. It lives on the test's stack, so the test waits for the
// thread's end before it returns.
struct Routine {
  HANDLE go;
  // Atomic because the new thread writes it while the test holds the same object.
  std::atomic<uint32_t> seenId{0};
};

uint32_t WaitThenReturn42(void* raw) {
  auto* routine = static_cast<Routine*>(raw);
  routine->seenId = GetCurrentThreadId();
  WaitForSingleObject(routine->go, INFINITE);
  return 42;
}

TEST(Thread, HandleIsSignalledWhenTheRoutineReturnsAndCarriesItsResult) {
  Routine routine{CreateEvent(true, false)};
  uint32_t id = 0;
  const HANDLE thread = CreateThread(WaitThenReturn42, &routine, &id);
  ASSERT_NE(thread, 0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(GetThreadId(thread), id);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The routine is still blocked on go, so this wait has to run out; a handle signalled too early
  // would show here.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  SetEvent(routine.go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(routine.seenId, id);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(thread);
  CloseHandle(routine.go);
}

TEST(Thread, ClosingTheHandleDetachesARunningThread) {
  Routine routine{CreateEvent(true, false)};
  const HANDLE thread = CreateThread(WaitThenReturn42, &routine);
  ASSERT_NE(thread, 0);
  // A second handle to the same thread, taken before the first is closed, so that the thread's end
  // can still be observed.
  const HANDLE watcher = DuplicateHandle(thread);
  ASSERT_TRUE(CloseHandle(thread));
  // The descriptor number may now be reused by a new object; the thread must not signal it.
  const HANDLE reused = CreateEvent(true, false);
  SetEvent(routine.go);
  EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
  // Nobody sets this event, and a timeout of 0 just polls it.
  EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_TIMEOUT);
  for (HANDLE h : {watcher, reused, routine.go}) CloseHandle(h);
}

TEST(Thread, ThreadIgnoringItsStopRequestIsReportedByATimedJoin) {
  const HANDLE reallyStop = CreateEvent(true, false);
  // The body ignores the stop handle it is passed, so RequestStop cannot end it and the short Join
  // times out until reallyStop is set.
  Thread stubborn([&](HANDLE) { WaitForSingleObject(reallyStop, INFINITE); });
  stubborn.RequestStop();
  EXPECT_FALSE(stubborn.Join(50));
  SetEvent(reallyStop);
  EXPECT_TRUE(stubborn.Join(5000));

  Thread obedient([](HANDLE stop) { WaitForSingleObject(stop, INFINITE); });
  obedient.RequestStop();
  EXPECT_TRUE(obedient.Join(5000));
  CloseHandle(reallyStop);
}

TEST(Thread, PriorityIsAppliedAsFarAsTheSystemAllows) {
  Thread thread([](HANDLE stop) { WaitForSingleObject(stop, INFINITE); }, THREAD_PRIORITY_LOWEST);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, thread.id()), 10);  // lowering is always allowed
  EXPECT_TRUE(SetThreadPriority(thread.handle(), THREAD_PRIORITY_TIME_CRITICAL));  // best effort
  // 7 is not an accepted priority level, so the call fails and leaves its reason in the last
  // error.
  EXPECT_FALSE(SetThreadPriority(thread.handle(), 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Time, SleepAdvancesTheTickCountAndTheCounter) {
  int64_t frequency = 0, before = 0, after = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  const uint32_t ticks = GetTickCount();
  Sleep(30);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  // Multiplying before dividing keeps the fraction: 300000 counts at 10000000 per second give 30
  // ms.
  EXPECT_GE((after - before) * 1000 / frequency, 30);
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - ticks), 29u);  // unsigned difference: wraps
}

}  // namespace
}  // namespace qv::os
