// Events and semaphores: eventfds when unnamed; when named, a FIFO next to the named object's
// file, opened by every user, so that its bytes (the signal, or one byte per count) live exactly
// as long as the object.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>

#include "HandleTable.h"
#include "QvNamedObject.h"
#include "QvRoot.h"
#include "QvSync.h"

namespace qv::os {
namespace {

using detail::HandleEntry;
using detail::HandleKind;

HANDLE RegisterNew(int fd, HandleEntry entry, const char* what) {
  fd = detail::AdoptFd(fd);
  if (fd < 0) {
    detail::SetErrnoError(what, errno);
    return 0;
  }
  return detail::RegisterHandle(fd, std::move(entry));
}

int OpenFifo(const std::filesystem::path& path) {
  return detail::AdoptFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

// Opens (or, with create, creates) a named event or semaphore. A creator makes the FIFO and
// writes initialBytes into it before any other process can open the object.
HANDLE OpenNamedFifoObject(const char* name, const ObjectHeader& wanted, bool create, size_t initialBytes) {
  int fifo = -1;
  const auto initialise = [&](const NamedObject& object) {
    const auto path = object.fifoPath();
    const bool made = ::mkfifo(path.c_str(), kRunObjectMode) == 0;
    if (made) ShareRunObject(path);  // the umask does not decide who may use it
    if (!made || (fifo = OpenFifo(path)) < 0) {
      detail::SetErrnoError("create named object FIFO", errno);
      return false;
    }
    // A pipe holds 64 KiB unless asked for more (up to the system's limit): room for the counts.
    if (wanted.maxCount > 65536) ::fcntl(fifo, F_SETPIPE_SZ, static_cast<int>(std::min<uint32_t>(wanted.maxCount, 1u << 20)));
    const std::string bytes(initialBytes, '\1');
    if (!bytes.empty() && ::write(fifo, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      detail::SetErrnoError("initialise named object", errno);
      ::close(fifo);
      return false;
    }
    return true;
  };
  bool created = false;
  auto object = NamedObject::Open(name, wanted, create, initialise, &created);
  if (!object) return 0;
  if (!created && (fifo = OpenFifo(object->fifoPath())) < 0) {
    detail::SetErrnoError("open named object FIFO", errno);
    return 0;
  }
  HandleEntry entry;
  entry.kind = wanted.kind == ObjectKind::Event ? HandleKind::Event : HandleKind::Semaphore;
  entry.manualReset = entry.kind == HandleKind::Event && (object->header().flags & NamedObject::kManualReset);
  entry.maxCount = object->header().maxCount;
  entry.fifo = true;
  entry.named = std::move(object);
  const HANDLE handle = detail::RegisterHandle(fifo, std::move(entry));
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

bool Named(const char* name) { return name && *name; }

// Holds an event or semaphore handle for one operation.
std::optional<detail::HandleUse> UseKind(HANDLE handle, HandleKind kind) {
  auto use = detail::UseHandle(handle);
  if (use && use->entry.kind != kind) {
    detail::SetError(ERROR_INVALID_HANDLE, "the handle is another kind of object");
    return std::nullopt;
  }
  return use;
}

// The current count of a semaphore: bytes in its FIFO, or the eventfd's counter.
std::optional<uint64_t> SemaphoreCount(const HandleEntry& entry, int fd) {
  if (entry.fifo) {
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0) return std::nullopt;
    return static_cast<uint64_t>(bytes);
  }
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.starts_with("eventfd-count:")) return std::stoull(line.substr(14), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

HANDLE CreateEvent(bool manualReset, bool initialState, const char* name) {
  if (Named(name)) {
    ObjectHeader wanted;
    wanted.kind = ObjectKind::Event;
    wanted.flags = manualReset ? NamedObject::kManualReset : 0;
    return OpenNamedFifoObject(name, wanted, true, initialState ? 1 : 0);
  }
  HandleEntry entry;
  entry.kind = HandleKind::Event;
  entry.manualReset = manualReset;
  const HANDLE handle = RegisterNew(::eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC), std::move(entry), "eventfd");
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE OpenEvent(const char* name) {
  ObjectHeader wanted;
  wanted.kind = ObjectKind::Event;
  return OpenNamedFifoObject(name ? name : "", wanted, false, 0);
}

bool SetEvent(HANDLE event) {
  const auto use = UseKind(event, HandleKind::Event);
  return use && detail::Signal(use->entry, use->fd(), 1);
}

bool ResetEvent(HANDLE event) {
  auto use = UseKind(event, HandleKind::Event);
  if (!use) return false;
  use->entry.manualReset = false;  // take the signal whatever the event's kind
  detail::TryConsume(use->entry, use->fd());
  return true;
}

HANDLE CreateSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    detail::SetError(ERROR_INVALID_PARAMETER, "semaphore counts out of range");
    return 0;
  }
  if (Named(name)) {
    ObjectHeader wanted;
    wanted.kind = ObjectKind::Semaphore;
    wanted.maxCount = static_cast<uint32_t>(maximumCount);
    return OpenNamedFifoObject(name, wanted, true, static_cast<size_t>(initialCount));
  }
  HandleEntry entry;
  entry.kind = HandleKind::Semaphore;
  entry.manualReset = false;
  entry.maxCount = static_cast<uint32_t>(maximumCount);
  const HANDLE handle = RegisterNew(::eventfd(static_cast<unsigned>(initialCount), EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC),
                                    std::move(entry), "eventfd");
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE OpenSemaphore(const char* name) {
  ObjectHeader wanted;
  wanted.kind = ObjectKind::Semaphore;
  return OpenNamedFifoObject(name ? name : "", wanted, false, 0);
}

bool ReleaseSemaphore(HANDLE semaphore, int32_t releaseCount, int32_t* previousCount) {
  const auto use = UseKind(semaphore, HandleKind::Semaphore);
  if (!use) return false;
  const HandleEntry& entry = use->entry;
  if (releaseCount <= 0) {
    detail::SetError(ERROR_INVALID_PARAMETER, "release count must be positive");
    return false;
  }
  // Reading the count and adding to it are two steps; this lock makes them one within the
  // process. Across processes the maximum is kept as well as the two steps allow.
  static std::mutex releaseLock;
  std::lock_guard guard(releaseLock);
  const int fd = use->fd();
  const auto count = SemaphoreCount(entry, fd);
  if (!count) {
    detail::SetErrnoError("read semaphore count", errno);
    return false;
  }
  if (entry.maxCount != 0 && *count + static_cast<uint64_t>(releaseCount) > entry.maxCount) {
    detail::SetError(ERROR_TOO_MANY_POSTS, "the semaphore would exceed its maximum count");
    return false;
  }
  if (!detail::Signal(entry, fd, static_cast<uint64_t>(releaseCount))) return false;
  if (previousCount) *previousCount = static_cast<int32_t>(*count);
  return true;
}

}  // namespace qv::os
