// A device's hardware resources and their access objects: the resource lists of a start request
// (memory ranges, I/O port ranges, an interrupt), the PCI configuration space, and the memory and
// port range objects through which a driver reaches its registers. Every register access is a
// call into the simulated bus (nothing is trapped memory). A read of a status register is also a
// turn of a busy wait, so polling it moves the virtual clock on; a read of a data register (a
// FIFO, a flash array) costs no virtual time and counts as progress (docs/sim/README.md, "Time").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QvKernelBase.h"
#include "QvMdl.h"
#include "QvSimPciDevice.h"

namespace qv::kernel {

class Device;

enum class ResourceType : uint8_t { Port = 1, Interrupt = 2, Memory = 3 };

// CM_PARTIAL_RESOURCE_DESCRIPTOR.
struct ResourceDescriptor {
  ResourceType type = ResourceType::Memory;
  bool shared = false;
  bool levelSensitive = true;  // interrupts
  uint64_t start = 0;          // memory or port
  uint32_t length = 0;
  uint32_t level = 0;          // interrupts: raw line / translated IRQL
  uint32_t vector = 0;
  uint64_t affinity = 1;
};

class ResourceList {
 public:
  std::vector<ResourceDescriptor> descriptors;
  // The ordinal-th descriptor of a type (0 is the first of that type); nullptr when none.
  const ResourceDescriptor* Find(ResourceType type, unsigned ordinal) const;
};

// The PCI configuration space of a device's bus device.
class PciConfig {
 public:
  // For any device of a stack over a PCI bus device; valid() is false elsewhere.
  explicit PciConfig(Device& device);
  bool valid() const { return device_ != nullptr; }
  // Copies length bytes from offset (the 64-byte header: offset 0, length 64); bytes copied.
  uint32_t Read(uint32_t offset, void* data, uint32_t length);
  uint32_t Write(uint32_t offset, const void* data, uint32_t length);
  uint32_t ReadDword(uint32_t offset);
  void WriteDword(uint32_t offset, uint32_t value);
  // The ordinal of a BAR among the device's BARs of the same kind (memory or I/O), as range
  // objects are initialised by ordinal.
  unsigned BarOrdinal(unsigned barIndex) const;

 private:
  std::shared_ptr<sim::PciDevice> device_;
};

// A device's memory (or port) range: the window of a BAR.
class RegisterRange {
 public:
  RegisterRange() = default;
  RegisterRange(const RegisterRange&) = delete;
  RegisterRange& operator=(const RegisterRange&) = delete;

  // The ordinal-th range of the kind in the translated list (the raw list is accepted for the
  // shape of the call).
  NTSTATUS Initialize(const ResourceList& translated, const ResourceList& raw, unsigned ordinal);
  // A range at a bus address (MmMapIoSpace); STATUS_INSUFFICIENT_RESOURCES unless one device BAR
  // holds the whole range.
  NTSTATUS Map(PhysicalAddress start, uint32_t length);
  void Invalidate();
  bool valid() const { return window_ != nullptr; }
  PhysicalAddress base() const { return base_; }
  uint32_t length() const { return length_; }

  uint8_t Read8(uint32_t offset) { return static_cast<uint8_t>(Read(offset, 1)); }
  uint16_t Read16(uint32_t offset) { return static_cast<uint16_t>(Read(offset, 2)); }
  uint32_t Read32(uint32_t offset) { return static_cast<uint32_t>(Read(offset, 4)); }
  void Write8(uint32_t offset, uint8_t value) { Write(offset, 1, value); }
  void Write16(uint32_t offset, uint16_t value) { Write(offset, 2, value); }
  void Write32(uint32_t offset, uint32_t value) { Write(offset, 4, value); }
  // count dwords from or to consecutive registers (a register buffer access).
  void ReadBuffer32(uint32_t offset, uint32_t* data, uint32_t count);
  void WriteBuffer32(uint32_t offset, const uint32_t* data, uint32_t count);
  // count reads of the one register at offset (the kit's repeated reads of a port or register
  // into a buffer, a FIFO drained): at most one turn of a busy wait, however many reads.
  void ReadRepeated8(uint32_t offset, uint8_t* data, uint32_t count) { ReadRepeated(offset, 1, data, count); }
  void ReadRepeated16(uint32_t offset, uint16_t* data, uint32_t count) { ReadRepeated(offset, 2, data, count); }
  void ReadRepeated32(uint32_t offset, uint32_t* data, uint32_t count) { ReadRepeated(offset, 4, data, count); }
  // count reads of the register of width bytes at offset into a described buffer (an MDL's
  // system address: a caller's locked buffer, or pool) from byte bufferOffset on: the FIFO read
  // of a programmed transfer, staged and written into the buffer a block at a time. False when
  // the buffer cannot take it (nothing is read then).
  bool ReadRepeatedInto(uint32_t offset, unsigned width, uint32_t count, MappedBuffer& buffer, size_t bufferOffset);

 protected:
  explicit RegisterRange(bool io) : io_(io) {}

 private:
  uint64_t Read(uint32_t offset, unsigned width);
  void Write(uint32_t offset, unsigned width, uint64_t value);
  void ReadRepeated(uint32_t offset, unsigned width, void* data, uint32_t count);
  bool Usable(uint32_t offset, uint64_t bytes);

  bool io_ = false;
  std::shared_ptr<sim::PciDevice> device_;
  sim::RegisterWindow* window_ = nullptr;
  unsigned bar_ = 0;
  uint32_t windowOffset_ = 0;
  PhysicalAddress base_ = 0;
  uint32_t length_ = 0;
};

class MemoryRange : public RegisterRange {
 public:
  MemoryRange() : RegisterRange(false) {}
};

class PortRange : public RegisterRange {
 public:
  PortRange() : RegisterRange(true) {}
};

// The processor's port instructions (READ_PORT_UCHAR and its kin): the platform's ports (the
// interval timer at 0x42, 0x43, 0x61, port devices such as a parallel port) and devices' I/O
// BARs. The buffer reads read one port count times (a FIFO), as one turn of a busy wait.
uint8_t ReadPortUchar(uint32_t port);
uint16_t ReadPortUshort(uint32_t port);
uint32_t ReadPortUlong(uint32_t port);
void ReadPortBufferUchar(uint32_t port, uint8_t* buffer, uint32_t count);
void ReadPortBufferUshort(uint32_t port, uint16_t* buffer, uint32_t count);
void ReadPortBufferUlong(uint32_t port, uint32_t* buffer, uint32_t count);
void WritePortUchar(uint32_t port, uint8_t value);
void WritePortUshort(uint32_t port, uint16_t value);
void WritePortUlong(uint32_t port, uint32_t value);

}  // namespace qv::kernel
