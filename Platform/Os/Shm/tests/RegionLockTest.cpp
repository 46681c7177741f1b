// The lock of a shared table: it keeps out other threads and processes, goes with a holder that
// dies, cannot be taken by writing into the table, and a waiter gives up after its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "QvChildProcess.h"
#include "QvSharedRegion.h"
#include "QvThread.h"

namespace qv::os {
namespace {

using qv::test::ChildProcess;
using namespace std::chrono_literals;

// A table in shared memory as the system lays them out: data, then a lock word no lock reads.
struct Table {
  uint64_t counter;
  uint32_t lockWord;
};

TEST(RegionLock, ExcludesOtherThreadsAndProcesses) {
  auto region = SharedRegion::Open("Global\\counted-table", sizeof(Table));
  ASSERT_TRUE(region);
  auto* table = static_cast<Table*>(region.data());
  constexpr int kRounds = 2000;
  const auto count = [](SharedRegion& mine) {
    auto* t = static_cast<Table*>(mine.data());
    for (int i = 0; i < kRounds; ++i) {
      const RegionLock lock(mine);
      if (!lock.held()) return false;
      t->counter = t->counter + 1;  // not atomic: only the lock keeps the count right
    }
    return true;
  };
  ChildProcess child([&](ChildProcess&) {
    auto mine = SharedRegion::Open("Global\\counted-table", sizeof(Table));
    return mine && count(mine) ? 0 : 1;
  });
  {
    const auto work = [&](HANDLE) { EXPECT_TRUE(count(region)); };
    Thread a(work), b(work);
  }
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(table->counter, 3u * kRounds);
}

TEST(RegionLock, GoesWithAHolderThatDiesAndCannotBeForged) {
  auto region = SharedRegion::Open("Global\\locked-table", sizeof(Table));
  ASSERT_TRUE(region);
  ChildProcess holder([](ChildProcess& self) {
    auto mine = SharedRegion::Open("Global\\locked-table", sizeof(Table));
    const RegionLock lock(mine);
    if (!lock.held()) return 1;
    self.Ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(holder.WaitReady());
  {
    // A holder that keeps the lock delays a waiter by the waiter's limit, no more.
    const auto asked = std::chrono::steady_clock::now();
    const RegionLock lock(region, 200ms);
    EXPECT_FALSE(lock.held());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }
  holder.Kill();  // not reaped yet: a zombie holds no lock either
  EXPECT_TRUE(RegionLock(region, 5s).held());
  holder.Join();
  // What a peer writes into the table's memory (a live process's id in its lock word) takes no
  // lock.
  static_cast<Table*>(region.data())->lockWord = 1;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(RegionLock(region, 5s).held());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace qv::os
