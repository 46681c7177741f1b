// Internal: waits for file locks that other processes, also other users' (the package's group),
// can hold: the named objects' root lock and object files, the registry store's lock, an event
// log. A process that holds one for good must not hang everyone else: a wait gives up after a
// limit and the call fails with a status that names the lock and who holds it. Also who holds a
// flock on a file, from the kernel's table of locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::os {

// A flock that a process holds on a file.
struct FlockHolder {
  uint32_t pid = 0;
  bool exclusive = false;
};
// The flocks held on the file (st_dev, st_ino), waiters left out, in the order of the kernel's
// table of locks (/proc/locks); a process appears once for each open of the file it locked.
// Empty when the table cannot be read.
std::vector<FlockHolder> FlockHolders(dev_t device, ino_t inode);

}  // namespace qv::os

namespace qv::os::detail {

// The limit when the environment does not set one.
inline constexpr std::chrono::milliseconds kLockWaitDefault{10'000};
// The longest limit QV_LOCK_WAIT_MS may set.
inline constexpr std::chrono::milliseconds kLockWaitLongest{600'000};

// How long a wait for such a lock lasts at most: QV_LOCK_WAIT_MS milliseconds (0 to
// kLockWaitLongest) from the environment, else kLockWaitDefault.
std::chrono::milliseconds LockWaitLimit();

// Takes the flock `operation` (LOCK_SH or LOCK_EX) on fd, waiting at most `limit` (0: trying
// once). False with the last error set: ERROR_LOCK_VIOLATION once the limit has passed, with a
// text naming the lock (`what`) and the processes that hold it; the system's reason when it
// cannot be taken at all.
bool FlockWithin(int fd, int operation, const std::string& what, std::chrono::milliseconds limit);
inline bool FlockWithinLimit(int fd, int operation, const std::string& what) {
  return FlockWithin(fd, operation, what, LockWaitLimit());
}

}  // namespace qv::os::detail
