// Internal: what this process knows about each handle it gave out (the kernel keeps the object
// itself). Descriptors received from another process are not in the table; their kind is read
// from the kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "QvHandle.h"

namespace qv::os {
class NamedObject;
}

namespace qv::os::detail {

struct ThreadState;
struct MutexState;
struct DeviceState;

enum class HandleKind : uint8_t { Event, Semaphore, Timer, Thread, Process, Mutex, Device, Other };

struct HandleEntry {
  HandleKind kind = HandleKind::Other;
  // A wait only looks at the object (manual-reset event or timer, thread, process, and objects
  // of unknown kind); false: a satisfied wait consumes the signal.
  bool manualReset = true;
  bool fifo = false;       // a named event or semaphore: a FIFO below the root
  // A descriptor this process did not create: its owner may make it blocking, so it is read and
  // written only when ready.
  bool received = false;
  uint32_t maxCount = 0;   // semaphores of this process; 0 when unknown
  std::shared_ptr<NamedObject> named;
  std::shared_ptr<ThreadState> thread;
  std::shared_ptr<MutexState> mutex;
  std::shared_ptr<DeviceState> device;
};

// Moves a new descriptor to 3 or above (descriptors 0-2 are never handed out); returns it, or
// -1 with errno set when fd is negative or cannot be moved.
int AdoptFd(int fd);
// Records a descriptor as a handle of this process; returns the handle.
HANDLE RegisterHandle(int fd, HandleEntry entry);
// The entry of an open handle: this process's record, or the kind read from the kernel for a
// descriptor the process did not create. nullopt with ERROR_INVALID_HANDLE when not open (also
// once closed while a call still holds it).
std::optional<HandleEntry> LookupHandle(HANDLE handle);

// A handle held for one operation on its descriptor: a CloseHandle from another thread meanwhile
// refuses the handle to new operations at once but closes the descriptor only when the last
// operation holding it ends, so that an operation never reaches a closed descriptor, or another
// object that reuses its number.
class HandleUse {
 public:
  HandleUse(HANDLE handle, HandleEntry entry) : entry(std::move(entry)), handle_(handle) {}
  HandleUse(HandleUse&& other) noexcept : entry(std::move(other.entry)), handle_(std::exchange(other.handle_, 0)) {}
  HandleUse& operator=(HandleUse&&) = delete;
  ~HandleUse();
  int fd() const { return static_cast<int>(handle_); }

  HandleEntry entry;

 private:
  HANDLE handle_;
};
// Holds an open handle as LookupHandle finds it; nullopt with ERROR_INVALID_HANDLE when not open.
std::optional<HandleUse> UseHandle(HANDLE handle);

// Adds `count` to an event (any count sets it) or semaphore; false with the last error set.
bool Signal(const HandleEntry& entry, int fd, uint64_t count);
// Takes what a satisfied wait takes (an auto-reset event's signal, one semaphore count, an
// auto-reset timer's expiry); true when taken or when the kind takes nothing, false when another
// waiter was first.
bool TryConsume(const HandleEntry& entry, int fd);

// The last handle of a device connection has been closed: the connection ends, and the call
// returns once the kernel host has closed the driver's handle (Device/).
void CloseDevice(DeviceState& device);

// Waits for a mutex handle; the result of WaitForSingleObject.
uint32_t WaitForMutex(const HandleEntry& entry, uint32_t timeoutMs);

}  // namespace qv::os::detail
