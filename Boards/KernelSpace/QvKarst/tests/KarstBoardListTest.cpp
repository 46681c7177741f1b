// QvKarstWdm in the kernel host: the driver's list of boards changing beside the requests that
// walk it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DriverHostTest.h"
#include "KarstClient.h"
#include "KarstPackage.h"
#include "QvTestSupport.h"

namespace qv::kdrv::test {
namespace {

class KarstBoardListTest : public DriverHostTest {
 protected:
  bool InstallPackage() override { return InstallFreshKarstPackage(); }
};

// One handle counts (and so regroups) the systems again and again while another board is removed
// and added again: each count sees one board or both, never a board half gone, and the host ends
// without a fault (the thread tree finds a list changed beside a count as a data race).
TEST_F(KarstBoardListTest, CountsGoOnWhileAnotherBoardIsRemovedAndAddedAgain) {
  ASSERT_TRUE(Command("add-device 0 Karst"));
  ASSERT_TRUE(Command("add-device 1 Karst"));
  Client first(kSystemDevice);
  ASSERT_TRUE(first.valid());
  std::atomic<bool> done{false};
  std::atomic<int> counts{0}, unexpected{0};
  std::thread counter([&] {
    while (!done) {
      const QVDRV_SYSTEM_COUNT_OUT out = first.Count(1);
      if (out.Status != 1 || out.Count < 1 || out.Count > 2) ++unexpected;
      ++counts;
    }
  });
  for (int round = 0; round < 10; ++round) {
    // Each removal and addition meets counts: the counter has moved on since the last.
    const int before = counts;
    EXPECT_TRUE(qv::test::WaitUntil([&] { return counts > before; }, std::chrono::milliseconds(1)));
    ASSERT_TRUE(Command("remove-device 1"));
    ASSERT_TRUE(Command("add-device 1 Karst"));
  }
  done = true;
  counter.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(first.Count(1).Count, 2);
}

}  // namespace
}  // namespace qv::kdrv::test
