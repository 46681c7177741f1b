/*
 * Exercises SharedRegion::Open between real processes: who creates a region, what later openers
 * find in it, when its contents go, which sizes fit, and how an open fails on a lock held by
 * another user. Children open the region by name themselves, since an inherited descriptor would
 * share the parent's lock. They report by exit code, read with Join(), and signal Ready() where
 * the parent must not go on before they have reached a certain point.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "QvChildProcess.h"
#include "QvError.h"
#include "QvObjectName.h"
#include "QvRoot.h"
#include "QvSharedRegion.h"

namespace qv::os {
namespace {

using qv::test::ChildProcess;

const auto kFirst = [](void* data, size_t) { std::strcpy(static_cast<char*>(data), "first"); };

// An unmapped region has size 0 and would pass for any value, so callers check that the region is
// mapped first.
bool AllBytes(const SharedRegion& region, unsigned char value) {
  const auto* bytes = static_cast<const unsigned char*>(region.data());
  return std::all_of(bytes, bytes + region.size(), [&](unsigned char b) { return b == value; });
}

TEST(SharedRegion, SecondProcessSeesTheFirstsContentsAndItsInitialContentsAreIgnored) {
  auto region = SharedRegion::Open("Global\\32bit-qvdisp_shared_memory", 3820, kFirst);
  ASSERT_TRUE(region);
  EXPECT_TRUE(region.created());
  ChildProcess child([](ChildProcess&) {
    auto mine = SharedRegion::Open("Global\\32bit-qvdisp_shared_memory", 3820,
                                   [](void* data, size_t) { std::strcpy(static_cast<char*>(data), "second"); });
    // A successful open of an existing region still sets ERROR_ALREADY_EXISTS. Exit code 1 means
    // the open went wrong, 2 that the contents did.
    if (!mine || mine.created() || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    if (std::strcmp(static_cast<char*>(mine.data()), "first") != 0) return 2;
    // Offset 100 lies clear of "first"; the parent finding the text there shows that writes travel
    // back through the same memory.
    std::strcpy(static_cast<char*>(mine.data()) + 100, "child");
    return 0;
  });
  EXPECT_EQ(child.Join(), 0);
  EXPECT_STREQ(static_cast<char*>(region.data()) + 100, "child");
}

// The inner scope closes the parent's region after the child has ended, so the next open finds a
// file nobody holds and creates it anew.
TEST(SharedRegion, IsFreshAndZeroedOnceEveryUserHasClosedIt) {
  {
    auto region = SharedRegion::Open("Global\\table", 64);
    ASSERT_TRUE(region);
    std::memset(region.data(), 7, 64);
    ChildProcess child([](ChildProcess&) {
      auto mine = SharedRegion::Open("Global\\table", 64);
      return mine && !mine.created() && AllBytes(mine, 7) ? 0 : 1;
    });
    EXPECT_EQ(child.Join(), 0);
  }
  auto again = SharedRegion::Open("Global\\table", 64, kFirst);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.created());
  EXPECT_STREQ(static_cast<char*>(again.data()), "first");
}

TEST(SharedRegion, IsFreshAndZeroedWhenItsOnlyUserCrashed) {
  ChildProcess child([](ChildProcess& self) -> int {
    auto mine = SharedRegion::Open("Global\\table", 64);
    std::memset(mine.data(), 7, 64);
    self.Ready();
    // The child never returns, so no destructor removes the file; only the kernel drops its lock
    // when it is killed.
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.WaitReady());
  child.Kill();
  child.Join();
  auto region = SharedRegion::Open("Global\\table", 64);
  ASSERT_TRUE(region);
  EXPECT_TRUE(region.created());
  EXPECT_TRUE(AllBytes(region, 0));
}

// In each round exactly one of the six openers may create the region, and all six must see it
// filled to the end.
TEST(SharedRegion, OpenerRacingTheCreatorNeverSeesItHalfInitialised) {
  constexpr size_t kSize = 8192;
  constexpr int kOpeners = 6;
  for (int round = 0; round < 4; ++round) {
    // A read on these pipes returns at end of file, which needs every write end closed; each child
    // therefore closes its own copies before it waits.
    int go[2], release[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const std::string name = "Global\\race" + std::to_string(round);
    std::vector<std::unique_ptr<ChildProcess>> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.push_back(std::make_unique<ChildProcess>([&](ChildProcess& self) {
        char byte;
        ::close(go[1]);
        ::close(release[1]);
        (void)!::read(go[0], &byte, 1);  // every opener starts when the parent closes the pipe
        auto region = SharedRegion::Open(name, kSize, [](void* data, size_t size) {
          // Filled in two halves of 4096 bytes: an opener let in during the pause would find zeros
          // in the second half and fail AllBytes.
          std::memset(data, 0xA5, size / 2);
          ::usleep(20'000);  // a slow initialiser leaves a wide window for an early opener
          std::memset(static_cast<char*>(data) + size / 2, 0xA5, size - size / 2);
        });
        const bool whole = region && AllBytes(region, 0xA5);
        self.Ready();
        (void)!::read(release[0], &byte, 1);  // keep it open until everyone has looked
        // 10 means created and whole, 0 opened and whole, 1 a failed open or a half-filled region.
        return whole ? (region.created() ? 10 : 0) : 1;
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    // Everyone must have looked before the release pipe closes. If early openers could leave, the
    // last of them would remove the file and a late one would create it again, giving two
    // creators.
    for (auto& opener : openers) EXPECT_TRUE(opener->WaitReady());
    ::close(release[0]);
    ::close(release[1]);
    int creators = 0;
    for (auto& opener : openers) {
      const int code = opener->Join();
      EXPECT_TRUE(code == 0 || code == 10) << code;
      creators += code == 10;
    }
    EXPECT_EQ(creators, 1);
  }
}

// Sizes are compared with the creator's 27624 bytes: 27212 fits, and its last byte is index 27211,
// marked here; 27625 is one byte too many.
TEST(SharedRegion, OpenerMayMapLessThanTheCreatorButNotMore) {
  auto service = SharedRegion::Open("Global\\32bit-qvkarst-shared", 27624);
  ASSERT_TRUE(service);
  static_cast<unsigned char*>(service.data())[27211] = 0x5A;
  auto library = SharedRegion::Open("Global\\32bit-qvkarst-shared", 27212);
  ASSERT_TRUE(library);
  EXPECT_FALSE(library.created());
  EXPECT_EQ(library.size(), 27212u);
  EXPECT_EQ(static_cast<unsigned char*>(library.data())[27211], 0x5A);

  auto larger = SharedRegion::Open("Global\\32bit-qvkarst-shared", 27625);
  EXPECT_FALSE(larger);
  EXPECT_TRUE(larger.exists());  // the region is there, it cannot be mapped that large
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Size 0 is refused before the name is looked up, so not even an object exists.
  EXPECT_FALSE(SharedRegion::Open("Global\\empty", 0).exists());
}

// A member of the package's group holds the named objects' root lock, or one object's file
// exclusively, for good: the opens of another member and of root answer within the layer's lock
// limit (short here) with ERROR_LOCK_VIOLATION naming the lock and the holder.
TEST(SharedRegion, AnOpenFacingALockAnotherUserKeepsFailsNamingTheHolder) {
  test::UnprivilegedUser unused;
  std::string why;
  if (!test::FindUnprivilegedUser(unused, why)) GTEST_SKIP() << why;
  // Two users of one group, 61001, which is also given the run directory below; both reach the
  // lock files through the group.
  const test::UnprivilegedUser holder{61001, 61001}, other{61003, 61001};
  ASSERT_EQ(::chmod(RootDir().c_str(), 0755), 0);
  ASSERT_EQ(::chown(RunDir().c_str(), 0, holder.gid), 0);
  ASSERT_EQ(::chmod(RunDir().c_str(), kRunDirMode), 0);
  ASSERT_TRUE(SharedRegion::Open("Global\\earlier", 64));  // the lock and the namespace's folder are made
  ASSERT_EQ(::setenv("QV_LOCK_WAIT_MS", "300", 1), 0);
  // The first case waits out the 300 ms for the root lock. In the second the root lock is free,
  // and the object's file is tried with no wait at all. The expected texts differ by the hyphen,
  // so neither message can pass for the other.
  struct Case {
    const char* what;
    std::string lockFile;
    const char* opened;
    const char* named;
  } cases[] = {
      {"the root lock", (RunDir() / ".objects.lock").string(), "Global\\other", "named-object lock"},
      {"the file of an object nobody has open", ObjectFilePath("Global\\kept")->string(), "Global\\kept", "named object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess locker(test::KeepFlockAs(holder, c.lockFile));
    ASSERT_TRUE(locker.WaitReady(std::chrono::seconds(30)));
    const std::string holderText = "pid " + std::to_string(locker.pid()) + " of uid 61001";
    const auto failsNamingTheHolder = [&] {
      const auto region = SharedRegion::Open(c.opened, 64);
      return !region && GetLastError() == ERROR_LOCK_VIOLATION &&
             GetLastErrorText().find(c.named) != std::string::npos &&
             GetLastErrorText().find(holderText) != std::string::npos;
    };
    // Exit code 10 tells a failed change of user from an open that did not fail as expected, which
    // gives 1.
    ChildProcess otherUser([&](ChildProcess&) { return test::BecomeUser(other) ? (failsNamingTheHolder() ? 0 : 1) : 10; });
    EXPECT_EQ(otherUser.Join(std::chrono::seconds(30)), 0) << "another member's open";
    EXPECT_TRUE(failsNamingTheHolder()) << "root's open: " << GetLastErrorText();
  }
  ::unsetenv("QV_LOCK_WAIT_MS");
  EXPECT_TRUE(SharedRegion::Open("Global\\other", 64)) << "free again: " << GetLastErrorText();
}

}  // namespace
}  // namespace qv::os
