#include "QvNamedObject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FileLock.h"
#include "QvError.h"
#include "QvObjectName.h"
#include "QvRoot.h"

namespace qv::os {
namespace {

constexpr uint32_t kObjectMagic = 0x424f5651;  // "QVOB"

int FlockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Serialises creation, opening and closing of named objects in one root. Every user of the
// package can take it (a member of the group may hold it for good): a waiter gives up after the
// layer's lock limit, and the call fails with ERROR_LOCK_VIOLATION naming the holder.
class RootLock {
 public:
  explicit RootLock(std::optional<std::chrono::milliseconds> wait) {
    std::filesystem::path path;
    try {
      path = RunDir() / ".objects.lock";
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRunObjectMode);
      if (fd_ >= 0) ShareRunObject(fd_);  // the maker's umask does not decide who may use the root
    } catch (const std::filesystem::filesystem_error& e) {
      errno = e.code().value();
    }
    if (fd_ < 0) {
      detail::SetErrnoError("named-object lock", errno);
    } else if (!detail::FlockWithin(fd_, LOCK_EX, "the named-object lock " + path.string(),
                                    wait.value_or(detail::LockWaitLimit()))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::filesystem::path FifoPathOf(const std::filesystem::path& path) {
  // '#' never occurs in an escaped object name, so no object file can have this name.
  return std::filesystem::path(path.native() + "#fifo");
}

bool WriteHeader(int fd, const ObjectHeader& header) {
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, &header, sizeof header, 0) == sizeof header &&
         ::ftruncate(fd, static_cast<off_t>(NamedObject::DataOffset() + header.dataSize)) == 0;
}

}  // namespace

uint64_t NamedObject::DataOffset() {
  static const uint64_t offset = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return offset;
}

NamedObject::NamedObject(int fd, std::filesystem::path path, const ObjectHeader& header)
    : fd_(fd), path_(std::move(path)), header_(header) {}

std::shared_ptr<NamedObject> NamedObject::Open(std::string_view name, const ObjectHeader& wanted, bool create,
                                               const Initialiser& init, bool* created,
                                               std::optional<std::chrono::milliseconds> rootLockWait) {
  *created = false;
  auto path = ObjectFilePath(name);
  if (!path) return nullptr;
  try {
    RunSubdir(path->parent_path().filename());
  } catch (const std::filesystem::filesystem_error&) {
    // reported by the open below
  }

  RootLock lock(rootLockWait);
  if (!lock.held()) return nullptr;
  const int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), kRunObjectMode);
  if (fd < 0) {
    detail::SetErrnoError("open named object", errno);
    return nullptr;
  }
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds the file: the object is new, or every user of a stale one has gone.
    if (!create) {
      ::unlink(path->c_str());
      ::unlink(FifoPathOf(*path).c_str());
      ::close(fd);
      detail::SetError(ERROR_FILE_NOT_FOUND, "no object named " + std::string(name));
      return nullptr;
    }
    ::unlink(FifoPathOf(*path).c_str());
    ObjectHeader header = wanted;
    header.magic = kObjectMagic;
    ShareRunObject(fd);  // fails only for a stale file of another user, which has the shared mode
    if (!WriteHeader(fd, header)) {
      detail::SetErrnoError("create named object", errno);
      ::unlink(path->c_str());
      ::close(fd);
      return nullptr;
    }
    std::shared_ptr<NamedObject> object(new NamedObject(fd, *path, header));
    if (init && !init(*object)) {
      // Undone here: the destructor would wait for the root lock this call holds.
      ::unlink(path->c_str());
      ::unlink(object->fifoPath().c_str());
      ::close(fd);
      object->fd_ = -1;
      return nullptr;
    }
    FlockRetrying(fd, LOCK_SH);  // cannot fail: nobody else may lock while the root lock is held
    *created = true;
    return object;
  }
  // Under the root lock no user of the object holds it exclusively: a process that does holds it
  // for its own ends, and the open fails at once rather than keep the root lock from others.
  if (errno != EWOULDBLOCK) {
    detail::SetErrnoError("lock named object", errno);
    ::close(fd);
    return nullptr;
  }
  if (!detail::FlockWithin(fd, LOCK_SH, "the named object " + path->string(), std::chrono::milliseconds(0))) {
    ::close(fd);
    return nullptr;
  }
  ObjectHeader header;
  if (::pread(fd, &header, sizeof header, 0) != sizeof header || header.magic != kObjectMagic) {
    ::close(fd);
    detail::SetError(ERROR_INVALID_HANDLE, "object file without a valid header: " + path->string());
    return nullptr;
  }
  if (header.kind != wanted.kind) {
    ::close(fd);
    detail::SetError(ERROR_INVALID_HANDLE, "the name belongs to another kind of object");
    return nullptr;
  }
  return std::shared_ptr<NamedObject>(new NamedObject(fd, *path, header));
}

NamedObject::~NamedObject() {
  if (fd_ < 0) return;
  // A forked child's descriptor shares its parent's lock: the object is the parent's to remove.
  if (owner_.Inherited()) {
    ::close(fd_);
    return;
  }
  RootLock lock(std::nullopt);
  // Converting our shared lock to an exclusive one succeeds only when no other open remains.
  if (lock.held() && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(path_.c_str());
    ::unlink(fifoPath().c_str());
  }
  ::close(fd_);
}

std::filesystem::path NamedObject::fifoPath() const { return FifoPathOf(path_); }

void* NamedObject::MapData(size_t size) const {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(DataOffset()));
  if (view == MAP_FAILED) {
    detail::SetErrnoError("map named object", errno);
    return nullptr;
  }
  return view;
}

}  // namespace qv::os
