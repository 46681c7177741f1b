// Several processes against one request server: ownership follows the process that sent the
// request, the systems of processes that ended come back, and a crowd of clients never shares
// a system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "QvRm.h"
#include "QvTestSupport.h"
#include "RmTestSupport.h"

namespace qv::rm::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Locked {
  int result = 0;
  uint32_t handle = 0;
};

Locked ParseLocked(const std::string& line) {
  Locked locked;
  std::istringstream(line) >> locked.result >> locked.handle;
  return locked;
}

QVRM_SYSTEM_STATE StateOf(uint32_t handle) {
  QVRM_SYSTEM_STATE state{};
  EXPECT_EQ(QvRmGetSystemStateByHandle(handle, &state), 1);
  return state;
}

class RmProcessTest : public ::testing::Test {
 protected:
  void Start(int systems) {
    std::vector<FakeSystem> fakes;
    for (int n = 0; n < systems; ++n) fakes.push_back(MakeSystem(0x10001 + n, 0x8002, 4, 12));
    server_ = std::make_unique<TestServer>(fakes);
    ASSERT_EQ(QvRmInitialize(), systems);
  }

  std::unique_ptr<TestServer> server_;
};

TEST_F(RmProcessTest, SystemOfAKilledOwnerGoesToTheNextGetSystem) {
  Start(1);
  Child owner({"RmTestClient", "lock"});
  const Locked locked = ParseLocked(owner.ReadLine());
  ASSERT_EQ(locked.result, 1);
  EXPECT_EQ(StateOf(locked.handle).OwnerProcessId, static_cast<uint32_t>(owner.pid()));
  uint32_t handle = 0;
  EXPECT_EQ(QvRmGetSystem(0, 0, 0, &handle, 0), QV_E_NO_MATCHING_SYSTEM);

  owner.Kill();
  EXPECT_EQ(QvRmGetSystem(0, 0, 0, &handle, 0), 1);
  EXPECT_EQ(handle, locked.handle);
  EXPECT_EQ(StateOf(handle).OwnerProcessId, static_cast<uint32_t>(::getpid()));
}

TEST_F(RmProcessTest, RefreshFreesTheSystemOfAKilledOwner) {
  Start(2);
  Child owner({"RmTestClient", "lock"});
  const Locked locked = ParseLocked(owner.ReadLine());
  ASSERT_EQ(locked.result, 1);
  EXPECT_EQ(QvRmRefreshAllSystemHandles(), 1);
  EXPECT_EQ(StateOf(locked.handle).Locked, 1) << "its owner lives";
  owner.Kill();
  EXPECT_EQ(QvRmRefreshAllSystemHandles(), 1);
  EXPECT_EQ(StateOf(locked.handle).Locked, 0);
  EXPECT_EQ(QvRmGetAvailableSystems(), 2);
}

TEST_F(RmProcessTest, OwnerThatEndsTellsTheServiceAtUnload) {
  Start(2);
  Child owner({"RmTestClient", "lock-exit"});
  const Locked locked = ParseLocked(owner.ReadLine());
  ASSERT_EQ(locked.result, 1);
  EXPECT_EQ(owner.Finish(), 0);
  // No refresh request: the unloading library woke the service's refresh thread.
  EXPECT_TRUE(WaitUntil([&] { return StateOf(locked.handle).Locked == 0; }));
}

TEST_F(RmProcessTest, ClaimsForAnotherProcessAreRefused) {
  Start(2);
  Child owner({"RmTestClient", "lock"});
  const Locked locked = ParseLocked(owner.ReadLine());
  ASSERT_EQ(locked.result, 1);
  const uint32_t other = locked.handle == 0x2000B ? 0x2000C : 0x2000B;
  const uint32_t forged = static_cast<uint32_t>(owner.pid());

  // This process speaks for the owner: each claim is refused and changes nothing.
  RawConnection connection(server_->port());
  EXPECT_EQ(ResultOf(*connection.Call(Payload("Lock").U32(other).U32(forged))), QV_E_HANDLE_LOCKED);
  EXPECT_EQ(ResultOf(*connection.Call(Payload("Valid").U32(locked.handle).U32(forged))), QV_E_HANDLE_LOCKED);
  const auto got = connection.Call(Payload("GetSystem").U32(0).U32(0).U32(0).U32(forged).U16(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(StateOf(other).Locked, 0);

  // Nor may it free the system of a live owner; once the owner has ended, it may.
  EXPECT_EQ(QvRmFreeSystem(locked.handle), QV_E_HANDLE_LOCKED);
  EXPECT_EQ(StateOf(locked.handle).OwnerProcessId, forged);
  EXPECT_EQ(QvRmLockSystem(other), 1) << "its own claims stand";
  owner.Kill();
  EXPECT_EQ(QvRmFreeSystem(locked.handle), 1);
}

// An enumeration in another mode reloads every process's libraries: it is refused to a process
// that does not hold the dispatcher's table alone beside the service, granted to one that does
// and to the service itself; a mode of 0 is "Init" for anyone.
TEST_F(RmProcessTest, AModeChangeComesOnlyFromTheTablesOnlyOtherHolderOrTheService) {
  Start(2);
  FakeDispatcher& dispatcher = server_->dispatcher();
  Child asker({"RmTestClient", "reset"});
  ASSERT_EQ(asker.ReadLine(), "ready 2");
  const int counts = dispatcher.counts;
  for (const char* mode : {"2", "1"}) {
    asker.WriteLine(mode);
    EXPECT_EQ(asker.ReadLine(), std::to_string(QV_E_SYSTEMS_ACTIVE)) << mode;
  }
  EXPECT_EQ(dispatcher.counts, counts) << "nothing was enumerated";
  for (const char* sameMode : {"0", "65535"}) {  // "Init", and an enumeration in the mode in force
    asker.WriteLine(sameMode);
    EXPECT_EQ(asker.ReadLine(), "2") << sameMode;
  }

  dispatcher.HoldTableAlone(static_cast<uint32_t>(asker.pid()));
  asker.WriteLine("2");
  EXPECT_EQ(asker.ReadLine(), "2");
  EXPECT_EQ(dispatcher.lastMode, 2);
  dispatcher.HoldTableAlone(0);
  EXPECT_EQ(QvRmReInitialize(1), 2) << "the service's own process";
  EXPECT_EQ(dispatcher.lastMode, 1);
  EXPECT_EQ(asker.Finish(), 0);
}

// The every-board-alone grouping an application chose is its own: while it runs, another
// process's take answers -79 rather than handing it a system of that grouping; once the chooser
// has ended, the next "Init" enumerates the joined grouping again and a take gets a system.
TEST_F(RmProcessTest, TheGroupingAnApplicationChoseEndsWithIt) {
  Start(2);
  FakeDispatcher& dispatcher = server_->dispatcher();
  auto asker = std::make_unique<Child>(std::vector<std::string>{"RmTestClient", "reset"});
  ASSERT_EQ(asker->ReadLine(), "ready 2");
  dispatcher.HoldTableAlone(static_cast<uint32_t>(asker->pid()));
  asker->WriteLine("1");
  EXPECT_EQ(asker->ReadLine(), "2");
  EXPECT_EQ(dispatcher.lastMode, 1);
  dispatcher.HoldTableAlone(0);
  {
    Child other({"RmTestClient", "lock-exit"});
    EXPECT_EQ(other.ReadLine(), std::to_string(QV_E_SYSTEMS_ACTIVE) + " 0");
    EXPECT_EQ(other.Finish(), 0);
  }
  EXPECT_EQ(dispatcher.lastMode, 1) << "the chooser's grouping stands while it runs";

  EXPECT_EQ(asker->Finish(), 0);
  asker.reset();
  Child next({"RmTestClient", "lock-exit"});
  const std::string taken = next.ReadLine();
  EXPECT_EQ(taken.rfind("1 ", 0), 0u) << taken;
  EXPECT_EQ(next.Finish(), 0);
  EXPECT_EQ(dispatcher.lastMode, 0) << "joined again";
}

TEST_F(RmProcessTest, ThirtyTwoClientsNeverShareASystem) {
  constexpr int kSystems = 4;
  constexpr int kClients = 32;
  constexpr int kRequests = 500;
  Start(kSystems);
  const auto owners = (qv::test::Root() / "owners").string();
  {
    std::ofstream file(owners, std::ios::binary);
    const std::string zeros(64, '\0');
    file << zeros;
  }
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Child>> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.push_back(std::make_unique<Child>(std::vector<std::string>{
        "RmTestClient", "load", std::to_string(kRequests), owners, std::to_string(kSystems)}));
  }
  long requests = 0;
  int locks = 0;
  int unanswered = 0;
  for (auto& client : clients) {
    const std::string line = client->ReadLine(100000);
    std::istringstream words(line);
    std::string verdict;
    int done = 0;
    int locked = 0;
    int lost = 0;
    words >> verdict >> done >> locked >> lost;
    EXPECT_EQ(verdict, "ok") << line;
    EXPECT_EQ(client->Finish(), 0);
    requests += done;
    locks += locked;
    unanswered += lost;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d clients: %ld requests (%d locks, %d past their budget) in %.2f s, %.0f requests/s\n", kClients,
              requests, locks, unanswered, seconds, static_cast<double>(requests) / seconds);
  EXPECT_GE(requests, long{kClients} * kRequests);
  EXPECT_GT(locks, 0);
  EXPECT_EQ(QvRmGetAvailableSystems(), kSystems);
}

}  // namespace
}  // namespace qv::rm::test
