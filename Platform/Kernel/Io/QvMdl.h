// Memory descriptor lists: a buffer described for I/O. A caller's buffer is probed and "locked"
// (ProbeAndLockPages: its access checked and its size held to the lock limit, the framework's
// stand-in for pinning pages) and its pages receive bus addresses; a pool buffer is described
// with BuildForNonPagedPool. SystemAddress gives the bytes to the driver through an accessor
// (never a raw pointer into another process).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QvKernelBase.h"
#include "QvUserMemory.h"

namespace qv::kernel {

enum class LockOperation { IoReadAccess, IoWriteAccess, IoModifyAccess };

inline constexpr uint32_t kPageSize = 4096;

// The system-space view of the described bytes (MmGetSystemAddressForMdlSafe).
class MappedBuffer {
 public:
  virtual ~MappedBuffer() = default;
  virtual size_t size() const = 0;
  // Bounded to the buffer; false outside it or when the memory is gone.
  virtual bool Read(size_t offset, void* data, size_t length) const = 0;
  virtual bool Write(size_t offset, const void* data, size_t length) = 0;
  bool Fill(size_t offset, uint8_t value, size_t length);
  // The bytes themselves for a buffer of the host (pool, system buffer); nullptr for caller memory.
  virtual uint8_t* data() { return nullptr; }
};

class Mdl {
 public:
  // IoAllocateMdl for a buffer of the current process; nullptr when no memory (or no process).
  static Mdl* Allocate(UserAddress address, uint32_t length);
  // IoAllocateMdl for a buffer of the host (pool memory, a system buffer).
  static Mdl* AllocateForSystemBuffer(void* address, uint32_t length);
  // For the I/O manager: a caller's buffer of a given process.
  static Mdl* AllocateForProcess(KernelProcess& process, UserAddress address, uint32_t length);
  // IoFreeMdl (unlocks first).
  static void Free(Mdl* mdl);

  // MmProbeAndLockPages: STATUS_SUCCESS; STATUS_ACCESS_VIOLATION when the pages cannot be reached
  // for the operation; STATUS_INSUFFICIENT_RESOURCES above the lock limit or without bus space.
  NTSTATUS ProbeAndLockPages(LockOperation operation);
  void UnlockPages();
  // MmBuildMdlForNonPagedPool.
  void BuildForNonPagedPool();

  uint32_t ByteCount() const { return length_; }
  uint32_t ByteOffset() const { return static_cast<uint32_t>(address_ % kPageSize); }
  UserAddress VirtualAddress() const { return address_; }
  bool described() const { return busAddress_ != 0; }
  // Nullptr until locked or built.
  MappedBuffer* SystemAddress();
  // The bus address of byte offset of the buffer; valid while locked or built.
  PhysicalAddress BusAddress(uint32_t offset) const { return busAddress_ + offset; }
  // The bytes from offset that are physically contiguous: to the end of its page, or of its 2 MB
  // page where the caller's buffer lies in huge pages (as they were when locked). Not past the
  // buffer's end.
  uint32_t ContiguousBytes(uint32_t offset) const;
  KernelProcess* process() const { return process_; }

 private:
  Mdl() = default;
  ~Mdl();
  KernelProcess* process_ = nullptr;  // null for host memory
  UserAddress address_ = 0;
  uint32_t length_ = 0;
  PhysicalAddress busAddress_ = 0;
  std::unique_ptr<MappedBuffer> mapping_;
  std::vector<UserExtent> hugePages_;  // the locked runs of the buffer in huge pages
};

}  // namespace qv::kernel
