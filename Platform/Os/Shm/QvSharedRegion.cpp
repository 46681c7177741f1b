#include "QvSharedRegion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "QvError.h"
#include "QvNamedObject.h"

namespace qv::os {

SharedRegion::SharedRegion(SharedRegion&& other) noexcept
    : object_(std::move(other.object_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      created_(std::exchange(other.created_, false)) {}

SharedRegion& SharedRegion::operator=(SharedRegion&& other) noexcept {
  if (this != &other) {
    Reset();
    object_ = std::move(other.object_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    created_ = std::exchange(other.created_, false);
  }
  return *this;
}

SharedRegion::~SharedRegion() { Reset(); }

void SharedRegion::Reset() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  object_.reset();  // the last user's close removes the region
}

int SharedRegion::fd() const { return object_ ? object_->fd() : -1; }

SharedRegion SharedRegion::Open(std::string_view name, size_t size, const Initialiser& init,
                                std::optional<std::chrono::milliseconds> rootLockWait) {
  SharedRegion region;
  if (size == 0) {
    detail::SetError(ERROR_INVALID_PARAMETER, "a shared region needs a size");
    return region;
  }
  ObjectHeader wanted;
  wanted.kind = ObjectKind::Region;
  wanted.dataSize = size;
  void* view = nullptr;
  const auto initialise = [&](const NamedObject& object) {
    view = object.MapData(size);
    if (view && init) init(view, size);
    return view != nullptr;
  };
  region.object_ = NamedObject::Open(name, wanted, true, initialise, &region.created_, rootLockWait);
  if (!region.object_) return region;
  if (!region.created_) {
    if (region.object_->header().dataSize < size) {
      detail::SetError(ERROR_INVALID_PARAMETER, "the region is smaller than the size asked for");
      return region;
    }
    view = region.object_->MapData(size);
    if (!view) return region;
  }
  region.data_ = view;
  region.size_ = size;
  SetLastError(region.created_ ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return region;
}

namespace detail {

// The threads of this process that lock one region file take turns here before the file lock: a
// waiter sleeps until the holder leaves instead of polling, and the race checker, which does not
// see the file lock, sees the gate order their updates of the table.
struct RegionThreadGate {
  std::mutex mutex;
  std::condition_variable left;
  bool taken = false;
};

}  // namespace detail

namespace {

// The gate of the region file dev:inode; kept for the process's life (a process has few shared
// tables), past the static destructors, since a library's own destructor at exit still locks its
// table.
detail::RegionThreadGate* GateOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  static auto* registryLock = new std::mutex;
  static auto* gates = new std::map<std::pair<dev_t, ino_t>, std::unique_ptr<detail::RegionThreadGate>>;
  std::lock_guard lock(*registryLock);
  auto& gate = (*gates)[{st.st_dev, st.st_ino}];
  if (!gate) gate = std::make_unique<detail::RegionThreadGate>();
  return gate.get();
}

// Tries the kernel-kept file lock until it is taken, fails, or the deadline passes (errno
// ETIMEDOUT). The kernel offers no timed wait for it: a table is held only for its update, so
// short pauses first, a few milliseconds at most.
bool TryFileLockUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = 0;
  byte.l_len = 1;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &byte) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

RegionLock::RegionLock(const SharedRegion& region, std::chrono::milliseconds limit) {
  if (region.fd() < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  detail::RegionThreadGate* gate = GateOf(region.fd());
  if (!gate) {
    detail::SetErrnoError("take the region's lock", errno);
    return;
  }
  {
    std::unique_lock lock(gate->mutex);
    if (!gate->left.wait_until(lock, deadline, [&] { return !gate->taken; })) {
      detail::SetErrnoError("take the region's lock", ETIMEDOUT);
      return;
    }
    gate->taken = true;
  }
  gate_ = gate;
  // A descriptor of its own, a new open file description, opened through the region's own
  // descriptor, so that it is the file the region lives in, whatever became of its name.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(region.fd())).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    detail::SetErrnoError("open the region's lock", errno);
    LeaveGate();
    return;
  }
  if (TryFileLockUntil(fd, deadline)) {
    fd_ = fd;
    return;
  }
  detail::SetErrnoError("take the region's lock", errno);
  ::close(fd);
  LeaveGate();
}

RegionLock::~RegionLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases its lock, then the gate
  LeaveGate();
}

void RegionLock::LeaveGate() {
  if (!gate_) return;
  {
    const std::lock_guard lock(gate_->mutex);
    gate_->taken = false;
  }
  gate_->left.notify_one();
  gate_ = nullptr;
}

}  // namespace qv::os
