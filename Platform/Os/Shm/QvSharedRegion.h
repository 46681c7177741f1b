// A named shared-memory region, as a named file mapping is on Windows: created by the first
// user (zeroed, then initialised by it alone), opened by later users with its contents as they
// are, and gone when its last user closes it, also when users crashed (see QvNamedObject.h).
//
//   auto table = qv::os::SharedRegion::Open("Global\\32bit-qvdisp_shared_memory", 3820);
//   if (!table) ...;                     // no view: table.exists() tells create from map failure
//   if (table.created()) ...;            // this call made it
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qv::os {

class NamedObject;
namespace detail {
struct RegionThreadGate;
}

class SharedRegion {
 public:
  // Runs on the creating open only, on the zeroed bytes, before any other user can see them.
  using Initialiser = std::function<void(void* data, size_t size)>;

  SharedRegion() = default;
  SharedRegion(SharedRegion&& other) noexcept;
  SharedRegion& operator=(SharedRegion&& other) noexcept;
  ~SharedRegion();

  // Opens the region `name` (object-name rules of ObjectFilePath) and maps `size` bytes of it.
  // When it does not exist it is created with `size` bytes and `init` runs. An existing region
  // is opened whatever size it was created with; a smaller `size` maps only that many bytes, a
  // larger one maps nothing (exists() stays true, ERROR_INVALID_PARAMETER). A size of 0 is
  // refused. Failures leave the last error set. The named objects' lock is waited for
  // `rootLockWait` (0: tried once), the layer's lock limit when none is given.
  static SharedRegion Open(std::string_view name, size_t size, const Initialiser& init = {},
                           std::optional<std::chrono::milliseconds> rootLockWait = std::nullopt);

  // The mapped bytes; nullptr when the region could not be opened or mapped.
  void* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // The region object exists (was created or opened), whether or not it could be mapped.
  bool exists() const { return object_ != nullptr; }
  // This call created the region (and ran the initialiser).
  bool created() const { return created_; }
  // The descriptor of the region's file; -1 without an object.
  int fd() const;

 private:
  void Reset();

  std::shared_ptr<NamedObject> object_;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
};

// The lock of a shared table (the dispatcher's, a hardware library's): one holder at a time among
// every process and thread that has the region open. Between processes it is a lock the kernel
// keeps on the region's file (an open-file-description record lock), so that it goes with its
// holder when that ends, and nothing written into the region's memory can take or fake it; the
// threads of one process first take turns at a gate of the file's, where a waiter sleeps until
// the holder leaves (a condition variable, which race checkers follow). A waiter gives up after
// `limit`: a process that holds the lock for good (or a peer of the package's group that takes
// it on purpose) delays the others by that much at most.
//
//   qv::os::RegionLock lock(region);
//   if (!lock.held()) return QV_E_RM_COMMUNICATION;
class RegionLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10'000};

  explicit RegionLock(const SharedRegion& region, std::chrono::milliseconds limit = kDefaultLimit);
  ~RegionLock();
  RegionLock(const RegionLock&) = delete;
  RegionLock& operator=(const RegionLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  void LeaveGate();

  detail::RegionThreadGate* gate_ = nullptr;  // this process's gate of the region's file, while passed
  int fd_ = -1;
};

}  // namespace qv::os
