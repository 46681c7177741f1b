// The simulated PCI bus: slots with their devices, the memory and I/O address spaces their BARs
// decode, the platform's own ports (the interval timer, and devices plugged at fixed ports such as
// a parallel port), the interrupt lines, and the bus-address map through which bus masters reach
// memory.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QvSimBusAddressMap.h"
#include "QvSimClock.h"
#include "QvSimIntervalTimer.h"
#include "QvSimPciDevice.h"
#include "QvSimPortDevice.h"
#include "QvSimSpinLock.h"

namespace qv::sim {

// Interrupt lines: a line is asserted while any device on it asserts it (lines are shared and
// level sensitive). A masked line is not delivered.
class InterruptController {
 public:
  static constexpr unsigned kLines = 32;

  void SetLevel(const void* source, unsigned line, bool asserted);
  bool IsAsserted(unsigned line) const {
    return line < kLines && (asserted_.load(std::memory_order_acquire) >> line & 1) != 0;
  }
  // Bit n: line n is asserted and not masked, so an interrupt is to be delivered on it.
  uint32_t DeliveredLines() const {
    return asserted_.load(std::memory_order_acquire) & ~masked_.load(std::memory_order_acquire);
  }
  bool IsDelivered(unsigned line) const { return line < kLines && (DeliveredLines() >> line & 1) != 0; }
  void Mask(unsigned line, bool masked);
  bool IsMasked(unsigned line) const { return line < kLines && (masked_.load(std::memory_order_acquire) >> line & 1) != 0; }
  // Called, outside any lock, whenever an unmasked line becomes asserted and when an asserted
  // line is unmasked.
  void SetListener(std::function<void(unsigned line)> listener);

 private:
  struct Line {
    std::set<const void*> asserting;
  };
  mutable std::mutex lock_;
  std::array<Line, kLines> lines_;
  // The lines' levels, kept under the lock and read without it (the kernel asks at every turn of
  // a busy wait whether an interrupt is still to be served).
  std::atomic<uint32_t> asserted_{0};
  std::atomic<uint32_t> masked_{0};  // the masks, kept and read the same way
  static_assert(kLines <= 32);
  std::function<void(unsigned)> listener_;
};

class Bus {
 public:
  static constexpr unsigned kSlots = 16;
  // Each slot's BARs are placed in a window of their own, and an address is decoded by its
  // slot's devices only.
  static constexpr uint64_t kMemoryBase = 0xF0000000;
  static constexpr uint64_t kMemoryPerSlot = 0x00800000;
  static constexpr uint32_t kPortBase = 0xC000;
  static constexpr uint32_t kPortsPerSlot = 0x400;
  // Ports below this belong to the platform: the interval timer and the port devices.
  static constexpr uint32_t kPlatformPorts = 0x1000;

  explicit Bus(Clock& clock);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Clock& clock() { return clock_; }
  BusAddressMap& addressMap() { return addressMap_; }
  InterruptController& interrupts() { return interrupts_; }
  IntervalTimer& intervalTimer() { return intervalTimer_; }
  // Accesses to platform ports nobody decodes.
  AccessLog& platformLog() { return platformLog_; }

  // Plugs a device into an empty slot and assigns its BAR addresses and interrupt line (its own
  // line unless one is given; devices given the same line share it; kNoInterruptLine for none).
  bool Plug(unsigned slot, std::shared_ptr<PciDevice> device, std::optional<unsigned> line, std::string* error);
  // Takes a device off the bus (its line released); null when the slot is empty.
  std::shared_ptr<PciDevice> Unplug(unsigned slot);
  std::shared_ptr<PciDevice> DeviceAt(unsigned slot) const;
  std::vector<unsigned> OccupiedSlots() const;

  struct Decoded {
    std::shared_ptr<PciDevice> device;
    unsigned bar;
    uint64_t offset;
  };
  // The device BAR that decodes a memory address or an I/O port.
  std::optional<Decoded> DecodeMemory(uint64_t address) const;
  std::optional<Decoded> DecodePort(uint32_t port) const;

  // Raw port access (as the processor's in and out instructions): the platform's ports or a
  // device's I/O BAR; a port nobody decodes reads all ones. *kind (when given) receives what the
  // read is to the virtual clock; the interval timer's ports move the clock themselves and count
  // as data.
  uint32_t PortRead(uint32_t port, unsigned width, ReadKind* kind = nullptr);
  void PortWrite(uint32_t port, unsigned width, uint32_t value);

  // Platform devices at fixed ports below kPlatformPorts; refused when their ports overlap the
  // timer's or another device's.
  bool PlugPortDevice(std::shared_ptr<PortDevice> device, std::string* error);
  std::shared_ptr<PortDevice> PortDeviceAt(uint32_t base) const;

  // Told of every master abort (the device, the bus address, write or read).
  void SetMasterAbortListener(std::function<void(PciDevice&, uint64_t, bool)> listener);
  void ReportMasterAbort(PciDevice& device, uint64_t address, bool write);

 private:
  std::optional<Decoded> Decode(uint64_t address, bool io) const;
  std::shared_ptr<PortDevice> PlatformDeviceFor(uint32_t port) const;

  Clock& clock_;
  BusAddressMap addressMap_;
  InterruptController interrupts_;
  AccessLog platformLog_;
  IntervalTimer intervalTimer_;
  // Every port access decodes its port through the slots.
  mutable SpinLock lock_;
  std::array<std::shared_ptr<PciDevice>, kSlots> slots_;
  std::vector<std::shared_ptr<PortDevice>> portDevices_;
  std::function<void(PciDevice&, uint64_t, bool)> abortListener_;
};

}  // namespace qv::sim
