#include "QvRoot.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "QvObjectName.h"
#include "QvSharedRegion.h"
#include "QvSync.h"

namespace {

struct stat StatOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace

TEST(Root, AreasLieBelowTheRootNamedByTheEnvironment) {
  const std::filesystem::path root = std::getenv("QV_ROOT");
  EXPECT_EQ(qv::os::RootDir(), root);
  EXPECT_EQ(qv::os::RunDir(), root / "run");
  EXPECT_TRUE(std::filesystem::is_directory(qv::os::RegistryDir()));
  EXPECT_TRUE(std::filesystem::is_directory(qv::os::LogDir()));
}

// Whatever the umask of the process that makes them, run/ and the objects below it are shared
// with run/'s group: a root service and the applications of the group's users use one another's
// objects.
TEST(Root, ObjectsBelowRunAreSharedWithRunsGroupWhateverTheUmask) {
  const mode_t previous = ::umask(077);
  const std::filesystem::path run = qv::os::RunDir();
  EXPECT_EQ(StatOf(run).st_mode & 07777, qv::os::kRunDirMode);
  // The package's group, as the installer sets it (here any group other than ours, when we may).
  gid_t group = StatOf(run).st_gid;
  if (::geteuid() == 0) {
    const struct group* other = ::getgrnam("nogroup");
    if (other && ::chown(run.c_str(), static_cast<uid_t>(-1), other->gr_gid) == 0) {
      ::chmod(run.c_str(), qv::os::kRunDirMode);  // chown clears the setgid bit
      group = other->gr_gid;
    }
  }

  const HANDLE event = qv::os::CreateEvent(false, false, "Global\\AccessModelEvent");
  const HANDLE mutex = qv::os::CreateMutex(false, "AccessModelMutex");
  const auto region = qv::os::SharedRegion::Open("Module\\AccessModelRegion", 64);
  ASSERT_NE(event, 0);
  ASSERT_NE(mutex, 0);
  ASSERT_TRUE(region);
  const std::filesystem::path subdir = qv::os::RunSubdir("kernel/Device");
  ::umask(previous);

  for (const char* name : {"Global\\AccessModelEvent", "AccessModelMutex", "Module\\AccessModelRegion"}) {
    const auto file = *qv::os::ObjectFilePath(name);
    EXPECT_EQ(StatOf(file).st_mode & 07777, qv::os::kRunObjectMode) << file;
    EXPECT_EQ(StatOf(file).st_gid, group) << file;
    EXPECT_EQ(StatOf(file.parent_path()).st_mode & 07777, qv::os::kRunDirMode) << file.parent_path();
  }
  const auto fifo = qv::os::ObjectFilePath("Global\\AccessModelEvent")->native() + "#fifo";
  EXPECT_EQ(StatOf(fifo).st_mode & 07777, qv::os::kRunObjectMode);
  for (const auto& dir : {subdir.parent_path(), subdir}) {
    EXPECT_EQ(StatOf(dir).st_mode & 07777, qv::os::kRunDirMode) << dir;
    EXPECT_EQ(StatOf(dir).st_gid, group) << dir;
  }
  qv::os::CloseHandle(event);
  qv::os::CloseHandle(mutex);
}
