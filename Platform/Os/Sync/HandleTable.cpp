#include "HandleTable.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "QvError.h"
#include "QvSync.h"

#ifdef QV_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace qv::os {
namespace detail {
namespace {

// ThreadSanitizer orders a descriptor's write before the read that takes it, but a wait on a
// manual-reset event reads nothing: a signal and a wait that saw it meet on a token of the object
// instead, so that every handle of one event (a duplicate, a copy taken from another process)
// meets on the same token. An eventfd is known by its id (all share one inode), any other object
// by its inode. Two objects may share a token; that only hides reports, never adds them.
#ifdef QV_THREAD_SANITIZER
std::array<char, 4096> signalTokens;
size_t ObjectKey(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return static_cast<size_t>(fd);
  // Plain calls, not a stream: a forked child may find a stream's locale set-up held by a thread
  // of its parent's that it does not have.
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  if (const int info = ::open(path, O_RDONLY | O_CLOEXEC); info >= 0) {
    char text[512];
    const ssize_t n = ::read(info, text, sizeof text);
    ::close(info);
    const std::string_view lines(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (const size_t id = lines.find("eventfd-id:"); id != std::string_view::npos) {
      return std::hash<std::string_view>{}(lines.substr(id, lines.find('\n', id) - id));
    }
  }
  return std::hash<uint64_t>{}(static_cast<uint64_t>(st.st_dev) << 40 ^ static_cast<uint64_t>(st.st_ino));
}
void SignalReleases(int fd) { __tsan_release(&signalTokens[ObjectKey(fd) % signalTokens.size()]); }
void WaitAcquires(int fd) { __tsan_acquire(&signalTokens[ObjectKey(fd) % signalTokens.size()]); }
#else
void SignalReleases(int) {}
void WaitAcquires(int) {}
#endif

// Whether the descriptor has something to read (POLLIN) or room to write (POLLOUT) now.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & events);
}

// A descriptor received from another process may be blocking (its owner decides): it is only
// read or written once it is ready, so the caller never waits on it.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

// The operations holding a handle, and whether it was closed while they did.
struct Holders {
  int count = 0;
  bool closed = false;
};

struct Table {
  std::mutex lock;
  std::unordered_map<HANDLE, HandleEntry> entries;
  std::unordered_map<HANDLE, Holders> held;
};

Table& TheTable();

// A fork takes the table's lock across, so that the child never inherits it held by a thread it
// does not have: its exit handlers (and its own calls) open, signal and close handles.
void LockTableForFork() { TheTable().lock.lock(); }
void UnlockTableAfterFork() { TheTable().lock.unlock(); }

Table& TheTable() {
  // Never destroyed: handles may be closed during exit.
  static Table* table = [] {
    auto* made = new Table;
    ::pthread_atfork(LockTableForFork, UnlockTableAfterFork, UnlockTableAfterFork);
    return made;
  }();
  return *table;
}

// Made while the module loads, before its threads: a child forked while a first use was making it
// would find the making in progress for good.
[[maybe_unused]] const Table& kTableMadeAtLoad = TheTable();

bool FdinfoSaysSemaphore(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("eventfd-semaphore:")) return line.find('1') != std::string::npos;
  }
  return false;
}

// The kind of a descriptor this process did not create (one received from another process).
// A FIFO is taken for a named event: a received named semaphore looks the same.
HandleEntry Classify(int fd) {
  HandleEntry entry;
  entry.received = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    entry.kind = HandleKind::Event;
    entry.fifo = true;
    return entry;
  }
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) return entry;
  const std::string_view kind(target);
  if (kind == "anon_inode:[eventfd]") {
    entry.kind = FdinfoSaysSemaphore(fd) ? HandleKind::Semaphore : HandleKind::Event;
  } else if (kind == "anon_inode:[timerfd]") {
    entry.kind = HandleKind::Timer;
  } else if (kind == "anon_inode:[pidfd]") {
    entry.kind = HandleKind::Process;
  }
  return entry;
}

bool DrainFifo(int fd) {
  char buffer[256];
  bool any = false;
  const bool blocking = Blocking(fd);
  for (;;) {
    if (blocking && !Ready(fd, POLLIN)) return any;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

// Takes the count without waiting, whether the descriptor is blocking or not.
bool ReadEventfd(int fd) {
  uint64_t value;
  iovec into{&value, sizeof value};
  ssize_t n;
  do {
    n = ::preadv2(fd, &into, 1, -1, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL) && (!Blocking(fd) || Ready(fd, POLLIN))) {
    do {
      n = ::read(fd, &value, sizeof value);  // a kernel without the flag for eventfds
    } while (n < 0 && errno == EINTR);
  }
  if (n != sizeof value) return false;
  WaitAcquires(fd);  // the race checker orders a plain read after the write, not this one
  return true;
}

}  // namespace

int AdoptFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

HANDLE RegisterHandle(int fd, HandleEntry entry) {
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  table.entries.insert_or_assign(static_cast<HANDLE>(fd), std::move(entry));
  return static_cast<HANDLE>(fd);
}

namespace {

// The entry of an open handle, as LookupHandle gives it; with hold, the handle is also held for
// one call (HandleUse lets it go). A handle whose close waits for the calls holding it is not open.
std::optional<HandleEntry> OpenEntry(HANDLE handle, bool hold) {
  if (handle >= 3 && handle <= INT32_MAX) {
    Table& table = TheTable();
    std::unique_lock guard(table.lock);
    const auto holders = table.held.find(handle);
    const bool closing = holders != table.held.end() && holders->second.closed;
    const auto it = table.entries.find(handle);
    const bool recorded = it != table.entries.end();
    if (!closing && (recorded || ::fcntl(static_cast<int>(handle), F_GETFD) >= 0)) {
      if (hold) ++table.held[handle].count;
      if (recorded) return it->second;
      guard.unlock();
      return Classify(static_cast<int>(handle));
    }
  }
  SetError(ERROR_INVALID_HANDLE, "not an open handle");
  return std::nullopt;
}

}  // namespace

std::optional<HandleEntry> LookupHandle(HANDLE handle) { return OpenEntry(handle, false); }

std::optional<HandleUse> UseHandle(HANDLE handle) {
  auto entry = OpenEntry(handle, true);
  if (!entry) return std::nullopt;
  return HandleUse(handle, std::move(*entry));
}

HandleUse::~HandleUse() {
  if (!handle_) return;  // moved from
  Table& table = TheTable();
  std::lock_guard guard(table.lock);
  const auto it = table.held.find(handle_);
  if (--it->second.count > 0) return;
  // Closed under the lock: a descriptor number freed outside it could be taken by a new object
  // and found by another thread as a received descriptor before this handle's record is gone.
  if (it->second.closed) ::close(fd());
  table.held.erase(it);
}

bool Signal(const HandleEntry& entry, int fd, uint64_t count) {
  SignalReleases(fd);
  const bool semaphore = entry.kind == HandleKind::Semaphore;
  ssize_t n;
  if (entry.received && Blocking(fd) && !Ready(fd, POLLOUT)) {
    n = -1;  // as full: a write would wait
    errno = EAGAIN;
  } else if (entry.fifo) {
    // A FIFO counts in bytes; an event needs only one.
    const std::string bytes(semaphore ? count : 1, '\1');
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
  } else {
    do {
      n = ::write(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof count) return true;
  }
  if (n < 0 && errno == EAGAIN) {
    if (!semaphore) return true;  // full: the event is set already
    SetError(ERROR_TOO_MANY_POSTS, "the semaphore cannot hold more counts");
    return false;
  }
  SetErrnoError("signal", n < 0 ? errno : EIO);
  return false;
}

bool TryConsume(const HandleEntry& entry, int fd) {
  switch (entry.kind) {
    case HandleKind::Semaphore:
      if (entry.fifo) {
        if (entry.received && Blocking(fd) && !Ready(fd, POLLIN)) return false;
        char byte;
        ssize_t n;
        do {
          n = ::read(fd, &byte, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
      }
      return ReadEventfd(fd);
    case HandleKind::Event:
      if (entry.manualReset) {
        WaitAcquires(fd);
        return true;
      }
      return entry.fifo ? DrainFifo(fd) : ReadEventfd(fd);
    case HandleKind::Timer:
      return entry.manualReset || ReadEventfd(fd);
    default:
      // A thread's end: what it did before is seen after the wait.
      WaitAcquires(fd);
      return true;
  }
}

}  // namespace detail

bool CloseHandle(HANDLE handle) {
  std::optional<detail::HandleEntry> entry;  // released after the descriptor is closed
  bool lastOfDevice = false;
  bool closed = false;
  {
    detail::Table& table = detail::TheTable();
    std::lock_guard guard(table.lock);
    const auto it = table.entries.find(handle);
    if (it != table.entries.end()) {
      entry = std::move(it->second);
      table.entries.erase(it);
      // Duplicates of a device handle share its connection, which ends with the last of them.
      lastOfDevice = entry->device && std::none_of(table.entries.begin(), table.entries.end(),
                                                   [&](const auto& e) { return e.second.device == entry->device; });
    }
    // An operation holding the handle closes its descriptor when it ends.
    const auto holders = table.held.find(handle);
    if (holders != table.held.end()) closed = !std::exchange(holders->second.closed, true);
    else closed = handle >= 3 && handle <= INT32_MAX && ::close(static_cast<int>(handle)) == 0;
  }
  if (!closed) {
    detail::SetError(ERROR_INVALID_HANDLE, "not an open handle");
    return false;
  }
  if (lastOfDevice) detail::CloseDevice(*entry->device);
  return true;
}

HANDLE DuplicateHandle(HANDLE handle) {
  auto use = detail::UseHandle(handle);
  if (!use) return 0;
  const int copy = ::fcntl(use->fd(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    detail::SetErrnoError("duplicate handle", errno);
    return 0;
  }
  return detail::RegisterHandle(copy, std::move(use->entry));
}

bool GetHandleInformation(HANDLE handle, uint32_t* flags) {
  if (!detail::LookupHandle(handle)) return false;
  if (flags) *flags = 0;
  return true;
}

bool IsEventHandle(HANDLE handle) {
  const auto entry = detail::LookupHandle(handle);
  return entry && entry->kind == detail::HandleKind::Event;
}

}  // namespace qv::os
