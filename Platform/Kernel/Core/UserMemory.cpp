#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "QvMemory.h"
#include "QvProcess.h"
#include "QvSync.h"
#include "RuntimeServices.h"

namespace qv::kernel {
namespace {

thread_local KernelProcess* tProcess = nullptr;

constexpr size_t kIovBatch = 1024;  // IOV_MAX

bool ValidRange(UserAddress address, size_t length) {
  UserAddress end;
  return !__builtin_add_overflow(address, length, &end);
}

// A place in a list of runs (extents of the process, or pieces of host memory): how far the
// copy got.
template <class Run>
class RunCursor {
 public:
  explicit RunCursor(std::span<const Run> runs) : runs_(runs) { SkipEmpty(); }
  bool done() const { return index_ == runs_.size(); }
  uint64_t address() const { return Base(runs_[index_]) + offset_; }
  uint64_t left() const { return runs_[index_].length - offset_; }
  void Advance(uint64_t bytes) {
    offset_ += bytes;
    if (offset_ == runs_[index_].length) {
      ++index_;
      offset_ = 0;
      SkipEmpty();
    }
  }

 private:
  static uint64_t Base(const UserExtent& e) { return e.address; }
  static uint64_t Base(const HostExtent& e) { return reinterpret_cast<uintptr_t>(e.data); }
  void SkipEmpty() {
    while (index_ < runs_.size() && runs_[index_].length == 0) ++index_;
  }
  std::span<const Run> runs_;
  size_t index_ = 0;
  uint64_t offset_ = 0;
};

// Adds bytes at address to an iovec list, joined to the last entry where they go on from it;
// false when that takes a new entry and the list is full.
bool AddIovec(std::vector<iovec>& list, uint64_t address, uint64_t bytes) {
  if (!list.empty() && reinterpret_cast<uint64_t>(list.back().iov_base) + list.back().iov_len == address) {
    list.back().iov_len += bytes;
    return true;
  }
  if (list.size() == kIovBatch) return false;
  list.push_back(iovec{reinterpret_cast<void*>(address), bytes});
  return true;
}

// Moves the process's extents to or from the host's pieces with as few system calls as the iovec
// limit allows: adjoining extents (the pages of one locked buffer) go as one iovec, so the kernel
// walks one range, not one per page, and each host piece is copied where it lies.
template <bool kWrite>
bool Move(uint32_t pid, std::span<const UserExtent> extents, std::span<const HostExtent> pieces) {
  uint64_t wanted = 0, given = 0;
  for (const UserExtent& e : extents) {
    if (!ValidRange(e.address, e.length)) return false;
    wanted += e.length;
  }
  for (const HostExtent& p : pieces) given += p.length;
  if (given < wanted) return false;  // found before anything moves
  thread_local std::vector<iovec> remote, local;  // kept: a transfer's steps allocate nothing
  RunCursor<UserExtent> to(extents);
  RunCursor<HostExtent> from(pieces);
  while (!to.done()) {
    remote.clear();
    local.clear();
    size_t bytes = 0;
    while (!to.done() && !from.done()) {
      const uint64_t n = std::min(to.left(), from.left());
      const size_t remoteBefore = remote.size();
      if (!AddIovec(remote, to.address(), n)) break;
      if (!AddIovec(local, from.address(), n)) {
        if (remote.size() > remoteBefore) {
          remote.pop_back();
        } else {
          remote.back().iov_len -= n;
        }
        break;
      }
      to.Advance(n);
      from.Advance(n);
      bytes += n;
    }
    // One call carries at most SSIZE_MAX; requests are far below it.
    ssize_t done;
    do {
      done = kWrite ? ::process_vm_writev(static_cast<pid_t>(pid), local.data(), local.size(), remote.data(), remote.size(), 0)
                    : ::process_vm_readv(static_cast<pid_t>(pid), local.data(), local.size(), remote.data(), remote.size(), 0);
    } while (done < 0 && errno == EINTR);
    if (done != static_cast<ssize_t>(bytes)) return false;
  }
  return true;
}

// The extents' bytes in one piece of host memory.
HostExtent Whole(std::span<const UserExtent> extents, const uint8_t* data) {
  uint64_t bytes = 0;
  for (const UserExtent& e : extents) bytes += e.length;
  return HostExtent{data, bytes};
}

}  // namespace

// ---- processes ----

KernelProcess::~KernelProcess() {
  if (mapsFd_ >= 0) ::close(mapsFd_);
  if (pagemapFd_ >= 0) ::close(pagemapFd_);
  // The process descriptor goes last: once it is gone, so is every descriptor the host kept for
  // the process (what a watcher of the host's descriptors relies on).
  ::close(pidfd_);
}

bool KernelProcess::alive() const {
  pollfd p{pidfd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool KernelProcess::ReadExtents(std::span<const UserExtent> extents, uint8_t* data) const {
  const HostExtent into = Whole(extents, data);
  return Move<false>(pid_, extents, {&into, 1});
}

bool KernelProcess::WriteExtents(std::span<const UserExtent> extents, const uint8_t* data) const {
  const HostExtent from = Whole(extents, data);
  return WriteGather(extents, {&from, 1});
}

bool KernelProcess::WriteGather(std::span<const UserExtent> extents, std::span<const HostExtent> sources) const {
  // A process that has ended may have handed its id on; write only into the one that asked.
  return alive() && Move<true>(pid_, extents, sources);
}

bool KernelProcess::Read(UserAddress address, void* data, size_t length) const {
  const UserExtent e{address, length};
  return ReadExtents({&e, 1}, static_cast<uint8_t*>(data));
}

bool KernelProcess::Write(UserAddress address, const void* data, size_t length) const {
  const UserExtent e{address, length};
  return WriteExtents({&e, 1}, static_cast<const uint8_t*>(data));
}

std::optional<bool> KernelProcess::QueryCovered(UserAddress address, UserAddress end, bool write) const {
  std::call_once(mapsOpened_, [this] { mapsFd_ = ::open(("/proc/" + std::to_string(pid_) + "/maps").c_str(), O_RDONLY | O_CLOEXEC); });
  if (mapsFd_ < 0) return std::nullopt;
  for (UserAddress covered = address; covered < end;) {
    const std::optional<os::Mapping> m = os::QueryMapping(mapsFd_, covered);
    if (!m) return std::nullopt;
    if (!(write ? m->writable : m->readable) || m->end <= covered) return false;  // a gap, a process gone
    covered = m->end;
  }
  return true;
}

bool KernelProcess::ListedCovered(UserAddress address, UserAddress end, bool write) const {
  const int fd = ::open(("/proc/" + std::to_string(pid_) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // Sorted by address: the range must be covered without a gap, each mapping with the access
  // asked for.
  UserAddress covered = address;
  for (size_t at = 0; at < text.size() && covered < end;) {
    const size_t next = std::min(text.find('\n', at), text.size());
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(text.c_str() + at, "%lx-%lx %4s", &low, &high, perms) == 3 && high > covered) {
      if (low > covered || perms[write ? 1 : 0] == '-') return false;
      covered = high;
    }
    at = next + 1;
  }
  return covered >= end;
}

bool KernelProcess::Probe(UserAddress address, size_t length, bool write) const {
  if (length == 0) return true;
  UserAddress end;
  if (address == 0 || __builtin_add_overflow(address, length, &end)) return false;
  const std::optional<bool> queried = QueryCovered(address, end, write);
  return (queried ? *queried : ListedCovered(address, end, write)) && alive();
}

std::vector<UserExtent> KernelProcess::HugePageRuns(UserAddress address, size_t length) const {
  std::vector<UserExtent> runs;
  UserAddress end;
  if (length == 0 || __builtin_add_overflow(address, length, &end)) return runs;
  std::call_once(pagemapOpened_, [this] {
    pagemapFd_ = ::open(("/proc/" + std::to_string(pid_) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  });
  if (pagemapFd_ < 0) return runs;
  for (const os::AddressRun& run : os::HugePageRuns(pagemapFd_, address, end).value_or(std::vector<os::AddressRun>{})) {
    runs.push_back(UserExtent{run.start, run.end - run.start});
  }
  return runs;
}

int KernelProcess::TakeHandle(uint64_t handleValue) const {
  if (handleValue > INT_MAX) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_, static_cast<int>(handleValue), 0));
  if (fd >= 0 && fd < 3) {  // never hand a standard descriptor number on as a handle
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

void KernelProcess::Reference() { ++references_; }

void KernelProcess::Dereference() { table_->Forget(this); }

KernelProcess* ProcessTable::Attach(uint32_t pid) {
  const auto start = qv::os::ProcessStartTime(pid);
  if (!start) return nullptr;
  std::lock_guard guard(lock_);
  const auto key = std::make_pair(pid, *start);
  if (const auto it = processes_.find(key); it != processes_.end()) {
    ++it->second->references_;
    return it->second;
  }
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (pidfd < 0) return nullptr;
  // The id may have passed to another process between the two looks.
  if (qv::os::ProcessStartTime(pid) != start) {
    ::close(static_cast<int>(pidfd));
    return nullptr;
  }
  auto* process = new KernelProcess(pid, *start, static_cast<int>(pidfd));
  process->table_ = this;
  processes_.emplace(key, process);
  return process;
}

void ProcessTable::Forget(KernelProcess* process) {
  {
    std::lock_guard guard(lock_);
    if (--process->references_ != 0) return;
    processes_.erase(std::make_pair(process->pid_, process->startTime_));
  }
  delete process;
}

KernelProcess* CurrentProcess() { return tProcess; }

ProcessScope::ProcessScope(KernelProcess* process) : previous_(tProcess) { tProcess = process; }

ProcessScope::~ProcessScope() { tProcess = previous_; }

// ---- probes and copies in the current process ----

namespace {

bool InCurrentProcess(const char* what, UserAddress address, size_t length, uint32_t alignment, bool write) {
  RequireIrqlAtMost(APC_LEVEL, what);
  if (length == 0) return true;
  if (alignment > 1 && address % alignment != 0) return false;
  KernelProcess* process = CurrentProcess();
  return process && process->Probe(address, length, write);
}

}  // namespace

bool ProbeForRead(UserAddress address, size_t length, uint32_t alignment) {
  return InCurrentProcess("probing caller memory", address, length, alignment, false);
}

bool ProbeForWrite(UserAddress address, size_t length, uint32_t alignment) {
  return InCurrentProcess("probing caller memory", address, length, alignment, true);
}

bool CopyFromUser(void* data, UserAddress address, size_t length) {
  RequireIrqlAtMost(APC_LEVEL, "reading caller memory");
  KernelProcess* process = CurrentProcess();
  return length == 0 || (process && process->Read(address, data, length));
}

bool CopyToUser(UserAddress address, const void* data, size_t length) {
  RequireIrqlAtMost(APC_LEVEL, "writing caller memory");
  KernelProcess* process = CurrentProcess();
  return length == 0 || (process && process->Write(address, data, length));
}

// ---- events of a process ----

NTSTATUS UserEvent::Adopt(int fd, UserEvent** event) {
  *event = nullptr;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  if (!qv::os::IsEventHandle(fd)) {
    ::close(fd);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  struct stat st {};
  const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  int own = fd;
  if (fifo) {
    // A FIFO opened anew is a description of the host's own, whose flags the process cannot touch.
    own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::close(fd);
    if (own < 0) return STATUS_ACCESS_DENIED;
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK)) {
      ::close(fd);
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
  }
  // Kept as a handle of the OS layer, whose set and reset never wait on a received object.
  const intptr_t handle = qv::os::DuplicateHandle(own);
  ::close(own);
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  *event = new UserEvent(handle);
  return STATUS_SUCCESS;
}

UserEvent::~UserEvent() { qv::os::CloseHandle(handle_); }

void UserEvent::Set() {
  RequireIrqlAtMost(DISPATCH_LEVEL, "setting an event");
  qv::os::SetEvent(handle_);
}

void UserEvent::Clear() { qv::os::ResetEvent(handle_); }

void UserEvent::Reference() { ++references_; }

void UserEvent::Dereference() {
  if (--references_ == 0) delete this;
}

NTSTATUS ReferenceEventByHandle(uint64_t handleValue, UserEvent** event) {
  RequireIrqlAtMost(APC_LEVEL, "referencing an object by handle");
  *event = nullptr;
  KernelProcess* process = CurrentProcess();
  const int fd = process ? process->TakeHandle(handleValue) : -1;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  return UserEvent::Adopt(fd, event);
}

}  // namespace qv::kernel
