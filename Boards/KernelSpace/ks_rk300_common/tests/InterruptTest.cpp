// Interrupts, DPC and polling thread on bare boards, the status bits raised by the test as the
// capture engine would: the trigger and end events, the done latch, the trigger watchdog, the busy
// test and the release of an acquired system.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "QvSync.h"
#include "Rk300Fixture.h"
#include "RuntimeServices.h"

namespace qv::kdrv::rk300::test {
namespace {

using namespace qv::kernel;
using namespace std::chrono_literals;

// Waits in real time for what other threads (ISR, DPC, polling thread) do.
template <typename Condition>
bool Eventually(Condition condition) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

bool Signalled(HANDLE event) { return os::WaitForSingleObject(event, 0) == os::WAIT_OBJECT_0; }

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class Rk300InterruptTest : public Rk300Test {
 protected:
  RK300_SYSTEM_RECORD& System(unsigned slot, const std::string& attributes = "") {
    Start(slot, attributes);
    EXPECT_EQ(driver->BuildSystemTable(0), 1);
    return driver->systemTable()[0];
  }
  UserEvent* Reference(HANDLE event) {
    ProcessScope scope(self);
    UserEvent* referenced = nullptr;
    EXPECT_EQ(ReferenceEventByHandle(static_cast<uint64_t>(event), &referenced), STATUS_SUCCESS);
    return referenced;
  }
  // What the family's capture start does to the board's latches.
  void Arm(CRk300Base& hw) {
    hw.flags |= CRk300Base::kArmed;
    hw.waitingForTrigger = 1;
    hw.armedPending = 1;
  }

  ~Rk300InterruptTest() override { self->Dereference(); }

  // The test process as the caller whose event handles the driver takes over.
  KernelProcess* self = runtime.processes().Attach(static_cast<uint32_t>(::getpid()));
};

TEST_F(Rk300InterruptTest, TriggerInterruptSignalsTriggerThenEndEventOncePerAcquisition) {
  RK300_SYSTEM_RECORD& system = System(0);
  CRk300Base& hw = Device(0).hardware();
  ASSERT_TRUE(hw.interruptConnected);
  constexpr uint16_t kDelay = 500;  // PitDelay units: 50 ms
  system.triggerToEndDelay = kDelay;
  const HANDLE trigger = os::CreateEvent(false, false), end = os::CreateEvent(false, false);
  SetUserEvent(system, 0, Reference(trigger));
  SetUserEvent(system, 1, Reference(end));
  hw.EnableInterruptSource(CRk300Base::kSourceTrigger);
  hw.source3Enabled = true;

  for (int acquisition = 0; acquisition < 2; ++acquisition) {
    SCOPED_TRACE(acquisition);
    Arm(hw);
    BeginAcquisition(system, -1);
    EXPECT_TRUE(hw.IsAcquisitionBusy());
    ClearLog();
    Control("status raise 0x400");
    ASSERT_TRUE(Eventually([&] { return Signalled(trigger); }));
    EXPECT_EQ(hw.doneLatch, 1);
    bool acknowledged = false;
    for (const auto& w : BoardWrites()) acknowledged |= w.address == board::kInterruptStatus && w.value == board::kTriggered;
    EXPECT_TRUE(acknowledged);
    // The end event waits for the trigger-to-end delay; meanwhile the board is busy.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Signalled(end));
    EXPECT_TRUE(hw.IsAcquisitionBusy());
    Advance(sim::Time{kDelay} * 1000 - 10'000);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Signalled(end));
    // The delay has run out, but the board has not ended its capture: no end yet.
    Advance(20'000);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Signalled(end));
    Advance(200'000);  // the post-trigger timer counts whole ticks of 15.6 ms
    EXPECT_TRUE(hw.IsAcquisitionBusy());
    Control("status raise 0x300");
    Advance(10'000);
    ASSERT_TRUE(Eventually([&] { return Signalled(end); }));
    EXPECT_FALSE(hw.IsAcquisitionBusy());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(Signalled(trigger));
    EXPECT_FALSE(Signalled(end));
    Control("status raise 0x0");
    // The next capture triggers and ends anew.
    hw.WriteRegister(board::kInterruptStatus, board::kTriggered | board::kCaptureEnded | board::kPostTriggerDone);
  }
  ReleaseAcquisition(system);
  os::CloseHandle(trigger);
  os::CloseHandle(end);
}

TEST_F(Rk300InterruptTest, InterruptThatIsNotTheBoardsIsNotClaimed) {
  CRk300Device& device = Start(0);
  EXPECT_FALSE(device.InterruptService());
}

TEST_F(Rk300InterruptTest, PollingThreadLatchesTheEndOnceAndSleeps) {
  RK300_SYSTEM_RECORD& system = System(0, "irq=none");
  CRk300Base& hw = Device(0).hardware();
  EXPECT_FALSE(hw.interruptConnected);
  ASSERT_TRUE(StartPollingThread(system));
  Arm(hw);
  BeginAcquisition(system, -1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hw.doneLatch, 0);
  EXPECT_TRUE(system.wake.ReadState());
  Control("status raise 0x700");
  // The thread looks at the board again within a millisecond of the board's time.
  Advance(sim::kMillisecond);
  ASSERT_TRUE(Eventually([&] { return hw.doneLatch == 1 && !system.wake.ReadState(); }));
  ReleaseAcquisition(system);
  EXPECT_EQ(system.pollingThread, nullptr);
}

// While the trigger keeps it waiting the thread sleeps between its looks: it spins no processor
// and, the clock standing still, moves it no further than its first look's status reads do (a
// thread that yielded and looked again at once jumped the clock at every round).
TEST_F(Rk300InterruptTest, AnArmedPollingThreadSleepsUntilTheBoardsTimeMoves) {
  RK300_SYSTEM_RECORD& system = System(0, "irq=none");
  CRk300Base& hw = Device(0).hardware();
  ASSERT_TRUE(StartPollingThread(system));
  Arm(hw);
  const sim::Time armed = Now();
  BeginAcquisition(system, 600 * sim::kSecond);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(Now() - armed, 10 * sim::kMillisecond);
  EXPECT_EQ(hw.doneLatch, 0);
  ReleaseAcquisition(system);
}

TEST_F(Rk300InterruptTest, TriggerWatchdogForcesOneTriggerForTimeoutZeroAndNoneForMinusOne) {
  RK300_SYSTEM_RECORD& system = System(0, "irq=none");
  auto& hw = static_cast<CRk300TestHw&>(Device(0).hardware());
  ASSERT_TRUE(StartPollingThread(system));
  Arm(hw);
  BeginAcquisition(system, -1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hw.forceTriggers, 0);
  BeginAcquisition(system, 0);
  ASSERT_TRUE(Eventually([&] { return hw.forceTriggers == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hw.forceTriggers, 1);
  ReleaseAcquisition(system);
}

TEST_F(Rk300InterruptTest, DismantlingEndsThePollingThreadAndReleasesTheEvents) {
  const size_t before = OpenDescriptors();
  RK300_SYSTEM_RECORD& system = System(0);
  const HANDLE trigger = os::CreateEvent(false, false), end = os::CreateEvent(false, false);
  SetUserEvent(system, 0, Reference(trigger));
  SetUserEvent(system, 1, Reference(end));
  system.initialized = true;
  ASSERT_TRUE(StartPollingThread(system));
  Arm(Device(0).hardware());
  BeginAcquisition(system, 0);
  std::this_thread::sleep_for(10ms);
  driver->DismantleSystems();
  EXPECT_EQ(driver->systemTable(), nullptr);
  os::CloseHandle(trigger);
  os::CloseHandle(end);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace qv::kdrv::rk300::test
