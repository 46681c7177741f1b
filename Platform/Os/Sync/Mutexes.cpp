// Mutexes: a process-shared, robust, recursive pthread mutex in a small mapped object (a named
// object's data, or a memfd when unnamed). The handle is a descriptor of that object.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "HandleTable.h"
#include "QvNamedObject.h"
#include "QvSync.h"

namespace qv::os {
namespace detail {

// One process's mapping of a mutex, shared by pointer between the handle entry and calls in
// progress, so it is unmapped only when the last holder lets go. The destructor body runs before
// named is released, so the unmapping comes first.
struct MutexState {
  pthread_mutex_t* mutex = nullptr;
  std::shared_ptr<NamedObject> named;  // keeps a named mutex's object open

  ~MutexState() {
    if (mutex) ::munmap(mutex, sizeof *mutex);
  }
};

namespace {

bool InitialiseMutex(pthread_mutex_t* mutex, bool lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // Robust makes the next lock after an owner's death return EOWNERDEAD, which WaitForMutex relies
  // on; otherwise the waiters would block for ever.
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int r = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  // pthread calls return their error instead of setting errno, so r is what gets recorded.
  if (r != 0) {
    SetErrnoError("pthread_mutex_init", r);
    return false;
  }
  // Both callers get here before the handle is registered, so the creator is the owner from the
  // start.
  if (lock) pthread_mutex_lock(mutex);
  return true;
}

HANDLE RegisterMutex(int fd, std::shared_ptr<MutexState> state) {
  HandleEntry entry;
  entry.kind = HandleKind::Mutex;
  entry.mutex = std::move(state);
  return RegisterHandle(fd, std::move(entry));
}

HANDLE CreateUnnamedMutex(bool initialOwner) {
  auto state = std::make_shared<MutexState>();
  const int fd = AdoptFd(::memfd_create("qv-mutex", MFD_CLOEXEC));
  // A new memfd has size 0; touching a mapping beyond its end would raise SIGBUS, so it is sized
  // before mmap.
  if (fd < 0 || ::ftruncate(fd, sizeof(pthread_mutex_t)) != 0) {
    SetErrnoError("create mutex", errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  void* view = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    SetErrnoError("map mutex", errno);
    ::close(fd);
    return 0;
  }
  // From here state owns the view: a failing return has only fd left to close.
  state->mutex = static_cast<pthread_mutex_t*>(view);
  if (!InitialiseMutex(state->mutex, initialOwner)) {
    ::close(fd);
    return 0;
  }
  // Set before registering, so that an error recorded by the registration is not overwritten.
  SetLastError(ERROR_SUCCESS);
  return RegisterMutex(fd, std::move(state));
}

HANDLE OpenNamedMutex(const char* name, bool create, bool initialOwner) {
  auto state = std::make_shared<MutexState>();
  ObjectHeader wanted;
  wanted.kind = ObjectKind::Mutex;
  wanted.dataSize = sizeof(pthread_mutex_t);
  // The creator maps the mutex for good: a mutex it owns must stay at the address it was locked at.
  const auto initialise = [&](const NamedObject& object) {
    state->mutex = static_cast<pthread_mutex_t*>(object.MapData(sizeof(pthread_mutex_t)));
    return state->mutex && InitialiseMutex(state->mutex, initialOwner);
  };
  bool created = false;
  state->named = NamedObject::Open(name, wanted, create, initialise, &created);
  if (!state->named) return 0;
  // The creator was mapped inside initialise; a process that found the object maps it here, and
  // its initialOwner has no effect.
  if (!created && !(state->mutex = static_cast<pthread_mutex_t*>(state->named->MapData(sizeof(pthread_mutex_t))))) {
    return 0;
  }
  // The handle gets a descriptor of its own, apart from the one named holds; the minimum of 3
  // keeps it off the standard streams.
  const int fd = ::fcntl(state->named->fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    SetErrnoError("duplicate mutex descriptor", errno);
    return 0;
  }
  const HANDLE handle = RegisterMutex(fd, std::move(state));
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

// Returns a shared pointer, so the mapping outlasts a CloseHandle from another thread while the
// caller uses it.
std::shared_ptr<MutexState> LookupMutex(HANDLE handle) {
  const auto entry = LookupHandle(handle);
  if (entry && !entry->mutex) SetError(ERROR_INVALID_HANDLE, "not a mutex handle");
  return entry ? entry->mutex : nullptr;
}

}  // namespace

uint32_t WaitForMutex(const HandleEntry& entry, uint32_t timeoutMs) {
  pthread_mutex_t* mutex = entry.mutex->mutex;
  int r;
  if (timeoutMs == INFINITE) {
    r = pthread_mutex_lock(mutex);
  } else if (timeoutMs == 0) {
    r = pthread_mutex_trylock(mutex);
  } else {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Example: 1500 ms from 10.7 s gives 11 s + 1,200,000,000 ns, which carries to 12 s +
    // 200,000,000 ns; a tv_nsec of a full second or more would be rejected with EINVAL.
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  }
  switch (r) {
    case 0:
      return WAIT_OBJECT_0;
    // Marking the state consistent must precede the unlock, or the mutex becomes unusable for
    // everyone (ENOTRECOVERABLE).
    case EOWNERDEAD:
      // The owner died holding it: the caller owns it now and is told so.
      pthread_mutex_consistent(mutex);
      return WAIT_ABANDONED_0;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      SetErrnoError("lock mutex", r);
      return WAIT_FAILED;
  }
}

}  // namespace detail

HANDLE CreateMutex(bool initialOwner, const char* name) {
  return name && *name ? detail::OpenNamedMutex(name, true, initialOwner) : detail::CreateUnnamedMutex(initialOwner);
}

HANDLE OpenMutex(const char* name) { return detail::OpenNamedMutex(name ? name : "", false, false); }

bool ReleaseMutex(HANDLE mutex) {
  const auto state = detail::LookupMutex(mutex);
  if (!state) return false;
  const int r = pthread_mutex_unlock(state->mutex);
  if (r != 0) {
    // EPERM is picked out here because ErrorFromErrno would turn it into ERROR_ACCESS_DENIED.
    detail::SetError(r == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(r), "release mutex");
    return false;
  }
  return true;
}

}  // namespace qv::os
