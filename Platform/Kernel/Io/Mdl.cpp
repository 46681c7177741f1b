/*
 * Describes a buffer, either a process's memory or a host block, and makes it reachable both from
 * the bus and from driver code. A description is allocated first, then locked (process memory) or
 * built (host memory), which maps it on the bus and creates the MappedBuffer that SystemAddress
 * returns. Whether process_ is set decides which of the two paths is allowed. UnlockPages undoes
 * either one, and the destructor calls it too.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "QvKernelRuntime.h"
#include "QvMdl.h"
#include "QvPool.h"
#include "QvSimShortList.h"

namespace qv::kernel {
namespace {

constexpr uint32_t kMdlTag = PoolTag("Mdl ");
constexpr UserAddress kHugePageSize = UserAddress{2} << 20;

// Caller memory reached from the bus: offsets are bytes from the buffer's start.
class UserBufferTarget final : public sim::MemoryTarget {
 public:
  UserBufferTarget(KernelProcess& process, UserAddress address) : process_(process), address_(address) {}
  bool ReadExtents(std::span<const sim::TargetExtent> extents, uint8_t* data) override {
    auto user = Convert(extents);
    return process_.ReadExtents({user.data(), user.size()}, data);
  }
  bool WriteExtents(std::span<const sim::TargetExtent> extents, const uint8_t* data) override {
    auto user = Convert(extents);
    return process_.WriteExtents({user.data(), user.size()}, data);
  }
  // Each source is copied from where it lies into the process: no staging copy on the way.
  bool GatherExtents(std::span<const sim::TargetExtent> extents, std::span<const sim::SourceSpan> sources) override {
    auto user = Convert(extents);
    sim::ShortList<HostExtent, 8> host;
    for (const auto& s : sources) host.push_back(HostExtent{s.data, s.length});
    return process_.WriteGather({user.data(), user.size()}, {host.data(), host.size()});
  }
  std::string Describe() const override { return "memory of process " + std::to_string(process_.id()); }

 private:
  sim::ShortList<UserExtent, 8> Convert(std::span<const sim::TargetExtent> extents) const {
    sim::ShortList<UserExtent, 8> out;
    // Bus offsets become process addresses here: offset 0x200 of a buffer at 0x5000 is 0x5200.
    for (const auto& e : extents) out.push_back(UserExtent{address_ + e.offset, e.length});
    return out;
  }
  KernelProcess& process_;
  UserAddress address_;
};

class UserMapping final : public MappedBuffer {
 public:
  UserMapping(KernelProcess& process, UserAddress address, size_t size) : process_(process), address_(address), size_(size) {}
  size_t size() const override { return size_; }
  bool Read(size_t offset, void* data, size_t length) const override {
    // The length is compared with what is left rather than added to the offset, since a sum could
    // wrap. With size 100 and offset 90, a length of 20 exceeds the remaining 10 and fails before
    // the process is touched.
    return offset <= size_ && length <= size_ - offset && process_.Read(address_ + offset, data, length);
  }
  bool Write(size_t offset, const void* data, size_t length) override {
    return offset <= size_ && length <= size_ - offset && process_.Write(address_ + offset, data, length);
  }

 private:
  KernelProcess& process_;
  UserAddress address_;
  size_t size_;
};

class HostMapping final : public MappedBuffer {
 public:
  HostMapping(uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  size_t size() const override { return size_; }
  bool Read(size_t offset, void* data, size_t length) const override {
    if (offset > size_ || length > size_ - offset) return false;
    std::memcpy(data, bytes_ + offset, length);
    return true;
  }
  bool Write(size_t offset, const void* data, size_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    std::memcpy(bytes_ + offset, data, length);
    return true;
  }
  uint8_t* data() override { return bytes_; }

 private:
  uint8_t* bytes_;
  size_t size_;
};

}  // namespace

bool MappedBuffer::Fill(size_t offset, uint8_t value, size_t length) {
  // One chunk of at most 64 KiB is written repeatedly, so a large fill needs little memory: 150000
  // bytes go as 65536, 65536 and 18928. If a write fails, the earlier chunks stay written.
  std::vector<uint8_t> chunk(std::min<size_t>(length, 1 << 16), value);
  while (length > 0) {
    const size_t n = std::min(length, chunk.size());
    if (!Write(offset, chunk.data(), n)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

Mdl* Mdl::AllocateForProcess(KernelProcess& process, UserAddress address, uint32_t length) {
  void* block = AllocatePool(NonPagedPool, sizeof(Mdl), kMdlTag);
  if (!block) return nullptr;
  auto* mdl = new (block) Mdl;
  // The description holds its own reference, released in the destructor, because it may be used
  // after the request that made it.
  process.Reference();
  mdl->process_ = &process;
  mdl->address_ = address;
  mdl->length_ = length;
  return mdl;
}

Mdl* Mdl::Allocate(UserAddress address, uint32_t length) {
  KernelProcess* process = CurrentProcess();
  if (!process) {
    BreakRule("describing caller memory outside a caller's request");
    return nullptr;
  }
  return AllocateForProcess(*process, address, length);
}

Mdl* Mdl::AllocateForSystemBuffer(void* address, uint32_t length) {
  void* block = AllocatePool(NonPagedPool, sizeof(Mdl), kMdlTag);
  if (!block) return nullptr;
  auto* mdl = new (block) Mdl;
  // process_ stays null, which marks host memory: ProbeAndLockPages refuses such a description and
  // BuildForNonPagedPool accepts it. The block itself stays the caller's.
  mdl->address_ = reinterpret_cast<uintptr_t>(address);
  mdl->length_ = length;
  return mdl;
}

void Mdl::Free(Mdl* mdl) {
  if (!mdl) return;
  // The object was built by placement new in a pool block, so its destructor is run by hand before
  // the block goes back.
  mdl->~Mdl();
  FreePool(mdl);
}

Mdl::~Mdl() {
  // Unmapping comes first, because the bus target and the mapping both refer to the process that
  // is released next.
  UnlockPages();
  if (process_) process_->Dereference();
}

NTSTATUS Mdl::ProbeAndLockPages(LockOperation operation) {
  if (!process_) {
    BreakRule("probing and locking a host buffer (build it for non-paged pool instead)");
    return STATUS_INVALID_PARAMETER;
  }
  // A description that is already locked reports success without taking a second bus mapping,
  // which UnlockPages could not release.
  if (mapping_) return STATUS_SUCCESS;
  Runtime& runtime = Runtime::Get();
  if (length_ > runtime.limits().lockLimitBytes) return STATUS_INSUFFICIENT_RESOURCES;
  if (!process_->Probe(address_, length_, operation != LockOperation::IoReadAccess)) return STATUS_ACCESS_VIOLATION;
  // An empty buffer gets no bus address but still gets a mapping, so it counts as locked.
  if (length_ > 0) {
    const auto bus = runtime.bus().addressMap().Map(std::make_shared<UserBufferTarget>(*process_, address_), length_,
                                                    address_ % kPageSize);
    if (!bus) return STATUS_INSUFFICIENT_RESOURCES;
    busAddress_ = *bus;
  }
  // mapping_ is the mark of a locked buffer and is set only after every step that can return an
  // error, so a failed attempt can be repeated.
  mapping_ = std::make_unique<UserMapping>(*process_, address_, length_);
  hugePages_ = process_->HugePageRuns(address_, length_);
  return STATUS_SUCCESS;
}

void Mdl::BuildForNonPagedPool() {
  if (process_) {
    BreakRule("building a caller's buffer as non-paged pool");
    return;
  }
  if (mapping_) return;
  auto* bytes = reinterpret_cast<uint8_t*>(address_);
  if (length_ > 0) {
    const auto bus = Runtime::Get().bus().addressMap().Map(std::make_shared<sim::HostMemoryTarget>(bytes, length_), length_,
                                                           address_ % kPageSize);
    // There is no status to return; the caller can tell failure by SystemAddress still giving
    // nullptr.
    if (!bus) return;
    busAddress_ = *bus;
  }
  mapping_ = std::make_unique<HostMapping>(bytes, length_);
}

void Mdl::UnlockPages() {
  // A bus address of zero means not mapped. Everything is reset below, so a second call, such as
  // the destructor's after an explicit unlock, does nothing.
  if (busAddress_) Runtime::Get().bus().addressMap().Unmap(busAddress_);
  busAddress_ = 0;
  mapping_.reset();
  hugePages_.clear();
}

// Counts the bytes from offset to the end of its page, or of its 2 MiB page inside a huge run, and
// never past the buffer. With 4 KiB pages, address 0x201F00 has 0x100 bytes left; in a huge run
// reaching 0x400000 it has 0x1FE100.
uint32_t Mdl::ContiguousBytes(uint32_t offset) const {
  if (offset >= length_) return 0;
  const UserAddress at = address_ + offset;
  UserAddress end = (at & ~UserAddress{kPageSize - 1}) + kPageSize;
  for (const UserExtent& run : hugePages_) {
    if (at >= run.address && at - run.address < run.length) {
      // A run may end before its last huge page does, so the nearer of the two ends counts.
      end = std::min((at & ~(kHugePageSize - 1)) + kHugePageSize, run.address + run.length);
      break;
    }
  }
  return static_cast<uint32_t>(std::min<UserAddress>(end - at, length_ - offset));
}

MappedBuffer* Mdl::SystemAddress() { return mapping_.get(); }

}  // namespace qv::kernel
