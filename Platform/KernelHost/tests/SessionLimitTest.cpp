// The connections the kernel host takes: one user's processes, each holding as many handles as the
// host takes of one process, leave another user room to open a device, and an open beyond a
// user's share is refused as a lack of resources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "QvChildProcess.h"
#include "QvDevice.h"
#include "QvRoot.h"
#include "QvTestDriverInterface.h"
#include "QvTestSupport.h"
#include "TestHost.h"

namespace qv::kernelhost::test {
namespace {

using qv::testdriver::kControlLink;

constexpr int kProcesses = 16, kHandlesEach = 256;
// The share of one user: a quarter of the host's 4,096 connections.
constexpr int kUserShare = 1024;

// What one holder's opens answered.
struct Opens {
  int opened = 0;
  int refusedForResources = 0;
  int refusedOtherwise = 0;
};

HANDLE OpenControl() {
  return os::CreateFile(kControlLink, os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING, 0, 0);
}

TEST(SessionLimitTest, OneUsersProcessesLeaveAnotherUserRoomToOpenADevice) {
  qv::test::UnprivilegedUser user;
  std::string why;
  if (!qv::test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  // The installer's root: traversable, run/ in the group of the package's users (here the user's).
  ASSERT_EQ(::chmod(qv::test::Root().c_str(), 0755), 0);
  ASSERT_EQ(::chown(os::RunDir().c_str(), 0, user.gid), 0);
  ASSERT_EQ(::chmod(os::RunDir().c_str(), os::kRunDirMode), 0);
  TestHost host;
  std::string error;
  ASSERT_TRUE(host.Start("slot 0 TestDevice\n", "", &error)) << error;

  int counts[2];
  ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
  std::vector<std::unique_ptr<qv::test::ChildProcess>> holders;
  for (int p = 0; p < kProcesses; ++p) {
    holders.push_back(std::make_unique<qv::test::ChildProcess>([&](qv::test::ChildProcess& self) {
      Opens opens;
      for (int h = 0; h < kHandlesEach; ++h) {
        if (OpenControl() != INVALID_HANDLE_VALUE) {
          ++opens.opened;
        } else if (os::GetLastError() == os::ERROR_NO_SYSTEM_RESOURCES) {
          ++opens.refusedForResources;
        } else {
          ++opens.refusedOtherwise;
        }
      }
      (void)!::write(counts[1], &opens, sizeof opens);
      self.Ready();
      ::pause();  // the handles stay open until the test ends
      return 0;
    }));
    ASSERT_TRUE(holders.back()->WaitReady(std::chrono::seconds(60)));
  }
  Opens all;
  for (int p = 0; p < kProcesses; ++p) {
    Opens opens;
    ASSERT_EQ(::read(counts[0], &opens, sizeof opens), static_cast<ssize_t>(sizeof opens));
    all.opened += opens.opened;
    all.refusedForResources += opens.refusedForResources;
    all.refusedOtherwise += opens.refusedOtherwise;
  }
  EXPECT_EQ(all.opened, kUserShare);
  EXPECT_EQ(all.refusedForResources, kProcesses * kHandlesEach - kUserShare);
  EXPECT_EQ(all.refusedOtherwise, 0);

  const int other = qv::test::RunInChild([&] {
    if (!qv::test::BecomeUser(user)) return 1;
    const HANDLE device = OpenControl();
    return device != INVALID_HANDLE_VALUE ? 0 : 2;
  });
  EXPECT_EQ(other, 0) << "another user could not open the device";
  holders.clear();
  ::close(counts[0]);
  ::close(counts[1]);
  EXPECT_TRUE(host.Stop()) << host.Output();
}

}  // namespace
}  // namespace qv::kernelhost::test
