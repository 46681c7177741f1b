// The calling process: its identity, its memory and its handles, as drivers reach them. A driver
// never dereferences a caller's address: it probes the range and copies in and out through these
// calls, which read and write the process's memory from the host (process_vm_readv and
// process_vm_writev). An event handle a caller passes is taken over into the host (pidfd_getfd),
// so the driver signals the very object the caller waits on, even after the caller closed its
// handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "QvKernelBase.h"

namespace qv::kernel {

class ProcessTable;

struct UserExtent {
  UserAddress address;
  uint64_t length;
};

// Bytes of the host, one piece of a gathered write into a process.
struct HostExtent {
  const uint8_t* data;
  uint64_t length;
};

// A process that talks to the host (EPROCESS): the same object for every handle it opens, alive in
// the host while any of its handles is open or a driver holds a reference.
class KernelProcess {
 public:
  uint32_t id() const { return pid_; }
  uint64_t startTime() const { return startTime_; }
  // The process has not ended.
  bool alive() const;

  // Copies between the process's memory and the host; false when any byte cannot be read (or
  // written), or the process has ended. Nothing is partly written by a failed call, unless the
  // process unmaps memory meanwhile.
  bool Read(UserAddress address, void* data, size_t length) const;
  bool Write(UserAddress address, const void* data, size_t length) const;
  // The extents in order, to or from the consecutive bytes of data.
  bool ReadExtents(std::span<const UserExtent> extents, uint8_t* data) const;
  bool WriteExtents(std::span<const UserExtent> extents, const uint8_t* data) const;
  // The same from the sources' bytes in turn, each copied where it lies: false also when the
  // sources are short of the extents' bytes.
  bool WriteGather(std::span<const UserExtent> extents, std::span<const HostExtent> sources) const;
  // The range lies in mappings of the process that can be read (written), as they are now: asked
  // of the kernel a mapping at a time where it answers such questions (Linux 6.11), read from the
  // process's map listing otherwise.
  bool Probe(UserAddress address, size_t length, bool write) const;
  // The runs of the range that lie in huge pages (2 MB, each physically contiguous), as the pages
  // are now; none where the kernel cannot tell.
  std::vector<UserExtent> HugePageRuns(UserAddress address, size_t length) const;
  // A new host descriptor of the process's handle (descriptor) value; -1 when it has none.
  int TakeHandle(uint64_t handleValue) const;

  // ObReferenceObject / ObDereferenceObject.
  void Reference();
  void Dereference();

 private:
  friend class ProcessTable;
  KernelProcess(uint32_t pid, uint64_t startTime, int pidfd) : pid_(pid), startTime_(startTime), pidfd_(pidfd) {}
  ~KernelProcess();

  // The range's mappings one by one from the map listing's descriptor; nullopt when the kernel
  // does not answer that query.
  std::optional<bool> QueryCovered(UserAddress address, UserAddress end, bool write) const;
  // The same from the whole listing.
  bool ListedCovered(UserAddress address, UserAddress end, bool write) const;

  const uint32_t pid_;
  const uint64_t startTime_;
  const int pidfd_;
  std::atomic<uint32_t> references_{1};
  ProcessTable* table_ = nullptr;
  mutable std::once_flag mapsOpened_;
  mutable int mapsFd_ = -1;  // the process's /proc/<pid>/maps, kept open for queries
  mutable std::once_flag pagemapOpened_;
  mutable int pagemapFd_ = -1;  // its /proc/<pid>/pagemap, for page scans
};

// The process whose request the calling thread serves (PsGetCurrentProcess); nullptr in DPCs,
// interrupt routines, timers, work items and system threads.
KernelProcess* CurrentProcess();

// Makes a process current on the calling thread for a scope (the host, around dispatch).
class ProcessScope {
 public:
  explicit ProcessScope(KernelProcess* process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  KernelProcess* previous_;
};

// ProbeForRead / ProbeForWrite in the current process: true when the range can be read (written)
// and its address has the alignment; an empty range always passes. IRQL <= APC_LEVEL.
bool ProbeForRead(UserAddress address, size_t length, uint32_t alignment);
bool ProbeForWrite(UserAddress address, size_t length, uint32_t alignment);
// Copies from and to the current process; false on a bad range. IRQL <= APC_LEVEL.
bool CopyFromUser(void* data, UserAddress address, size_t length);
bool CopyToUser(UserAddress address, const void* data, size_t length);

// An event object of a process, referenced by a driver. The host's copy never blocks, whatever
// the process does to its object: setting and clearing it never wait, so a driver may do either
// under its locks and from its DPC.
class UserEvent {
 public:
  // Takes over a descriptor received from a process (closed when refused): STATUS_SUCCESS with a
  // referenced event; STATUS_OBJECT_TYPE_MISMATCH for a descriptor that is no event, or an
  // eventfd that blocks (its flags are its owner's as well as the host's copy's);
  // STATUS_ACCESS_DENIED for a FIFO the host cannot open anew without blocking.
  static NTSTATUS Adopt(int fd, UserEvent** event);
  // KeSetEvent, IRQL <= DISPATCH_LEVEL.
  void Set();
  void Clear();
  void Reference();
  // Releases the reference; the last one closes the host's descriptor.
  void Dereference();

 private:
  explicit UserEvent(intptr_t handle) : handle_(handle) {}
  ~UserEvent();
  const intptr_t handle_;  // the host's handle of the object (QvSync.h)
  std::atomic<uint32_t> references_{1};
};

// ObReferenceObjectByHandle for an event handle of the current process: STATUS_SUCCESS with a
// referenced event, STATUS_INVALID_HANDLE when the process has no such handle,
// STATUS_OBJECT_TYPE_MISMATCH when it is not an event. IRQL <= APC_LEVEL.
NTSTATUS ReferenceEventByHandle(uint64_t handleValue, UserEvent** event);

}  // namespace qv::kernel
