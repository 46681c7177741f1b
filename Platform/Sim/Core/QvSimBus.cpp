/*
 * Joins simulated devices to the address spaces and the interrupt lines. Plug gives a device
 * addresses inside its slot's window; Decode turns an address back into a slot by division and
 * into a BAR by search. PortRead and PortWrite take that path for ports from kPlatformPorts up,
 * while lower ones reach the interval timer or a port device. Locks are held for the lookup, and
 * shared pointers and copied listeners carry the result out, so register accesses, Attach, Detach
 * and callbacks run unlocked.
 */
#include "QvSimBus.h"

#include <cstdio>

namespace qv::sim {

// ---- interrupt lines ----

void InterruptController::SetLevel(const void* source, unsigned line, bool asserted) {
  if (line >= kLines) return;
  std::function<void(unsigned)> notify;
  {
    std::lock_guard guard(lock_);
    Line& l = lines_[line];
    // Taken before the set changes, because the listener is told of the line's rise and not of
    // each source. If A and B share a line, A's assertion notifies, B's does not, and the line
    // falls when both have released it.
    const bool before = !l.asserting.empty();
    if (asserted) {
      l.asserting.insert(source);
    } else {
      l.asserting.erase(source);
    }
    if (l.asserting.empty()) {
      asserted_.fetch_and(~(1u << line), std::memory_order_release);
    } else {
      asserted_.fetch_or(1u << line, std::memory_order_release);
    }
    // The listener is copied under the lock and called after it, so it may call back into the
    // controller without deadlock.
    if (!before && asserted && !IsMasked(line)) notify = listener_;
  }
  if (notify) notify(line);
}

void InterruptController::Mask(unsigned line, bool masked) {
  if (line >= kLines) return;
  std::function<void(unsigned)> notify;
  {
    std::lock_guard guard(lock_);
    Line& l = lines_[line];
    // The old mask has to be read before it is changed below. A line still asserted when it is
    // unmasked counts as a new delivery; unmasking a line that was not masked notifies nobody.
    if (IsMasked(line) && !masked && !l.asserting.empty()) notify = listener_;
    if (masked) {
      masked_.fetch_or(1u << line, std::memory_order_release);
    } else {
      masked_.fetch_and(~(1u << line), std::memory_order_release);
    }
  }
  if (notify) notify(line);
}

void InterruptController::SetListener(std::function<void(unsigned)> listener) {
  std::lock_guard guard(lock_);
  listener_ = std::move(listener);
}

// ---- bus ----

Bus::Bus(Clock& clock) : clock_(clock), intervalTimer_(clock, platformLog_) {}

Bus::~Bus() {
  std::array<std::shared_ptr<PciDevice>, kSlots> devices;
  {
    std::lock_guard guard(lock_);
    // The devices are taken out under the lock and detached without it, so a Detach that calls
    // into the bus does not find the spin lock held.
    devices.swap(slots_);
  }
  for (auto& device : devices) {
    if (device) device->Detach();
  }
}

// Addresses are worked out and checked before the slot is filled or the device attached, so a
// refused device leaves the bus unchanged. The error text is written on failure only.
bool Bus::Plug(unsigned slot, std::shared_ptr<PciDevice> device, std::optional<unsigned> line, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = what;
    return false;
  };
  if (!device) return fail("no device");
  if (slot >= kSlots) return fail("slot number out of range");
  const unsigned irq = line.value_or(16 + slot);
  if (irq >= InterruptController::kLines && irq != kNoInterruptLine) return fail("interrupt line out of range");
  // BARs of the slot: memory BARs packed into the slot's memory window and I/O BARs into its port
  // window, each aligned to its size.
  std::array<uint64_t, PciDevice::kBars> addresses{};
  uint64_t memory = kMemoryBase + slot * kMemoryPerSlot;
  uint64_t ports = kPortBase + slot * kPortsPerSlot;
  for (unsigned bar = 0; bar < PciDevice::kBars; ++bar) {
    const uint64_t size = device->BarSize(bar);
    if (size == 0) continue;
    uint64_t& cursor = device->BarIsIo(bar) ? ports : memory;
    // Rounds up to a multiple of the size, which must be a power of two for the mask to work: a
    // cursor at 0xF0000100 and a size of 0x1000 give 0xF0001000.
    cursor = (cursor + size - 1) & ~(size - 1);
    addresses[bar] = cursor;
    cursor += size;
  }
  // The cursor is one past the last BAR, so BARs that fill the window exactly still fit.
  if (memory > kMemoryBase + (slot + 1) * kMemoryPerSlot) return fail("the device's memory BARs do not fit its slot");
  if (ports > kPortBase + (slot + 1) * kPortsPerSlot) return fail("the device's I/O BARs do not fit its slot");
  {
    std::lock_guard guard(lock_);
    // Tested and filled under one lock, so two callers cannot take the same slot.
    if (slots_[slot]) return fail("slot occupied");
    slots_[slot] = device;
  }
  device->Attach(*this, slot, irq, addresses);
  return true;
}

std::shared_ptr<PciDevice> Bus::Unplug(unsigned slot) {
  if (slot >= kSlots) return nullptr;
  std::shared_ptr<PciDevice> device;
  {
    std::lock_guard guard(lock_);
    // Out of the slot first, then detached: lookups made from here on no longer find the device.
    // The caller receives the bus's reference to it.
    device = std::move(slots_[slot]);
  }
  if (device) device->Detach();
  return device;
}

std::shared_ptr<PciDevice> Bus::DeviceAt(unsigned slot) const {
  if (slot >= kSlots) return nullptr;
  std::lock_guard guard(lock_);
  return slots_[slot];
}

std::vector<unsigned> Bus::OccupiedSlots() const {
  std::lock_guard guard(lock_);
  std::vector<unsigned> out;
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot]) out.push_back(slot);
  }
  return out;
}

std::optional<Bus::Decoded> Bus::Decode(uint64_t address, bool io) const {
  // Only the slot whose window holds the address can decode it (a BAR moved out of its slot's
  // window decodes nowhere).
  const uint64_t base = io ? kPortBase : kMemoryBase;
  const uint64_t perSlot = io ? kPortsPerSlot : kMemoryPerSlot;
  if (address < base || address - base >= kSlots * perSlot) return std::nullopt;
  // For example, memory address 0xF0812000 lies 0x812000 above the base, which is slot 1; a BAR
  // there starting at 0xF0810000 yields offset 0x2000.
  std::shared_ptr<PciDevice> device = DeviceAt(static_cast<unsigned>((address - base) / perSlot));
  if (!device) return std::nullopt;
  for (unsigned bar = 0; bar < PciDevice::kBars; ++bar) {
    const uint64_t size = device->BarSize(bar);
    if (size == 0 || device->BarIsIo(bar) != io) continue;
    const uint64_t start = device->BarAddress(bar);
    // Comparing the distance from the start avoids computing an end address that could overflow.
    if (address >= start && address - start < size) return Decoded{std::move(device), bar, address - start};
  }
  return std::nullopt;
}

std::optional<Bus::Decoded> Bus::DecodeMemory(uint64_t address) const { return Decode(address, false); }

std::optional<Bus::Decoded> Bus::DecodePort(uint32_t port) const { return Decode(port, true); }

bool Bus::PlugPortDevice(std::shared_ptr<PortDevice> device, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = what;
    return false;
  };
  const uint32_t first = device->base(), last = device->base() + device->ports() - 1;
  if (last >= kPlatformPorts) return fail("a port device lies below port 0x1000");
  for (uint32_t port = first; port <= last; ++port) {
    if (IntervalTimer::Decodes(port)) return fail("the ports overlap the interval timer's");
  }
  // The overlap check and the insertion share one lock, so two devices with clashing ports cannot
  // both get in.
  std::lock_guard guard(lock_);
  for (const auto& other : portDevices_) {
    // Ranges that merely touch are accepted: ports 0x378 to 0x37F and a device at 0x380 do not
    // overlap.
    if (first < other->base() + other->ports() && other->base() <= last) return fail("the ports overlap another port device's");
  }
  portDevices_.push_back(std::move(device));
  return true;
}

std::shared_ptr<PortDevice> Bus::PortDeviceAt(uint32_t base) const {
  std::lock_guard guard(lock_);
  for (const auto& device : portDevices_) {
    if (device->base() == base) return device;
  }
  return nullptr;
}

std::shared_ptr<PortDevice> Bus::PlatformDeviceFor(uint32_t port) const {
  std::lock_guard guard(lock_);
  for (const auto& device : portDevices_) {
    // The lower bound is tested first, as the unsigned subtraction would wrap for a port below the
    // base.
    if (port >= device->base() && port - device->base() < device->ports()) return device;
  }
  return nullptr;
}

uint32_t Bus::PortRead(uint32_t port, unsigned width, ReadKind* kind) {
  if (kind) *kind = ReadKind::Status;
  if (IntervalTimer::Decodes(port)) {
    uint32_t value = 0;
    // The timer is read one byte per port, the lowest port giving the low byte: a read of width 2
    // puts port + 1 into bits 8 to 15.
    for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(intervalTimer_.Read(port + i)) << (8 * i);
    if (kind) *kind = ReadKind::Data;
    return value;
  }
  // Low ports are looked up among the port devices, the others through the slots' I/O BARs. Where
  // neither answers, control falls through to the misuse record.
  if (port < kPlatformPorts) {
    if (const auto device = PlatformDeviceFor(port)) {
      return static_cast<uint32_t>(device->window().Read(port - device->base(), width, kind));
    }
  } else if (auto d = DecodePort(port); d && d->device->Decodes(d->bar)) {
    return static_cast<uint32_t>(d->device->Window(d->bar)->Read(static_cast<uint32_t>(d->offset), width, kind));
  }
  // The leading 0 is the sequence number, which Add fills in. Misuse is recorded even while the
  // log is disabled.
  platformLog_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, static_cast<uint8_t>(width), port, 0,
                                "read of a port nobody decodes"});
  // All ones in the width read: 0xFF for one byte, 0xFFFF for two. Width 4 is a case of its own
  // because shifting a 32-bit value by 32 is undefined.
  return width >= 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1;
}

void Bus::PortWrite(uint32_t port, unsigned width, uint32_t value) {
  if (IntervalTimer::Decodes(port)) {
    // Split into bytes as in PortRead, low byte to the lowest port and in rising order.
    for (unsigned i = 0; i < width; ++i) intervalTimer_.Write(port + i, static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  if (port < kPlatformPorts) {
    if (const auto device = PlatformDeviceFor(port)) {
      device->window().Write(port - device->base(), width, value);
      return;
    }
  } else if (auto d = DecodePort(port); d && d->device->Decodes(d->bar)) {
    d->device->Window(d->bar)->Write(static_cast<uint32_t>(d->offset), width, value);
    return;
  }
  platformLog_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, static_cast<uint8_t>(width), port, value,
                                "write to a port nobody decodes"});
}
void Bus::SetMasterAbortListener(std::function<void(PciDevice&, uint64_t, bool)> listener) {
  std::lock_guard guard(lock_);
  abortListener_ = std::move(listener);
}

void Bus::ReportMasterAbort(PciDevice& device, uint64_t address, bool write) {
  std::function<void(PciDevice&, uint64_t, bool)> listener;
  {
    std::lock_guard guard(lock_);
    // Copied so that the listener runs unlocked and may use the bus or replace itself.
    listener = abortListener_;
  }
  if (listener) {
    listener(device, address, write);
  } else {
    std::fprintf(stderr, "master abort: %s in slot %u, %s bus address 0x%llx\n", device.model().c_str(), device.slot(),
                 write ? "write to" : "read of", static_cast<unsigned long long>(address));
  }
}

}  // namespace qv::sim
