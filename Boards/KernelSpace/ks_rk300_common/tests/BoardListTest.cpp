// An older-generation driver in the kernel host on two Imber boards: the driver's list of boards
// changing beside the counts that walk it.
#include <atomic>
#include <chrono>
#include <thread>

#include "QvTestSupport.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::test {
namespace {

class Rk300BoardListTest : public FamilyHostTest {
 protected:
  Rk300BoardListTest() : FamilyHostTest("QvImber") {}
  bool Command(const std::string& command) {
    std::string reply;
    const bool ok = host.control.Ok(command, &reply);
    if (!ok) ADD_FAILURE() << command << ": " << reply;
    return ok;
  }
};

// One handle counts the systems again and again, each count regrouping (the grouping alternates,
// so every count dismantles the table and gathers the boards anew), while the other board is
// removed and added again: each count sees one board or both, never a board half gone, and the
// host ends without a fault (the thread tree finds a list changed beside a count as a data race).
TEST_F(Rk300BoardListTest, CountsGoOnWhileAnotherBoardIsRemovedAndAddedAgain) {
  StartHost("slot 0 Imber\nslot 1 Imber\n");
  Client first(BoardDevice(0));
  ASSERT_TRUE(first.valid());
  std::atomic<bool> done{false};
  std::atomic<int> counts{0}, unexpected{0};
  std::thread counter([&] {
    for (uint16_t mode = 0; !done; mode ^= 1) {
      const QVDRV_SYSTEM_COUNT_OUT out = first.Count(mode);
      if (out.Status != 1 || out.Count < 1 || out.Count > 2) ++unexpected;
      ++counts;
    }
  });
  for (int round = 0; round < 5; ++round) {
    // Each removal and addition meets counts: the counter has moved on since the last.
    const int before = counts;
    EXPECT_TRUE(qv::test::WaitUntil([&] { return counts > before; }, std::chrono::milliseconds(1)));
    if (!Command("remove-device 1") || !Command("add-device 1 Imber")) break;
  }
  done = true;
  counter.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(first.Count(0).Count, 2);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
