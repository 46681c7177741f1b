/*
 * Simulates bus-master DMA on PCI: adapters that hand out buffers visible on the bus, and
 * transfers that cut a memory descriptor into scatter/gather lists. An adapter lives from Get to
 * Put and records its common buffers under a lock. A transfer works in parts: Initiate maps the
 * first and calls the ready callback, Continue maps the next from where the last one ended, and
 * Terminate frees the object for another Initiate.
 */
#include <algorithm>
#include <cstring>

#include "QvDma.h"
#include "QvKernelRuntime.h"
#include "QvPool.h"

namespace qv::kernel {
namespace {

constexpr uint32_t kAdapterTag = PoolTag("DmaA");
constexpr uint32_t kCommonTag = PoolTag("DmaC");

}  // namespace

DmaAdapter* DmaAdapter::Get(Device&, const DeviceDescription& description, uint32_t* numberOfMapRegisters) {
  if (!description.master || !description.scatterGather || description.interfaceType != InterfaceType::PCIBus) {
    return nullptr;  // only bus-master scatter/gather devices on PCI are simulated
  }
  // With 4096-byte pages, a maximum of 65536 bytes asks for 17 registers: sixteen pages and one
  // more for a start inside a page.
  const uint64_t wanted = uint64_t{description.maximumLength} / kPageSize + 1;
  const uint32_t granted = static_cast<uint32_t>(std::min<uint64_t>(wanted, Runtime::Get().limits().mapRegisterLimit));
  void* block = AllocatePool(NonPagedPool, sizeof(DmaAdapter), kAdapterTag);
  if (!block) return nullptr;
  if (numberOfMapRegisters) *numberOfMapRegisters = granted;
  return new (block) DmaAdapter(description, granted);
}

void DmaAdapter::Put() {
  bool leaked;
  {
    std::lock_guard guard(lock_);
    leaked = !commonBuffers_.empty();
  }
  if (leaked) {
    blockOf_.clear();
    for (auto& [block, bus] : commonBuffers_) {
      Runtime::Get().bus().addressMap().Unmap(bus);
      FreePool(block);
    }
    commonBuffers_.clear();
    BreakRule("a DMA adapter was put back with common buffers still allocated");
  }
  this->~DmaAdapter();
  FreePool(this);
}

void* DmaAdapter::AllocateCommonBuffer(uint32_t length, PhysicalAddress* logicalAddress, bool) {
  if (length == 0) return nullptr;
  // The extra page leaves room to round the start up to a page boundary: with 4096-byte pages, a
  // block at 0x1010 gives a buffer at 0x2000. The pool needs the original address back, hence
  // blockOf_.
  void* block = AllocatePool(NonPagedPool, size_t{length} + kPageSize, kCommonTag);
  if (!block) return nullptr;
  auto* bytes = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + kPageSize - 1) & ~uintptr_t{kPageSize - 1});
  std::memset(bytes, 0, length);
  const auto bus = Runtime::Get().bus().addressMap().Map(std::make_shared<sim::HostMemoryTarget>(bytes, length), length);
  if (!bus) {
    FreePool(block);
    return nullptr;
  }
  {
    std::lock_guard guard(lock_);
    commonBuffers_[block] = *bus;
    blockOf_[bytes] = block;
  }
  if (logicalAddress) *logicalAddress = *bus;
  return bytes;
}

void DmaAdapter::FreeCommonBuffer(uint32_t, PhysicalAddress logicalAddress, void* virtualAddress, bool) {
  void* block = nullptr;
  {
    std::lock_guard guard(lock_);
    // Looks up the aligned address that AllocateCommonBuffer returned. Both records go under the
    // lock, so freeing the same buffer again finds no block and is reported.
    const auto it = blockOf_.find(virtualAddress);
    if (it != blockOf_.end()) {
      block = it->second;
      blockOf_.erase(it);
      if (commonBuffers_[block] != logicalAddress) BreakRule("freeing a common buffer with another bus address");
      commonBuffers_.erase(block);
    }
  }
  if (!block) {
    BreakRule("freeing a common buffer this adapter did not allocate");
    return;
  }
  Runtime::Get().bus().addressMap().Unmap(logicalAddress);
  FreePool(block);
}

// ---- scatter/gather transfers ----

NTSTATUS DmaTransfer::Initiate(DmaAdapter& adapter, Mdl& mdl, DmaDirection direction, ReadyCallback ready, void* context,
                               uint32_t offset, uint32_t length) {
  if (mdl_ || !mdl.SystemAddress() || offset > mdl.ByteCount()) return STATUS_INVALID_PARAMETER;
  if (length == 0) length = mdl.ByteCount() - offset;
  // The offset is known to be within the descriptor here, so the subtraction cannot wrap as offset
  // + length could.
  if (length > mdl.ByteCount() - offset) return STATUS_INVALID_PARAMETER;
  adapter_ = &adapter;
  mdl_ = &mdl;
  direction_ = direction;
  ready_ = ready;
  context_ = context;
  partStart_ = partEnd_ = offset;
  end_ = offset + length;
  MapPart();
  return STATUS_SUCCESS;
}

NTSTATUS DmaTransfer::Continue() {
  if (!mdl_) return STATUS_INVALID_PARAMETER;
  partStart_ = partEnd_;
  MapPart();
  return STATUS_SUCCESS;
}

void DmaTransfer::Terminate() {
  mdl_ = nullptr;
  adapter_ = nullptr;
  elements_.clear();
}

void DmaTransfer::MapPart() {
  // Physically contiguous runs from the part's start, as many as the element limit allows, on no
  // more pages than the adapter's map registers, and no more bytes than the device's maximum
  // transfer length.
  elements_.clear();
  const uint32_t maxBytes = adapter_->maximumLength() ? adapter_->maximumLength() : UINT32_MAX;
  uint32_t pages = 0;
  uint32_t at = partStart_;
  while (at < end_ && elements_.size() < kMaxElements && pages < adapter_->mapRegisters() && at - partStart_ < maxBytes) {
    const PhysicalAddress bus = mdl_->BusAddress(at);
    const uint32_t inFirstPage = kPageSize - static_cast<uint32_t>(bus % kPageSize);
    // The loop condition keeps each of these limits above zero, so each turn makes progress if the
    // descriptor reports a run of at least one byte.
    uint32_t length = std::min({end_ - at, mdl_->ContiguousBytes(at), maxBytes - (at - partStart_)});
    // Each page the element touches takes a map register.
    const uint32_t registersLeft = adapter_->mapRegisters() - pages;
    // With 4096-byte pages, a 10000-byte run starting 512 bytes into a page and two registers left
    // is cut to 3584 + 4096 = 7680 bytes, and the next line counts two pages.
    if (length > inFirstPage) length = std::min(length, inFirstPage + (registersLeft - 1) * kPageSize);
    pages += 1 + (length > inFirstPage ? (length - inFirstPage + kPageSize - 1) / kPageSize : 0);
    elements_.push_back(ScatterGatherElement{bus, length});
    at += length;
  }
  partEnd_ = at;
  // The callback runs on this thread, before Initiate or Continue returns, at DISPATCH_LEVEL or
  // above. No field is read after it, so it may call Terminate.
  const KIRQL previous = RaiseIrql(std::max(CurrentIrql(), DISPATCH_LEVEL));
  ready_(*this, context_);
  LowerIrql(previous);
}

bool DmaAdapter::FlushAdapterBuffers(Mdl&, uint32_t, uint32_t, bool) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "flushing adapter buffers");
  return true;
}

}  // namespace qv::kernel
