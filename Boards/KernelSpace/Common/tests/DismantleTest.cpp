// A system's record outlives every DPC its boards' interrupts queued: the sanitizer trees run it
// again, where a DPC that read a freed record would fail the test.
#include <atomic>
#include <chrono>

#include "BoardFixture.h"
#include "QvKarstDevice.h"

namespace qv::kdrv::test {
namespace {

// A board whose DPC reads its system's record a while after it was queued.
class SlowDpcDevice final : public karst::CKarstDevice {
 public:
  using CKarstDevice::CKarstDevice;
  void InterruptDpc() override {
    const KERNEL_SYSTEM_RECORD* record = systemRecord();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (record) seenState = record->state;
    ran = true;
  }
  std::atomic<bool> ran{false};
  std::atomic<uint32_t> seenState{0};
};

class SlowDpcTest : public BoardTest {
 protected:
  SlowDpcTest() : BoardTest(FamilyMaking<SlowDpcDevice>(karst::kKarstFamily)) {}
};

TEST_F(SlowDpcTest, ARemovedBoardsSystemGoesOnlyAfterItsInterruptsAndDpcs) {
  std::string error;
  ASSERT_TRUE(machine.cables().AddChain({0, 1}, &error)) << error;
  auto& master = static_cast<SlowDpcDevice&>(Start(0));
  auto& slave = static_cast<SlowDpcDevice&>(Start(1));
  ASSERT_EQ(driver->CountSystems(0).Count, 1);
  ASSERT_TRUE(master.interrupt().connected());
  ASSERT_TRUE(slave.interrupt().connected());
  ASSERT_TRUE(master.dpc().Queue());
  Remove(1);
  EXPECT_TRUE(master.ran);
  EXPECT_FALSE(master.interrupt().connected());
  EXPECT_EQ(master.systemRecord(), nullptr);
  EXPECT_EQ(driver->systemTable(), nullptr);
}

}  // namespace
}  // namespace qv::kdrv::test
