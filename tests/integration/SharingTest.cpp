// Sharing the systems between processes and users: the access to the computer's objects, the
// service's answers to many clients at once, and who may change what another process uses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QvChildProcess.h"
#include "QvRoot.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

// A root service, and an application of another user: the installer makes the root traversable
// and gives run/ the group of the package's users, here the user's own group.
TEST(SharingTest, AnotherUsersApplicationAcquiresFromARootService) {
  test::UnprivilegedUser user;
  std::string why;
  if (!test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  PrepareRoot();
  ASSERT_EQ(::chmod(test::Root().c_str(), 0755), 0);
  const auto run = os::RunDir();
  ASSERT_EQ(::chown(run.c_str(), 0, user.gid), 0);
  ASSERT_EQ(::chmod(run.c_str(), os::kRunDirMode), 0);
  DebugService service;

  const Finished run1 = RunToEnd(QVROAD_CLIENT, {"acquire", "12", "0", "2000", "10", "/dev/null"}, {}, &user);
  ASSERT_FALSE(run1.lines.empty());
  EXPECT_EQ(run1.exitCode, 0) << run1.lines.back();
  EXPECT_EQ(run1.lines.back().rfind("ok ", 0), 0u) << run1.lines.back();
}

}  // namespace
}  // namespace qv::road
