#include "QvRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qv::os {
namespace {

std::filesystem::path Ensure(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw std::filesystem::filesystem_error("cannot create directory", dir, ec);
  }
  return dir;
}

// Makes one directory of run/ with the shared mode; an existing one keeps what it has.
void MakeRunDirectory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kRunDirMode) == 0) {
    ::chmod(dir.c_str(), kRunDirMode);  // exact mode, whatever the umask
  } else if (errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create directory", dir,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

std::filesystem::path RootDir() {
  const char* root = std::getenv("QV_ROOT");
  return Ensure(root && *root ? std::filesystem::path(root) : std::filesystem::path(kDefaultRoot));
}

std::filesystem::path RegistryDir() { return Ensure(RootDir() / "registry"); }
std::filesystem::path DriversDir() { return Ensure(RootDir() / "drivers"); }
std::filesystem::path MachineDir() { return Ensure(RootDir() / "machine"); }
std::filesystem::path LogDir() {
  const std::filesystem::path log = RootDir() / "log";
  if (::mkdir(log.c_str(), kLogDirMode) == 0) {
    // In the package's group (allowed to root and to the group's members), whatever the umask.
    if (::chown(log.c_str(), static_cast<uid_t>(-1), PackageGroup()) != 0) {
      // Left in the maker's group: the administrator's chgrp of run/ covers log/ too.
    }
    ::chmod(log.c_str(), kLogDirMode);
  } else if (errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create directory", log,
                                            std::error_code(errno, std::generic_category()));
  }
  return log;
}

gid_t PackageGroup() {
  struct stat st {};
  return ::stat(RunDir().c_str(), &st) == 0 ? st.st_gid : ::getegid();
}

void KeepToPackageGroup(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const gid_t group = PackageGroup();
  if (st.st_gid != group && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) return;
  if ((st.st_mode & 07777) != mode) ::fchmod(fd, mode);
}

std::filesystem::path RunDir() {
  const std::filesystem::path run = RootDir() / "run";
  MakeRunDirectory(run);
  return run;
}

std::filesystem::path RunSubdir(const std::filesystem::path& relative) {
  std::filesystem::path dir = RunDir();
  for (const auto& part : relative) {
    dir /= part;
    MakeRunDirectory(dir);
  }
  return dir;
}

bool ShareRunObject(int fd) { return ::fchmod(fd, kRunObjectMode) == 0; }

bool ShareRunObject(const std::filesystem::path& path) { return ::chmod(path.c_str(), kRunObjectMode) == 0; }

}  // namespace qv::os
