#include "FileLock.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "QvError.h"

namespace qv::os {

std::vector<FlockHolder> FlockHolders(dev_t device, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
  char file[48];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(device), minor(device), static_cast<unsigned long>(inode));
  std::vector<FlockHolder> holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long pid = 0;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    fields >> advisory >> access >> pid >> where;
    if (where != file || pid <= 0) continue;
    holders.push_back({static_cast<uint32_t>(pid), access == "WRITE"});
  }
  return holders;
}

}  // namespace qv::os

namespace qv::os::detail {
namespace {

// "user alice", or the number of an account without a name.
std::string UserOf(long pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return "";
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    return std::string("user ") + found->pw_name;
  }
  return "uid " + std::to_string(st.st_uid);
}

// The processes other than this one that hold a flock on fd's file which keeps `operation` from
// being taken: "pid 1234 of user alice, ...".
std::string Holders(int fd, int operation) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  std::string text;
  int named = 0;
  for (const FlockHolder& holder : FlockHolders(st.st_dev, st.st_ino)) {
    if (holder.pid == static_cast<uint32_t>(::getpid())) continue;
    if ((operation & LOCK_EX) == 0 && !holder.exclusive) continue;  // shared holders let a reader in
    if (named++ == 4) break;  // four name the lock's holders well enough
    const std::string user = UserOf(holder.pid);
    text += (text.empty() ? "pid " : ", pid ") + std::to_string(holder.pid) + (user.empty() ? "" : " of " + user);
  }
  return text;
}

std::string Duration(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

}  // namespace

std::chrono::milliseconds LockWaitLimit() {
  const char* text = std::getenv("QV_LOCK_WAIT_MS");
  if (!text || *text < '0' || *text > '9') return kLockWaitDefault;
  char* end = nullptr;
  errno = 0;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0') return kLockWaitDefault;
  if (errno == ERANGE || ms > static_cast<unsigned long long>(kLockWaitLongest.count())) return kLockWaitLongest;
  return std::chrono::milliseconds(ms);
}

bool FlockWithin(int fd, int operation, const std::string& what, std::chrono::milliseconds limit) {
  // The kernel offers no timed wait for a flock: it is tried with short pauses (such locks are
  // held for an update, a few milliseconds at most).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      SetErrnoError(("lock " + what).c_str(), errno);
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  const std::string holders = Holders(fd, operation);
  SetError(ERROR_LOCK_VIOLATION, what + " is locked by another process" + (holders.empty() ? "" : " (" + holders + ")") +
                                     (limit.count() > 0 ? ", which did not let it go within " + Duration(limit) : ""));
  return false;
}

}  // namespace qv::os::detail
