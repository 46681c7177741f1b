/*
 * Checks that a name leads to one shared kernel-style object: creating or opening it again yields
 * another handle with the first one's kind, state, count or owner. The tests look at this through
 * two handles in one process, from a second thread where ownership matters, and from a child
 * process. A named object goes away with its last handle, so each test closes its handles at the
 * end.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "QvChildProcess.h"
#include "QvSync.h"
#include "QvThread.h"

namespace qv::os {
namespace {

using qv::test::ChildProcess;

// The zero timeout makes this a look that doesn't block, but a successful look still takes an
// auto-reset signal, a semaphore count or a mutex level. The order of calls in the tests therefore
// matters.
bool SignalledByPoll(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(NamedEvent, SecondCreateOpensTheFirstAndReportsItExisted) {
  const HANDLE first = CreateEvent(true, false, "Global\\refresh");
  ASSERT_NE(first, 0);
  // A successful create sets the last error too, and that is how new and existing objects are told
  // apart; read it before another call of the layer.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  const HANDLE second = CreateEvent(false, true, "Global\\refresh");  // kind and state are the first's
  ASSERT_NE(second, 0);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(SignalledByPoll(first));
  ASSERT_TRUE(SetEvent(second));
  EXPECT_TRUE(SignalledByPoll(first));
  EXPECT_TRUE(SignalledByPoll(second));  // manual reset, as created
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(OpenEvent("Global\\refresh"), 0);  // gone with its last handle
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedEvent, NamespacesAndKindsAreKeptApart) {
  const HANDLE global = CreateEvent(false, false, "Global\\x");
  const HANDLE local = CreateEvent(false, false, "x");
  ASSERT_NE(global, 0);
  ASSERT_NE(local, 0);
  // This is the result of the second create; had both names met, it would be ERROR_ALREADY_EXISTS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // "x" is not "Global\x"
  // Opening doesn't create, so a handle here shows that a bare name and its "Local\" form are the
  // same.
  const HANDLE sameLocal = OpenEvent("Local\\x");
  EXPECT_NE(sameLocal, 0);
  EXPECT_EQ(CreateMutex(false, "Global\\x"), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEvent("Global\\X"), 0);  // names are case sensitive
  for (HANDLE h : {global, local, sameLocal}) CloseHandle(h);
}

TEST(NamedEvent, ReachesAnotherProcess) {
  const HANDLE event = CreateEvent(false, false, "VeskRefresh");
  ASSERT_NE(event, 0);
  // The event exists before the child starts, so the child's create must find it. The body's
  // return value comes back through Join: 1 means the event was not found, 2 that it could not be
  // set.
  ChildProcess child([](ChildProcess&) {
    const HANDLE h = CreateEvent(false, false, "VeskRefresh");
    if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    return SetEvent(h) ? 0 : 2;
  });
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(child.Join(), 0);
  EXPECT_FALSE(SignalledByPoll(event));  // auto reset, as created
  CloseHandle(event);
}

TEST(NamedSemaphore, SharesItsCountAndMaximum) {
  const HANDLE first = CreateSemaphore(1, 2, "Global\\slots");
  const HANDLE second = OpenSemaphore("Global\\slots");
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  int32_t previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(second, 1, &previous));
  EXPECT_EQ(previous, 1);
  // The count went from 1 to 2, the maximum, so one more is refused and changes nothing. The looks
  // below then succeed twice, through either handle, and fail the third time.
  EXPECT_FALSE(ReleaseSemaphore(second, 1));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(SignalledByPoll(first));
  EXPECT_TRUE(SignalledByPoll(second));
  EXPECT_FALSE(SignalledByPoll(first));
  CloseHandle(first);
  CloseHandle(second);
}

TEST(Mutex, IsRecursiveForItsOwnerAndRefusedToOthers) {
  // Created owned, which is the first level; the wait below adds a second. Two releases therefore
  // succeed and the third is refused.
  const HANDLE mutex = CreateMutex(true, "Global\\RmMapMutex");
  ASSERT_NE(mutex, 0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owner: a second level
  std::atomic<uint32_t> otherWait{0};
  // Starts as true so that the false expected below can only come from the thread.
  std::atomic<bool> otherRelease{true};
  Thread([&](HANDLE) {
    otherRelease = ReleaseMutex(mutex);
    otherWait = WaitForSingleObject(mutex, 30);
  }).Join(INFINITE);
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // With both levels released another thread can lock it, and must release it itself, as ownership
  // belongs to the thread.
  Thread([&](HANDLE) {
    otherWait = WaitForSingleObject(mutex, 1000);
    ReleaseMutex(mutex);
  }).Join(INFINITE);
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(Mutex, OwnerKilledWhileHoldingItLeavesItAbandonedToTheNextLocker) {
  const HANDLE mutex = CreateMutex(false, "VeskDemoDllMutex");
  ASSERT_NE(mutex, 0);
  ChildProcess child([](ChildProcess& self) {
    const HANDLE h = OpenMutex("VeskDemoDllMutex");
    if (!h || WaitForSingleObject(h, 1000) != WAIT_OBJECT_0) return 1;
    // Reported only once the lock is held, so the parent's zero-timeout look after WaitReady has
    // to time out.
    self.Ready();
    // Keeps the child alive as owner until it is killed, so the mutex is never released in the
    // normal way.
    for (;;) Sleep(1000);
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  child.Kill();
  EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));  // the caller owned it
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // and it works on
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

}  // namespace
}  // namespace qv::os
