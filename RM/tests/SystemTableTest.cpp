// The system table on its own, with a fake dispatcher: ownership, lookups, the choice of a system,
// freeing the systems of ended owners, and the enumeration's bookkeeping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>

#include "QvProcess.h"
#include "QvRmSettings.h"
#include "QvRmSystemTable.h"
#include "QvSync.h"
#include "RmTestSupport.h"

namespace qv::rm::test {
namespace {

// Position 0 emulated, 1 and 2 boards: handles 0x6000B, 0x2000C, 0x2000D.
constexpr uint32_t kEmulated = 0x6000B;
constexpr uint32_t kBoardA = 0x2000C;
constexpr uint32_t kBoardB = 0x2000D;
constexpr uint32_t kUnknown = 0x2000F;

std::vector<FakeSystem> ThreeSystems() {
  return {MakeSystem(0x12340001, 0x801, 2, 14), MakeSystem(0x10001, 0x8002, 4, 12),
          MakeSystem(0x10002, 0x8002, 2, 12, 3)};
}

// A live process that is not this one and that the test can end.
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() { End(); }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class SystemTableTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(ThreeSystems()); }

  void Make(std::vector<FakeSystem> systems) {
    table_.reset();
    auto fake = std::make_unique<FakeDispatcher>(std::move(systems));
    fake_ = fake.get();
    table_ = std::make_unique<CRmSystemTable>(std::move(fake),
                                              [this](uint32_t, const std::string& text) { reports_.push_back(text); });
  }

  QVRM_SYSTEM_STATE State(uint32_t handle) {
    QVRM_SYSTEM_STATE state{};
    EXPECT_EQ(table_->GetStateByHandle(handle, &state), 1);
    return state;
  }

  bool Locked(uint32_t handle) { return State(handle).Locked != 0; }

  const uint32_t self_ = os::GetCurrentProcessId();
  FakeDispatcher* fake_ = nullptr;
  std::unique_ptr<CRmSystemTable> table_;
  std::vector<std::string> reports_;
};

TEST_F(SystemTableTest, EnumerationRecordsEachSystemUnderItsHandleOnce) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  EXPECT_EQ(reports_, std::vector<std::string>{"3 systems found."});
  EXPECT_EQ(fake_->opened, 0) << "every system is closed again";

  const uint32_t expected[] = {kEmulated, kBoardA, kBoardB};
  for (int16_t index = 1; index <= 3; ++index) {
    QVRM_SYSTEM_STATE state{};
    ASSERT_EQ(table_->GetStateByIndex(index, &state), 1);
    EXPECT_EQ(state.SystemHandle, expected[index - 1]);
  }
  const QVRM_SYSTEM_STATE b = State(kBoardB);
  EXPECT_STREQ(b.BoardName, "Board8002");
  EXPECT_EQ(b.BoardCount, 3u);
  EXPECT_STREQ(b.SerialNumbers[2], "SN65538-3");
  EXPECT_EQ(b.BaseBoardVersion, 0x0102u);
  EXPECT_EQ(b.AddonVersion, 0x0304u);
  EXPECT_EQ(b.VersionInfo[35], 40) << "version block read with its size";
  uint32_t options[2];
  std::memcpy(options, b.BoardParams + 4, sizeof options);
  EXPECT_EQ(options[0], 0xA5u) << "this board type carries the system's option word";
  EXPECT_EQ(options[1], 0u);

  // Enumerated once: a second "Init" answers from the table.
  EXPECT_EQ(table_->Enumerate(0), 3);
  EXPECT_EQ(fake_->counts, 1);
}

TEST_F(SystemTableTest, LockFreeValidAndStateFollowTheOwner) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  Sleeper other;
  enum Op { Lock, Free, Valid };
  struct Step {
    Op op;
    uint32_t handle;
    uint32_t pid;  // Lock, Valid: the claimed process; Free: the requester
    QV_STATUS expected;
  };
  const Step steps[] = {
      {Lock, kBoardA, self_, 1},
      {Lock, kBoardA, self_, QV_E_HANDLE_LOCKED},        // also for its own owner
      {Lock, kBoardA, other.pid(), QV_E_HANDLE_LOCKED},  //
      {Valid, kBoardA, self_, 1},
      {Valid, kBoardA, other.pid(), QV_E_HANDLE_LOCKED},
      {Valid, kBoardB, other.pid(), 1},  // free
      {Free, kBoardA, other.pid(), QV_E_HANDLE_LOCKED},  // a live owner's system
      {Free, kBoardA, self_, 1},
      {Free, kBoardA, self_, 0},  // not locked
      {Lock, kBoardB, other.pid(), 1},
      {Free, kBoardB, self_, QV_E_HANDLE_LOCKED},
      {Lock, kUnknown, self_, QV_E_INVALID_HANDLE},
      {Free, kUnknown, self_, QV_E_INVALID_HANDLE},
      {Valid, kUnknown, self_, QV_E_INVALID_HANDLE},
  };
  for (const Step& step : steps) {
    QV_STATUS result = 0;
    switch (step.op) {
      case Lock: result = table_->LockSystem(step.handle, step.pid); break;
      case Free: result = table_->FreeSystem(step.handle, SameProcess(step.pid)); break;
      case Valid: result = table_->IsHandleValid(step.handle, step.pid); break;
    }
    EXPECT_EQ(result, step.expected) << "op " << step.op << " handle " << std::hex << step.handle << " pid "
                                     << std::dec << step.pid;
  }
  const QVRM_SYSTEM_STATE locked = State(kBoardB);
  EXPECT_EQ(locked.Locked, 1);
  EXPECT_EQ(locked.OwnerProcessId, other.pid());
  EXPECT_EQ(std::string(locked.OwnerPath), os::ProcessImagePath(other.pid()));
  EXPECT_LT(locked.LockedSeconds, 60u);
  EXPECT_LT(locked.LockedMilliseconds, 1000u);
  EXPECT_EQ(locked.LockedHours, 0u);

  // Once its owner has ended, anyone may free it.
  other.End();
  EXPECT_EQ(table_->FreeSystem(kBoardB, SameProcess(self_)), 1);
  const QVRM_SYSTEM_STATE freed = State(kBoardB);
  EXPECT_EQ(freed.Locked, 0);
  EXPECT_EQ(freed.OwnerProcessId, 0u);
  EXPECT_EQ(freed.OwnerPath[0], '\0');
  EXPECT_EQ(freed.LockedMilliseconds, 0u);

  QVRM_SYSTEM_STATE untouched{};
  untouched.BoardType = 7;
  EXPECT_EQ(table_->GetStateByHandle(kUnknown, &untouched), QV_E_INVALID_HANDLE);
  EXPECT_EQ(untouched.BoardType, 7u);
  QVSYSTEMINFO info{};
  EXPECT_EQ(table_->GetSystemInfo(kBoardA, &info), 1);
  EXPECT_EQ(info.ChannelCount, 4u);
  EXPECT_EQ(table_->GetSystemInfo(kUnknown, &info), QV_E_INVALID_HANDLE);
}

TEST_F(SystemTableTest, GetStateByIndexBounds) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  const QVRM_SYSTEM_STATE zero{};
  struct Case {
    int16_t index;
    QV_STATUS expected;
  };
  for (const Case c : {Case{0, 1}, Case{4, QV_E_NO_MATCHING_SYSTEM}, Case{-1, QV_E_NO_MATCHING_SYSTEM}}) {
    QVRM_SYSTEM_STATE state{};
    EXPECT_EQ(table_->GetStateByIndex(c.index, &state), c.expected) << c.index;
    EXPECT_EQ(std::memcmp(&state, &zero, sizeof state), 0) << c.index;
  }
  EXPECT_EQ(table_->GetStateByIndex(1, nullptr), QV_E_NULL_POINTER);
}

TEST_F(SystemTableTest, GetSystemLocksTheLowestFreeMatch) {
  struct Case {
    uint32_t boardType, channels, bits;
    int16_t index;
    QV_STATUS expected;
    uint32_t handle;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 1, kEmulated},             // all zero: the lowest place
      {0, 0, 0, 0, 1, kBoardA},               // then the next free one
      {0x8002, 2, 0, 0, 1, kBoardB},          // criteria
      {0, 0, 0, 0, QV_E_NO_MATCHING_SYSTEM, 0},  // all taken
  };
  for (const Case& c : cases) {
    uint32_t handle = 0xDEAD;
    EXPECT_EQ(table_->GetSystem(c.boardType, c.channels, c.bits, &handle, self_, c.index), c.expected);
    EXPECT_EQ(handle, c.handle);
  }
  // The first GetSystem enumerated the systems.
  EXPECT_EQ(fake_->counts, 1);
  EXPECT_EQ(table_->GetAvailableCount(), 0);

  ASSERT_EQ(table_->FreeSystem(kBoardA, SameProcess(self_)), 1);
  ASSERT_EQ(table_->FreeSystem(kBoardB, SameProcess(self_)), 1);
  uint32_t handle = 0;
  EXPECT_EQ(table_->GetSystem(0, 0, 12, &handle, self_, 3), 1) << "by index";
  EXPECT_EQ(handle, kBoardB);
  EXPECT_EQ(table_->GetSystem(0x801, 0, 0, &handle, self_, 0), QV_E_NO_MATCHING_SYSTEM);
  EXPECT_EQ(table_->GetSystem(0x9999, 0, 0, &handle, self_, 0), QV_E_NO_MATCHING_SYSTEM);
}

TEST_F(SystemTableTest, DispatcherIsLetGoOnlyWhenNothingIsLocked) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  ASSERT_EQ(table_->LockSystem(kEmulated, self_), 1);
  ASSERT_EQ(table_->LockSystem(kBoardA, self_), 1);
  // Freeing a free system twice must not make the table think nothing is locked.
  EXPECT_EQ(table_->FreeSystem(kBoardB, SameProcess(self_)), 0);
  EXPECT_EQ(table_->FreeSystem(kBoardB, SameProcess(self_)), 0);
  EXPECT_TRUE(fake_->bound);
  EXPECT_EQ(table_->FreeSystem(kEmulated, SameProcess(self_)), 1);
  EXPECT_TRUE(fake_->bound);
  EXPECT_EQ(table_->GetAvailableCount(), 2);
  EXPECT_EQ(table_->FreeSystem(kBoardA, SameProcess(self_)), 1);
  EXPECT_FALSE(fake_->bound);

  // The table still knows its systems, and the next "Init" enumerates again.
  EXPECT_EQ(table_->GetSystemCount(), 3);
  EXPECT_EQ(table_->GetAvailableCount(), 3);
  EXPECT_EQ(table_->Enumerate(0), 3);
  EXPECT_EQ(fake_->counts, 2);

  // A refresh with nothing locked lets go as well.
  EXPECT_EQ(table_->RefreshOwners(), 1);
  EXPECT_FALSE(fake_->bound);
}

TEST_F(SystemTableTest, GetSystemTakesOverTheSystemOfAnEndedOwner) {
  Make({MakeSystem(0x10001, 0x8002, 4, 12)});
  Sleeper owner;
  uint32_t handle = 0;
  ASSERT_EQ(table_->GetSystem(0, 0, 0, &handle, owner.pid(), 0), 1);
  EXPECT_EQ(table_->GetSystem(0, 0, 0, &handle, self_, 0), QV_E_NO_MATCHING_SYSTEM);
  EXPECT_EQ(table_->RefreshOwners(), 1);
  EXPECT_TRUE(Locked(0x2000B)) << "a live owner keeps its system";
  owner.End();
  EXPECT_EQ(table_->GetSystem(0, 0, 0, &handle, self_, 0), 1);
  EXPECT_EQ(handle, 0x2000Bu);
  EXPECT_EQ(State(handle).OwnerProcessId, self_);
}

TEST_F(SystemTableTest, RefreshEventWakesTheRefreshThread) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  Sleeper owner;
  ASSERT_EQ(table_->LockSystem(kBoardA, owner.pid()), 1);
  owner.End();
  // The period is five minutes: nothing frees the system by itself meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(Locked(kBoardA));

  const HANDLE event = os::OpenEvent(QVRM_REFRESH_EVENT_NAME);
  ASSERT_NE(event, 0);
  os::SetEvent(event);
  os::CloseHandle(event);
  EXPECT_TRUE(WaitUntil([&] { return !Locked(kBoardA); }));
}

TEST_F(SystemTableTest, RefreshTimerFreesEndedOwnersWithTheConfiguredPeriod) {
  SetServiceSetting(QVRM_SETTING_REFRESH, 1);
  Make(ThreeSystems());
  ASSERT_EQ(table_->Enumerate(0), 3);
  Sleeper owner;
  ASSERT_EQ(table_->LockSystem(kBoardA, owner.pid()), 1);
  owner.End();
  EXPECT_TRUE(WaitUntil([&] { return !Locked(kBoardA); }));
}

TEST(RefreshPeriodTest, IsSane) {
  struct Case {
    std::optional<uint32_t> configured;
    uint32_t seconds;
  };
  const Case cases[] = {{std::nullopt, 300}, {0u, 300}, {1u, 1}, {60u, 60}, {86400u, 86400}, {0xFFFFFFFFu, 86400}};
  for (const Case& c : cases) EXPECT_EQ(RefreshPeriod(c.configured), c.seconds) << c.configured.value_or(12345);
}

TEST_F(SystemTableTest, LockedSystemSurvivesReEnumeration) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  EXPECT_EQ(table_->Enumerate(2), 3);
  EXPECT_EQ(fake_->lastMode, 2) << "a mode above 0 goes to the dispatcher while it is loaded";
  ASSERT_EQ(table_->LockSystem(kBoardA, self_), 1);
  auto renamed = ThreeSystems();
  for (auto& system : renamed) std::snprintf(system.info.BoardName, sizeof system.info.BoardName, "Renamed");
  fake_->SetSystems(renamed);

  EXPECT_EQ(table_->Enumerate(2), 3);
  const QVRM_SYSTEM_STATE kept = State(kBoardA);
  EXPECT_EQ(kept.Locked, 1);
  EXPECT_EQ(kept.OwnerProcessId, self_);
  EXPECT_STREQ(kept.BoardName, "Board8002") << "a locked entry is not written over";
  EXPECT_STREQ(State(kBoardB).BoardName, "Renamed");
}

// A change of mode makes the dispatcher reload its libraries in every process: while a process
// holds a system, neither a "ReSet" in another mode nor the reload before a second pass happens.
TEST_F(SystemTableTest, ReloadIsRefusedWhileASystemIsLocked) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  ASSERT_EQ(table_->Enumerate(2), 3);
  ASSERT_EQ(table_->LockSystem(kBoardA, self_), 1);
  const int counts = fake_->counts;
  for (const int16_t mode : {1, 3}) {
    EXPECT_EQ(table_->Enumerate(mode), QV_E_SYSTEMS_ACTIVE) << mode;
  }
  EXPECT_EQ(fake_->counts, counts) << "the dispatcher was not asked";
  EXPECT_EQ(fake_->lastMode, 2);

  // Same mode, but a system cannot be opened: the first pass stands, the reload is refused.
  auto systems = ThreeSystems();
  systems[2].openFails = true;
  fake_->SetSystems(systems);
  EXPECT_EQ(table_->Enumerate(2), QV_E_SYSTEMS_ACTIVE);
  EXPECT_EQ(fake_->counts, counts + 1);
  EXPECT_EQ(fake_->lastMode, 2);
  EXPECT_TRUE(Locked(kBoardA));
  EXPECT_EQ(fake_->RouteOf(kBoardA), 0x10001u);
  EXPECT_EQ(table_->GetAvailableCount(), 1) << "only the emulated system is free";
  uint32_t handle = 0;
  EXPECT_EQ(table_->GetSystem(0, 0, 0, &handle, self_, 0), 1);
  EXPECT_EQ(handle, kEmulated);
  EXPECT_EQ(table_->GetSystem(0, 0, 0, &handle, self_, 0), QV_E_NO_MATCHING_SYSTEM);

  // Nothing locked: the reload runs again.
  ASSERT_EQ(table_->FreeSystem(kBoardA, SameProcess(self_)), 1);
  ASSERT_EQ(table_->FreeSystem(kEmulated, SameProcess(self_)), 1);
  fake_->SetSystems(ThreeSystems());
  EXPECT_EQ(table_->Enumerate(1), 3);
  EXPECT_EQ(fake_->lastMode, 1);
}

// After a partial enumeration the slots behind the recorded systems are empty: the old entry of
// the last slot must neither be found nor handed out under the handle a recorded system now has.
TEST_F(SystemTableTest, SlotsLeftOverByAPartialEnumerationAreEmpty) {
  ASSERT_EQ(table_->Enumerate(0), 3);
  auto systems = ThreeSystems();
  systems[0].openFails = true;
  fake_->SetSystems(systems);
  ASSERT_EQ(table_->Enumerate(2), 2);
  EXPECT_EQ(table_->GetSystemCount(), 3) << "the count stays the dispatcher's";
  EXPECT_EQ(table_->GetAvailableCount(), 2);

  std::vector<uint32_t> handed;
  uint32_t handle = 0;
  while (table_->GetSystem(0, 0, 0, &handle, self_, 0) == 1) handed.push_back(handle);
  EXPECT_EQ(handed, (std::vector<uint32_t>{kBoardA, kBoardB}));
  EXPECT_EQ(fake_->RouteOf(kBoardA), 0x10001u);
  EXPECT_EQ(fake_->RouteOf(kBoardB), 0x10002u);
  QVRM_SYSTEM_STATE state{};
  EXPECT_EQ(table_->GetStateByHandle(0, &state), QV_E_INVALID_HANDLE);
  EXPECT_EQ(table_->LockSystem(0, self_), QV_E_INVALID_HANDLE);
}

// A system recorded after a skip sits in another slot than its place; when it is locked and the
// skipped system comes back, the locked entry still stands for its own system, and the system at
// its slot's place gets a handle of its own.
TEST_F(SystemTableTest, HandlesStayUniqueAndLockedSystemsKeepTheirRoute) {
  const auto board = [](uint32_t driver) { return MakeSystem(driver, 0x8002, 2, 12); };
  std::vector<FakeSystem> systems{board(0x10001), board(0x10002), board(0x10003)};
  systems[0].openFails = true;
  Make(systems);
  ASSERT_EQ(table_->Enumerate(0), 2);
  ASSERT_EQ(table_->Enumerate(2), 2);
  ASSERT_EQ(table_->LockSystem(kBoardA, self_), 1);  // place 1, in slot 0
  ASSERT_EQ(fake_->RouteOf(kBoardA), 0x10002u);

  systems[0].openFails = false;
  fake_->SetSystems(systems);
  ASSERT_EQ(table_->Enumerate(2), 3);
  std::vector<uint32_t> handles;
  for (int16_t index = 1; index <= 3; ++index) {
    QVRM_SYSTEM_STATE state{};
    ASSERT_EQ(table_->GetStateByIndex(index, &state), 1);
    handles.push_back(state.SystemHandle);
  }
  EXPECT_EQ(handles, (std::vector<uint32_t>{0x2000B, kBoardA, kBoardB})) << "one entry per system";
  EXPECT_EQ(State(kBoardA).OwnerProcessId, self_);
  EXPECT_EQ(fake_->RouteOf(kBoardA), 0x10002u);

  std::vector<uint32_t> routes;
  uint32_t handle = 0;
  while (table_->GetSystem(0, 0, 0, &handle, self_, 0) == 1) routes.push_back(fake_->RouteOf(handle));
  EXPECT_EQ(routes, (std::vector<uint32_t>{0x10001, 0x10003}));
}

// The dispatcher lists the locked system at another place now (its libraries were reloaded while
// the service held no lock): its entry keeps its handle and route, and the system now at the
// entry's old place gets another handle, which also replaces the old place's registration.
TEST_F(SystemTableTest, LockedSystemThatMovedInTheListKeepsItsHandle) {
  const auto board = [](uint32_t driver) { return MakeSystem(driver, 0x8002, 2, 12); };
  Make({board(0x10001), board(0x10002)});
  ASSERT_EQ(table_->Enumerate(0), 2);
  ASSERT_EQ(table_->Enumerate(2), 2);
  ASSERT_EQ(table_->LockSystem(0x2000B, self_), 1);

  fake_->SetSystems({board(0x10002), board(0x10001)});
  ASSERT_EQ(table_->Enumerate(2), 2);
  EXPECT_EQ(fake_->RouteOf(0x2000B), 0x10001u);
  EXPECT_TRUE(Locked(0x2000B));
  uint32_t handle = 0;
  ASSERT_EQ(table_->GetSystem(0, 0, 0, &handle, self_, 0), 1);
  EXPECT_EQ(handle, 0x2000Cu);
  EXPECT_EQ(fake_->RouteOf(handle), 0x10002u);
}

// Two locked systems moved behind two others: each of the two needs a handle the formula gave
// to a locked one, and they must not end with the same replacement.
TEST_F(SystemTableTest, SystemsAtTheOldPlacesOfLockedOnesGetDistinctHandles) {
  const auto board = [](uint32_t driver) { return MakeSystem(driver, 0x8002, 2, 12); };
  Make({board(0x10001), board(0x10002)});
  ASSERT_EQ(table_->Enumerate(0), 2);
  ASSERT_EQ(table_->Enumerate(2), 2);
  ASSERT_EQ(table_->LockSystem(0x2000B, self_), 1);
  ASSERT_EQ(table_->LockSystem(0x2000C, self_), 1);

  fake_->SetSystems({board(0x10003), board(0x10004), board(0x10001), board(0x10002)});
  ASSERT_EQ(table_->Enumerate(2), 4);
  std::vector<uint32_t> routes;
  std::vector<uint32_t> handles;
  for (int16_t index = 1; index <= 4; ++index) {
    QVRM_SYSTEM_STATE state{};
    ASSERT_EQ(table_->GetStateByIndex(index, &state), 1);
    handles.push_back(state.SystemHandle);
    routes.push_back(fake_->RouteOf(state.SystemHandle));
  }
  std::ranges::sort(handles);
  EXPECT_EQ(std::ranges::adjacent_find(handles), handles.end()) << "no handle twice";
  std::ranges::sort(routes);
  EXPECT_EQ(routes, (std::vector<uint32_t>{0x10001, 0x10002, 0x10003, 0x10004})) << "each to its own system";
  EXPECT_EQ(fake_->RouteOf(0x2000B), 0x10001u);
  EXPECT_EQ(fake_->RouteOf(0x2000C), 0x10002u);
}

TEST_F(SystemTableTest, EnumerationIsCappedAtTheTablesRows) {
  std::vector<FakeSystem> systems;
  for (uint32_t i = 1; i <= 20; ++i) systems.push_back(MakeSystem(0x10000 + i, 0x8002, 2, 12));
  Make(systems);
  EXPECT_EQ(table_->Enumerate(0), 16);
  EXPECT_EQ(reports_, std::vector<std::string>{"20 systems found."});
  EXPECT_EQ(table_->GetSystemCount(), 16);
  EXPECT_EQ(fake_->handleBytes, 16u * 4);
  QVRM_SYSTEM_STATE last{};
  ASSERT_EQ(table_->GetStateByIndex(16, &last), 1);
  EXPECT_EQ(last.SystemHandle, 0x2001Au);
  EXPECT_EQ(table_->GetAvailableCount(), 16);
}

// The refresh thread lets the dispatcher go when nothing is locked; it must wait while an
// enumeration is between its two passes.
TEST_F(SystemTableTest, DispatcherStaysBoundBetweenThePasses) {
  auto systems = ThreeSystems();
  systems[1].openFails = true;
  fake_->SetSystems(systems);
  std::thread refresher;
  std::atomic<int> countsWhenRefreshed{-1};
  fake_->OnReload([&] {
    refresher = std::thread([&] {
      table_->RefreshOwners();
      countsWhenRefreshed = fake_->counts.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  EXPECT_EQ(table_->Enumerate(0), 2);
  refresher.join();
  EXPECT_EQ(countsWhenRefreshed, 3) << "the refresh waited for the second pass";
  EXPECT_EQ(fake_->callsUnbound, 0);
  EXPECT_FALSE(fake_->bound) << "and let go of the dispatcher afterwards";
}

TEST_F(SystemTableTest, EnumerationFailures) {
  fake_->SetCountStatus(QV_E_KERNEL_MEMORY);
  EXPECT_EQ(table_->Enumerate(0), QV_E_KERNEL_MEMORY);
  EXPECT_FALSE(fake_->bound);

  fake_->SetCountStatus(0);
  fake_->SetSystems({});
  EXPECT_EQ(table_->Enumerate(0), QV_E_NO_SYSTEM);
  EXPECT_FALSE(fake_->bound);

  // Invalid firmware: the count after the update counts.
  fake_->SetSystems(ThreeSystems());
  fake_->SetCountStatus(QV_E_FIRMWARE_VERSION);
  EXPECT_EQ(table_->Enumerate(0), 3);
}

TEST_F(SystemTableTest, SystemThatCannotBeOpenedGetsASecondPass) {
  auto systems = ThreeSystems();
  systems[1].openFails = true;
  fake_->SetSystems(systems);
  EXPECT_EQ(table_->Enumerate(0), 2);
  EXPECT_EQ(fake_->counts, 3) << "first pass, the reload in mode 1, the second pass";
  // Every system recorded is found by its handle.
  EXPECT_STREQ(State(kEmulated).BoardName, "Board801");
  EXPECT_EQ(State(kBoardB).BoardCount, 3u);
}

}  // namespace
}  // namespace qv::rm::test
