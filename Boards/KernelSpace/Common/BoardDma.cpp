// DMA channel 0 of the bridge and its descriptor chains.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QvBoardHardware.h"
#include "QvBoardRegisters.h"

namespace qv::kdrv {

using namespace qv::kernel;

// The previous adapter is released first, and a null adapter records zero map registers. Chains
// with a common buffer have to be freed before the change, since FreeDmaChain returns that buffer
// through the current adapter.
void CBoardHardware::SetDmaAdapter(DmaAdapter* adapter, uint32_t mapRegisters) {
  ReleaseDmaAdapter(dmaAdapter_);
  dmaAdapter_ = adapter;
  mapRegisters_ = adapter ? mapRegisters : 0;
}

void CBoardHardware::SetDmaModeInterrupt(bool demand) {
  // The mode is written before the enable call, which reads this register back and adds the
  // interrupt-to-PCI bit. In the other order this write would replace that bit.
  WritePlxRegister(plx::kDmaMode0, plx::kDmaModeInterrupt | (demand ? plx::kDmaModeDemand : 0));
  EnablePlxInterrupts(plx::kRequestDma0 | plx::kRequestPci | plx::kRequestLocal);
}

// Replaces the whole mode register but leaves the bridge's interrupt enables as they are.
void CBoardHardware::SetDmaModePolled(bool demand) {
  WritePlxRegister(plx::kDmaMode0, plx::kDmaModePolled | (demand ? plx::kDmaModeDemand : 0));
}

// Starts at any descriptor of the chain, so one area can hold several runs. With 16-byte
// descriptors, first = 3 begins 48 bytes into the area. The low bits of the pointer carry flags,
// which is why the area has to be aligned.
void CBoardHardware::StartDmaChannel0(const DMA_CHAIN& chain, uint32_t first) {
  const uint32_t address = static_cast<uint32_t>(chain.descriptorsPhysical) + first * sizeof(plx::Descriptor);
  WritePlxRegister(plx::kDmaDescriptorPointer0,
                   address | plx::kNextLocalToPci | (chain.hostMemory ? plx::kNextInPciSpace : 0));
  WritePlxRegister(plx::kDmaCsr0, ReadPlxRegister(plx::kDmaCsr0) | plx::kDmaCsrEnable | plx::kDmaCsrStart);
}

void CBoardHardware::AbortDma() {
  const uint32_t csr = ReadPlxRegister(plx::kDmaCsr0);
  // A channel that is already done is left alone. Otherwise the low three bits are dropped before
  // the abort bit is set. The call does not wait for the channel to stop; WaitDmaDone can do that.
  if (!(csr & plx::kDmaCsrDone)) WritePlxRegister(plx::kDmaCsr0, (csr & 0xFFF8) | plx::kDmaCsrAbort);
}

// A timeout is only reported: the channel is not aborted here, so that is left to the caller.
QV_STATUS CBoardHardware::WaitDmaDone() {
  TICK_TIMEOUT timeout;
  StartTimeout(timeout, kFourSeconds);
  const bool done = PollUntil(timeout, [this] { return (ReadPlxRegister(plx::kDmaCsr0) & plx::kDmaCsrDone) != 0; });
  return done ? QV_STATUS_SUCCESS : QV_E_TIMEOUT;
}

void CBoardHardware::ClearDmaInterrupt() {
  // Read and written back with one bit added, because this register also holds channel 1's command
  // byte.
  WritePlxRegister(plx::kDmaCsr0, ReadPlxRegister(plx::kDmaCsr0) | plx::kDmaCsrClearInterrupt);
}

bool CBoardHardware::AllocateDmaChain(DMA_CHAIN& chain, void* buffer, uint32_t length, uint32_t capacity,
                                      uint32_t alignment, bool reuse) {
  // An area is kept only if it lies in host memory and has room for the wanted descriptors. Just
  // the MDL of the old buffer is replaced then, which saves a new common buffer.
  const bool keepArea = reuse && chain.hostMemory && chain.commonBuffer && chain.capacity >= capacity;
  if (keepArea) {
    if (chain.bufferMdl) Mdl::Free(chain.bufferMdl);
    chain.bufferMdl = nullptr;
  } else {
    FreeDmaChain(chain);
    // The alignment must be a power of two of at least 16, so that the low four address bits stay
    // free for flags. For 48, 48 & 47 is 32, so it is refused.
    if (!dmaAdapter_ || capacity == 0 || alignment < 16 || (alignment & (alignment - 1))) return false;
    // The extra alignment bytes leave room to move the start up. The sum is made in 64 bits so
    // that a huge capacity is caught by the next check instead of wrapping.
    const uint64_t bytes = uint64_t{capacity} * sizeof(plx::Descriptor) + alignment;
    if (bytes > UINT32_MAX) return false;
    PhysicalAddress logical = 0;
    void* common = dmaAdapter_->AllocateCommonBuffer(static_cast<uint32_t>(bytes), &logical, false);
    if (!common) return false;
    // Rounds up to the alignment: logical 0x1008 with alignment 16 gives 0x1017 & ~0xF = 0x1010.
    // The processor's pointer below moves by the same 8 bytes, so both addresses name the same
    // descriptor.
    const PhysicalAddress aligned = (logical + alignment - 1) & ~PhysicalAddress{alignment - 1};
    chain.hostMemory = true;
    chain.capacity = capacity;
    chain.commonBuffer = common;
    chain.commonLength = static_cast<uint32_t>(bytes);
    chain.commonLogical = logical;
    chain.descriptorsPhysical = aligned;
    chain.descriptors = reinterpret_cast<plx::Descriptor*>(static_cast<uint8_t*>(common) + (aligned - logical));
  }
  if (buffer) {
    chain.bufferMdl = Mdl::AllocateForSystemBuffer(buffer, length);
    if (!chain.bufferMdl) {
      // Frees the descriptor area too, even one that was kept for reuse, so a failed call leaves
      // an empty chain.
      FreeDmaChain(chain);
      return false;
    }
    // Requires that the buffer is nonpaged memory: the pages are described here, not locked.
    chain.bufferMdl->BuildForNonPagedPool();
  }
  return true;
}

void CBoardHardware::UseOnBoardDmaChain(DMA_CHAIN& chain) {
  // Overwrites the chain without freeing it, so it must hold no MDL or common buffer. The
  // descriptors pointer stays null, since this memory is reached through the board window.
  chain = {};
  chain.capacity = board::kDescriptorMemoryCount;
  chain.descriptorsPhysical = board::kDescriptorMemoryLocal;
}

void CBoardHardware::FreeDmaChain(DMA_CHAIN& chain) {
  if (chain.bufferMdl) Mdl::Free(chain.bufferMdl);
  if (chain.commonBuffer && dmaAdapter_) {
    dmaAdapter_->FreeCommonBuffer(chain.commonLength, chain.commonLogical, chain.commonBuffer, false);
  }
  // Clearing the chain makes a second call do nothing.
  chain = {};
}

namespace {

// The descriptors of one run of a chain from its descriptor first: each reads from the FIFO into
// its element, the run's last ends the chain.
void FillDescriptors(const DMA_CHAIN& chain, uint32_t first, const ScatterGatherElement* elements, uint32_t count,
                     plx::Descriptor* out) {
  const uint32_t space = chain.hostMemory ? plx::kNextInPciSpace : 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Address of the following descriptor, counted from the start of the area: for first = 2 and i
    // = 0 that is descriptor 3, at offset 48 with 16-byte descriptors.
    const uint32_t next =
        static_cast<uint32_t>(chain.descriptorsPhysical) + (first + i + 1) * sizeof(plx::Descriptor);
    out[i] = {static_cast<uint32_t>(elements[i].address), board::kFifoLocal, elements[i].length,
              (i + 1 < count ? next : plx::kNextEndOfChain) | plx::kNextLocalToPci | space};
  }
}

}  // namespace

bool CBoardHardware::WriteDmaRun(DMA_CHAIN& chain, uint32_t first, const ScatterGatherElement* elements,
                                 uint32_t count) {
  // The room is compared by subtraction, because first + count could wrap. With capacity 8 and
  // first 6, a count of 3 exceeds the remaining 2 and is refused.
  if (!chain.hostMemory || !chain.descriptors || count == 0 || first > chain.capacity || count > chain.capacity - first) {
    return false;
  }
  FillDescriptors(chain, first, elements, count, chain.descriptors + first);
  return true;
}

// Writes a chain from descriptor 0 and adds its bytes to the transfer counters, which WriteDmaRun
// does not do.
bool CBoardHardware::BuildDmaChain(DMA_CHAIN& chain, const ScatterGatherElement* elements, uint32_t count) {
  if (chain.capacity == 0 || count == 0 || count > chain.capacity) return false;
  if (chain.hostMemory ? !chain.descriptors : !WindowMapped(kBarBoard)) return false;
  // Built in ordinary memory first, so that the on-board case can write the block in one go and
  // compare what it reads back.
  std::vector<plx::Descriptor> descriptors(count);
  FillDescriptors(chain, 0, elements, count, descriptors.data());
  for (uint32_t i = 0; i < count; ++i) {
    chunkBytes_ += elements[i].length;
    transferTotal_.fetch_add(elements[i].length, std::memory_order_relaxed);
  }
  if (chain.hostMemory) {
    std::copy(descriptors.begin(), descriptors.end(), chain.descriptors);
    return true;
  }
  // The board's descriptor memory, written as a register buffer and read back once.
  const uint32_t words = count * sizeof(plx::Descriptor) / 4;
  boardWindow_.WriteBuffer32(board::kDescriptorMemory, reinterpret_cast<const uint32_t*>(descriptors.data()), words);
  std::vector<uint32_t> back(words);
  boardWindow_.ReadBuffer32(board::kDescriptorMemory, back.data(), words);
  // A difference means the board did not store the chain as written, and the caller must not start
  // it.
  return std::memcmp(back.data(), descriptors.data(), size_t{words} * 4) == 0;
}

}  // namespace qv::kdrv
