// Bus-master DMA: the adapter a device gets for its description, common buffers (host memory
// with a 32-bit bus address), and the scatter/gather transfer object that maps a described buffer
// in parts and calls the driver back with each part's list of bus addresses. A simulated device
// moves data through those addresses (the bus-address map), straight into the caller's memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "QvKernelBase.h"
#include "QvMdl.h"

namespace qv::kernel {

class Device;

enum class InterfaceType : uint32_t { Internal = 0, Isa = 1, PCIBus = 5 };
enum class DmaWidth : uint32_t { Width8Bits, Width16Bits, Width32Bits };
enum class DmaSpeed : uint32_t { Compatible, TypeA, TypeB, TypeC, TypeF };

// DEVICE_DESCRIPTION.
struct DeviceDescription {
  uint32_t version = 0;
  bool master = false;
  bool scatterGather = false;
  bool demandMode = false;
  bool autoInitialize = false;
  bool dma32BitAddresses = false;
  bool ignoreCount = false;
  bool dma64BitAddresses = false;
  uint32_t busNumber = 0;
  uint32_t dmaChannel = 0;
  InterfaceType interfaceType = InterfaceType::PCIBus;
  DmaWidth dmaWidth = DmaWidth::Width32Bits;
  DmaSpeed dmaSpeed = DmaSpeed::Compatible;
  uint32_t maximumLength = 0;
  uint32_t dmaPort = 0;
};

class DmaAdapter {
 public:
  // IoGetDmaAdapter for the device's bus: a bus-master scatter/gather adapter on PCI, granted at
  // most the host's map-register limit (*numberOfMapRegisters receives the grant); nullptr for any
  // other description or without memory.
  static DmaAdapter* Get(Device& device, const DeviceDescription& description, uint32_t* numberOfMapRegisters);
  // PutDmaAdapter. Common buffers still allocated break a rule and are freed.
  void Put();

  // AllocateCommonBuffer: zeroed host memory the driver may use directly, at a bus address below
  // 4 GB (*logicalAddress); nullptr when none can be had.
  void* AllocateCommonBuffer(uint32_t length, PhysicalAddress* logicalAddress, bool cacheEnabled);
  void FreeCommonBuffer(uint32_t length, PhysicalAddress logicalAddress, void* virtualAddress, bool cacheEnabled);

  // FlushAdapterBuffers: a bus-master adapter keeps no buffers of its own (the device moves data
  // through the bus-address map straight into the described memory): nothing to flush, true.
  bool FlushAdapterBuffers(Mdl& mdl, uint32_t offset, uint32_t length, bool writeToDevice);

  uint32_t mapRegisters() const { return mapRegisters_; }
  uint32_t maximumLength() const { return description_.maximumLength; }

 private:
  DmaAdapter(const DeviceDescription& description, uint32_t mapRegisters)
      : description_(description), mapRegisters_(mapRegisters) {}
  ~DmaAdapter() = default;

  DeviceDescription description_;
  uint32_t mapRegisters_;
  std::mutex lock_;
  std::map<void*, PhysicalAddress> commonBuffers_;  // pool block -> bus address
  std::map<void*, void*> blockOf_;                   // handed-out address -> pool block
};

struct ScatterGatherElement {
  PhysicalAddress address;
  uint32_t length;
};

enum class DmaDirection { FromDevice, ToDevice };

// KeFlushIoBuffers: the simulated bus is coherent with every processor cache; nothing to do.
inline void FlushIoBuffers(Mdl&, bool /*readOperation*/, bool /*dmaOperation*/) {}

// The scatter/gather transfer of one described buffer, part by part.
class DmaTransfer {
 public:
  // At most this many elements per part (and at most the adapter's map registers).
  static constexpr uint32_t kMaxElements = 512;
  // Called with each part mapped, at DISPATCH_LEVEL, before Initiate or Continue returns; with
  // BytesRemaining() == 0 and no elements once the last part has been continued past.
  using ReadyCallback = void (*)(DmaTransfer& transfer, void* context);

  DmaTransfer() = default;
  DmaTransfer(const DmaTransfer&) = delete;
  DmaTransfer& operator=(const DmaTransfer&) = delete;

  // Starts the transfer of length bytes (all from offset when 0) of a locked or built buffer and
  // maps its first part. STATUS_INVALID_PARAMETER for a buffer not described, a range outside it,
  // or a transfer already running.
  NTSTATUS Initiate(DmaAdapter& adapter, Mdl& mdl, DmaDirection direction, ReadyCallback ready, void* context,
                    uint32_t offset = 0, uint32_t length = 0);
  // The current part is done: maps the next one (or reports the end) through the callback.
  NTSTATUS Continue();
  void Terminate();

  bool active() const { return mdl_ != nullptr; }
  DmaDirection direction() const { return direction_; }
  // Bytes from the start of the current part to the end of the transfer.
  uint32_t BytesRemaining() const { return end_ - partStart_; }
  uint32_t BytesInCurrentPart() const { return partEnd_ - partStart_; }
  const std::vector<ScatterGatherElement>& CurrentList() const { return elements_; }

 private:
  void MapPart();

  DmaAdapter* adapter_ = nullptr;
  Mdl* mdl_ = nullptr;
  DmaDirection direction_ = DmaDirection::FromDevice;
  ReadyCallback ready_ = nullptr;
  void* context_ = nullptr;
  uint32_t partStart_ = 0;
  uint32_t partEnd_ = 0;
  uint32_t end_ = 0;
  std::vector<ScatterGatherElement> elements_;
};

}  // namespace qv::kernel
