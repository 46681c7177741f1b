#include <gtest/gtest.h>

#include <atomic>

#include "QvChildProcess.h"
#include "QvLockWord.h"
#include "QvProcess.h"
#include "QvSharedRegion.h"
#include "QvThread.h"

namespace qv::os {
namespace {

using qv::test::ChildProcess;

// A table in shared memory as the system lays them out: data, then the lock word.
struct Table {
  uint64_t counter;
  uint32_t lockWord;
};

TEST(LockWord, ExcludesOtherThreadsOfTheHoldingProcess) {
  Table table{};
  constexpr int kRounds = 20000;
  const auto work = [&](HANDLE) {
    for (int i = 0; i < kRounds; ++i) {
      LockWordGuard guard(table.lockWord);
      table.counter = table.counter + 1;  // not atomic: only the lock keeps the count right
    }
  };
  {
    Thread a(work), b(work), c(work);
  }
  EXPECT_EQ(table.counter, 3u * kRounds);
  EXPECT_EQ(table.lockWord, 0u);
}

TEST(LockWord, HolderKilledWhileHoldingItLeavesItAbandonedToTheNextTaker) {
  auto region = SharedRegion::Open("Global\\locked-table", sizeof(Table));
  ASSERT_TRUE(region);
  auto* table = static_cast<Table*>(region.data());
  ChildProcess child([](ChildProcess& self) {
    auto mine = SharedRegion::Open("Global\\locked-table", sizeof(Table));
    if (!mine || AcquireLockWord(static_cast<Table*>(mine.data())->lockWord) != LockWordResult::Acquired) return 1;
    self.Ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_EQ(table->lockWord, static_cast<uint32_t>(child.pid()));
  child.Kill();  // not reaped yet: a zombie holds no lock either
  {
    LockWordGuard guard(table->lockWord);
    EXPECT_TRUE(guard.abandoned());
    EXPECT_EQ(table->lockWord, GetCurrentProcessId());
  }
  EXPECT_EQ(table->lockWord, 0u);
  EXPECT_EQ(AcquireLockWord(table->lockWord), LockWordResult::Acquired);
  ReleaseLockWord(table->lockWord);
}

}  // namespace
}  // namespace qv::os
