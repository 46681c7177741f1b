// The lifetime of a named object, shared by every kind (regions, mutexes, events, semaphores).
//
// A named object is a file below RunDir() (ObjectFilePath): a header page saying what the object
// is, then its data. Every process that has the object open holds a shared flock on the file;
// the kernel drops it when the process ends, also when it crashes. Creating, opening and closing
// are serialised by an exclusive flock on one lock file per root (waited for a bounded while:
// every user of the package can take it), so:
// - a file nobody holds is stale (all its users are gone) and is recreated from zero;
// - the creator writes the header and runs the initialiser before releasing the root lock, so an
//   opener never sees a half-initialised object;
// - whoever closes and can then take the exclusive lock is the last user and removes the file
//   (and the object's FIFO, for events and semaphores).
// A forked child must open objects again rather than use the descriptors it inherited: they share
// the parent's lock (a child that leaves without exec closes them without touching the lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "QvProcess.h"

namespace qv::os {

enum class ObjectKind : uint32_t { Region = 1, Mutex = 2, Event = 3, Semaphore = 4 };

struct ObjectHeader {
  uint32_t magic = 0;
  ObjectKind kind = ObjectKind::Region;
  uint32_t flags = 0;     // events: kManualReset
  uint32_t maxCount = 0;  // semaphores
  uint64_t dataSize = 0;  // bytes of data after the header page
};

class NamedObject {
 public:
  static constexpr uint32_t kManualReset = 1;

  // Runs once, on the creating open, with the root lock held; false fails the creation (the
  // initialiser sets the last error).
  using Initialiser = std::function<bool(const NamedObject&)>;

  // Opens the object `name` of the wanted kind; when it does not exist and `create` is set,
  // creates it with the wanted header (zeroed data) and runs `init`. *created tells which
  // happened. nullptr with the last error set on failure: ERROR_FILE_NOT_FOUND (no such object,
  // open only), ERROR_INVALID_HANDLE (the name belongs to another kind of object),
  // ERROR_LOCK_VIOLATION (another process keeps the root lock past the limit, or holds the
  // object's file exclusively; the text names it), or the system's reason. The root lock is
  // waited for `rootLockWait` (0: tried once), the layer's lock limit when none is given.
  static std::shared_ptr<NamedObject> Open(std::string_view name, const ObjectHeader& wanted, bool create,
                                           const Initialiser& init, bool* created,
                                           std::optional<std::chrono::milliseconds> rootLockWait = std::nullopt);

  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  const ObjectHeader& header() const { return header_; }
  // The object file, read/write; the descriptor carries this open's shared lock.
  int fd() const { return fd_; }
  // The FIFO of an event or semaphore, next to the object file.
  std::filesystem::path fifoPath() const;
  // Maps `size` bytes of the object's data read/write and shared; nullptr with the last error.
  void* MapData(size_t size) const;

  // Where the data starts in the file: one page, so that it can be mapped.
  static uint64_t DataOffset();

 private:
  NamedObject(int fd, std::filesystem::path path, const ObjectHeader& header);

  int fd_;
  std::filesystem::path path_;
  ObjectHeader header_;
  ProcessBound owner_;
};

}  // namespace qv::os
