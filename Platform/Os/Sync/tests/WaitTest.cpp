#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QvChildProcess.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::os {
namespace {

using namespace std::chrono_literals;
using qv::test::ChildProcess;

// Closes the handles at the end of a test.
struct Handles {
  std::vector<HANDLE> list;
  HANDLE operator()(HANDLE h) {
    list.push_back(h);
    return h;
  }
  ~Handles() {
    for (HANDLE h : list) CloseHandle(h);
  }
};

bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(Wait, AnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  Handles keep;
  const HANDLE other = keep(CreateEvent(false, false));
  const HANDLE a = keep(CreateEvent(false, true));
  const HANDLE b = keep(CreateSemaphore(1, 1));
  const HANDLE set[] = {other, a, b};
  EXPECT_EQ(WaitForMultipleObjects(3, set, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(Signalled(a));  // consumed
  EXPECT_EQ(WaitForMultipleObjects(3, set, false, 0), WAIT_OBJECT_0 + 2);  // b was left signalled
  EXPECT_EQ(WaitForMultipleObjects(3, set, false, 0), WAIT_TIMEOUT);
}

TEST(Wait, AllTakesNothingUntilEveryObjectIsSignalled) {
  Handles keep;
  const HANDLE semaphore = keep(CreateSemaphore(1, 5));
  const HANDLE gate = keep(CreateEvent(true, false));
  const HANDLE set[] = {semaphore, gate};
  EXPECT_EQ(WaitForMultipleObjects(2, set, true, 20), WAIT_TIMEOUT);
  int32_t previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 1);  // the timed-out wait took nothing

  ASSERT_TRUE(SetEvent(gate));
  EXPECT_EQ(WaitForMultipleObjects(2, set, true, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(Signalled(gate));  // manual reset: left set
  EXPECT_TRUE(Signalled(semaphore));  // one of the two counts is left
  EXPECT_FALSE(Signalled(semaphore));
}

TEST(Wait, AllWakesWhenTheLastObjectIsSignalledByAnotherThread) {
  Handles keep;
  const HANDLE first = keep(CreateEvent(false, true));
  const HANDLE second = keep(CreateEvent(false, false));
  Thread setter([&](HANDLE) {
    Sleep(20);
    SetEvent(second);
  });
  const HANDLE set[] = {first, second};
  EXPECT_EQ(WaitForMultipleObjects(2, set, true, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(first));  // both auto-reset events were consumed together
  EXPECT_FALSE(Signalled(second));
}

TEST(Wait, AutoResetEventWakesExactlyOneOfTwoWaiters) {
  Handles keep;
  const HANDLE event = keep(CreateEvent(false, false));
  std::atomic<int> woken{0};
  const auto waiter = [&](HANDLE) {
    if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++woken;
  };
  Thread one(waiter), two(waiter);
  Sleep(20);
  ASSERT_TRUE(SetEvent(event));
  while (woken == 0) Sleep(1);
  Sleep(50);
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(SetEvent(event));
  one.Join(INFINITE);
  two.Join(INFINITE);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(Signalled(event));
}

TEST(Wait, ManualResetEventWakesEveryWaiterAndStaysSet) {
  Handles keep;
  const HANDLE event = keep(CreateEvent(true, false));
  std::atomic<int> woken{0};
  const auto waiter = [&](HANDLE) {
    if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++woken;
  };
  Thread one(waiter), two(waiter);
  Sleep(20);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_TRUE(one.Join(5000));
  EXPECT_TRUE(two.Join(5000));
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(Signalled(event));
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_FALSE(Signalled(event));
}

TEST(Wait, TimeOutReturnsAfterTheTimeOut) {
  Handles keep;
  const HANDLE event = keep(CreateEvent(false, false));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LT(elapsed, 1000ms);  // roughly: far below, whatever the load of the machine
}

TEST(Wait, RefusedWaits) {
  Handles keep;
  const HANDLE event = keep(CreateEvent(false, false));
  const HANDLE mutex = keep(CreateMutex(false));
  const HANDLE closed = CreateEvent(false, false);
  CloseHandle(closed);
  const std::vector<HANDLE> many(65, event);
  struct Case {
    const char* what;
    std::vector<HANDLE> handles;
    bool all;
    uint32_t error;
  } cases[] = {
      {"no handles", {}, false, ERROR_INVALID_PARAMETER},
      {"65 handles", many, false, ERROR_INVALID_PARAMETER},
      {"handle 0", {0}, false, ERROR_INVALID_HANDLE},
      {"closed handle", {event, closed}, false, ERROR_INVALID_HANDLE},
      {"mutex among others", {event, mutex}, false, ERROR_NOT_SUPPORTED},
      {"same handle twice in wait-all", {event, event}, true, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<uint32_t>(c.handles.size()), c.handles.data(), c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(Semaphore, CountsUpToItsMaximum) {
  Handles keep;
  EXPECT_EQ(CreateSemaphore(3, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const HANDLE semaphore = keep(CreateSemaphore(1, 3));
  int32_t previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Signalled(semaphore)) << i;
  EXPECT_FALSE(Signalled(semaphore));
}

TEST(Timer, RelativeDueTimeSignalsOnceAndAutoResetTakesIt) {
  Handles keep;
  const HANDLE timer = keep(CreateWaitableTimer(false));
  // Not signalled before its due time: judged by the time the wait ended, which a loaded machine
  // only makes later (a look right after the set may come after the due time already).
  const auto set = std::chrono::steady_clock::now();
  ASSERT_TRUE(SetWaitableTimer(timer, -20 * 10'000, 0));  // 20 ms
  EXPECT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
  EXPECT_GE(std::chrono::steady_clock::now() - set, 20ms);
  EXPECT_EQ(WaitForSingleObject(timer, 60), WAIT_TIMEOUT);
}

TEST(Timer, PeriodicTimerFiresUntilCancelled) {
  Handles keep;
  const HANDLE timer = keep(CreateWaitableTimer(false));
  ASSERT_TRUE(SetWaitableTimer(timer, -10 * 10'000, 10));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0) << i;
  ASSERT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 50), WAIT_TIMEOUT);
}

TEST(Timer, ManualResetTimerStaysSignalled) {
  Handles keep;
  const HANDLE timer = keep(CreateWaitableTimer(true));
  ASSERT_TRUE(SetWaitableTimer(timer, 0, 0));  // due at once
  EXPECT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
  EXPECT_TRUE(Signalled(timer));
  ASSERT_TRUE(SetWaitableTimer(timer, -10'000'000, 0));  // setting again clears it
  EXPECT_FALSE(Signalled(timer));
}

TEST(Handles, AreDescriptorsAboveTwoClosedOnExecAndDuplicable) {
  ::close(0);  // a free descriptor 0 must not become a handle
  struct RestoreStandardInput {
    ~RestoreStandardInput() { ::open("/dev/null", O_RDONLY); }  // takes 0 again for later tests
  } restore;
  Handles keep;
  const HANDLE event = keep(CreateEvent(false, false));
  EXPECT_GE(event, 3);
  EXPECT_TRUE(::fcntl(static_cast<int>(event), F_GETFD) & FD_CLOEXEC);
  const HANDLE copy = keep(DuplicateHandle(event));
  ASSERT_NE(copy, 0);
  EXPECT_NE(copy, event);
  ASSERT_TRUE(SetEvent(copy));
  EXPECT_TRUE(Signalled(event));  // one object, and the copy keeps it auto-reset
  EXPECT_FALSE(Signalled(copy));
  EXPECT_TRUE(CloseHandle(copy));
  keep.list.pop_back();
  EXPECT_FALSE(CloseHandle(copy));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The waiter closes the event as soon as the signal woke it, while the signalling thread may
// still be inside SetEvent: the signal's use of the descriptor ends before the close takes it
// (the race checker sees any overlap), and a handle closed meanwhile is refused.
TEST(Handles, AnEventClosedByTheWaiterItWokeOutlivesTheSignal) {
  for (int round = 0; round < 500; ++round) {
    const HANDLE event = CreateEvent(false, false);
    ASSERT_NE(event, 0);
    std::thread signaller([event] { EXPECT_TRUE(SetEvent(event)); });
    ASSERT_EQ(WaitForSingleObject(event, 10'000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
    signaller.join();
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

// Whether a thread of this process is blocked in ppoll (a wait in progress).
bool BlockedInPoll(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_ppoll;
}

// Another thread closes a handle while a wait on it is in progress, and a new object may take a
// freed descriptor number at once: the wait goes on with the object it waits for (a duplicate's
// signal ends it and is taken) and never touches the new object.
TEST(Handles, AHandleClosedDuringAWaitKeepsItsObjectForTheWait) {
  Handles keep;
  const HANDLE event = CreateEvent(false, false);
  const HANDLE copy = keep(DuplicateHandle(event));
  std::atomic<pid_t> waiterTid{0};
  std::atomic<uint32_t> result{WAIT_FAILED};
  std::thread waiter([&] {
    waiterTid = ::gettid();
    result = WaitForSingleObject(event, 10'000);
  });
  while (waiterTid == 0 || !BlockedInPoll(waiterTid)) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(CloseHandle(event));
  const HANDLE newcomer = keep(CreateEvent(false, true));  // set: a wait that took it would show
  ASSERT_TRUE(SetEvent(copy));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(copy));  // the wait took its own object's signal
  EXPECT_TRUE(Signalled(newcomer));
  EXPECT_FALSE(SetEvent(event));
}

TEST(Handles, EventHandlesAreToldFromOtherKindsAlsoForForeignDescriptors) {
  Handles keep;
  // Descriptors this process did not create through the layer, as a received one would be.
  const HANDLE foreignEvent = keep(::eventfd(0, EFD_CLOEXEC));
  const HANDLE foreignSemaphore = keep(::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE));
  struct Case {
    const char* what;
    HANDLE handle;
    bool event;
  } cases[] = {
      {"auto-reset event", keep(CreateEvent(false, false)), true},
      {"manual-reset event", keep(CreateEvent(true, false)), true},
      {"named event", keep(CreateEvent(false, false, "Global\\kind-test")), true},
      {"foreign eventfd", foreignEvent, true},
      {"semaphore", keep(CreateSemaphore(0, 1)), false},
      {"foreign semaphore eventfd", foreignSemaphore, false},
      {"timer", keep(CreateWaitableTimer(false)), false},
      {"mutex", keep(CreateMutex(false)), false},
      {"no handle", 0, false},
      {"standard output", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsEventHandle(c.handle), c.event);
  }
  ASSERT_TRUE(SetEvent(foreignEvent));  // a foreign event can be set and waited for
  EXPECT_TRUE(Signalled(foreignEvent));
}

// A fork costs the race checker a few hundred milliseconds: fewer rounds there.
#ifdef QV_THREAD_SANITIZER
constexpr int kForkRounds = 10;
#else
constexpr int kForkRounds = 50;
#endif

// A process forked while other threads create, signal and close handles: the child makes, signals
// and closes handles of its own (as the libraries' exit handlers do) and ends, every time, never
// waiting for a thread it does not have. A child still running after 10 s is stuck.
TEST(Handles, AChildForkedWhileOtherThreadsUseHandlesUsesItsOwn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 2; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        const HANDLE event = CreateEvent(false, false);
        SetEvent(event);
        WaitForSingleObject(event, 0);
        CloseHandle(event);
      }
    });
  }
  int stuck = 0, failed = 0;
  for (int round = 0; round < kForkRounds && stuck == 0; ++round) {
    // A child that does not end in time is killed with its object.
    ChildProcess child([](ChildProcess&) {
      const HANDLE own = CreateEvent(false, false);
      return own && SetEvent(own) && WaitForSingleObject(own, 0) == WAIT_OBJECT_0 && CloseHandle(own) ? 0 : 1;
    });
    ASSERT_GT(child.pid(), 0);
    const std::optional<int> exitCode = child.Join(10s);
    if (!exitCode) {
      ++stuck;
    } else if (*exitCode != 0) {
      ++failed;
    }
  }
  stop = true;
  for (std::thread& user : users) user.join();
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace qv::os
