#include "QvResources.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "QvKernelDevice.h"
#include "QvKernelRuntime.h"
#include "QvSimBus.h"

namespace qv::kernel {
namespace {

uint64_t AllOnes(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

// A read shows the board as it is by now: an operation whose end is due has ended, however late
// the clock's thread is with it. Otherwise a driver could read a busy bit, find its deadline
// passed meanwhile and report a time-out for work that finished in time. Only the board's own
// work counts (a device of the platform's: all work): another board's, however much of it is
// due, does not hold up the read.
void BeforeRead(const sim::PciDevice* device) {
  sim::Clock& clock = Runtime::Get().clock();
  if (device) {
    clock.Drain(device->domains());
  } else {
    clock.Drain();
  }
}

// A status read is a turn of a busy wait (the location names the register) that waits for the
// board's work; a data read is the driver doing work, not waiting.
void AfterRead(const sim::PciDevice* device, sim::ReadKind kind, uintptr_t location, uint64_t value) {
  if (kind == sim::ReadKind::Status) {
    Runtime::Get().clock().BusyWaitStep(location, value, device ? device->domains() : std::span<const sim::Clock::Domain>{});
  } else {
    sim::Clock::NoteProgress();
  }
}

// Repeated reads stage this many bytes at a time.
constexpr size_t kStagingBytes = 64u << 10;

}  // namespace

const ResourceDescriptor* ResourceList::Find(ResourceType type, unsigned ordinal) const {
  for (const auto& d : descriptors) {
    if (d.type == type && ordinal-- == 0) return &d;
  }
  return nullptr;
}

// ---- PCI configuration ----

PciConfig::PciConfig(Device& device) : device_(device.BusDevice()) {}

uint32_t PciConfig::Read(uint32_t offset, void* data, uint32_t length) {
  if (!device_ || offset >= sim::kPciConfigSize) return 0;
  BeforeRead(device_.get());
  length = std::min(length, sim::kPciConfigSize - offset);
  auto* out = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(device_->ConfigRead(offset + i, 1));
  return length;
}

uint32_t PciConfig::Write(uint32_t offset, const void* data, uint32_t length) {
  if (!device_ || offset >= sim::kPciConfigSize) return 0;
  length = std::min(length, sim::kPciConfigSize - offset);
  const auto* in = static_cast<const uint8_t*>(data);
  // Whole dwords where the range allows, so that registers written as dwords see one write.
  uint32_t i = 0;
  while (i < length) {
    if ((offset + i) % 4 == 0 && length - i >= 4) {
      uint32_t v;
      std::memcpy(&v, in + i, 4);
      device_->ConfigWrite(offset + i, 4, v);
      i += 4;
    } else {
      device_->ConfigWrite(offset + i, 1, in[i]);
      ++i;
    }
  }
  return length;
}

uint32_t PciConfig::ReadDword(uint32_t offset) {
  if (!device_ || offset % 4 != 0) return 0xFFFFFFFF;
  BeforeRead(device_.get());
  return device_->ConfigRead(offset, 4);
}

void PciConfig::WriteDword(uint32_t offset, uint32_t value) {
  if (device_ && offset % 4 == 0) device_->ConfigWrite(offset, 4, value);
}

unsigned PciConfig::BarOrdinal(unsigned barIndex) const {
  if (!device_) return 0;
  unsigned ordinal = 0;
  for (unsigned bar = 0; bar < barIndex && bar < sim::PciDevice::kBars; ++bar) {
    if (device_->BarSize(bar) && device_->BarIsIo(bar) == device_->BarIsIo(barIndex)) ++ordinal;
  }
  return ordinal;
}

// ---- register ranges ----

NTSTATUS RegisterRange::Initialize(const ResourceList& translated, const ResourceList&, unsigned ordinal) {
  const ResourceDescriptor* d = translated.Find(io_ ? ResourceType::Port : ResourceType::Memory, ordinal);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  return Map(d->start, d->length);
}

NTSTATUS RegisterRange::Map(PhysicalAddress start, uint32_t length) {
  sim::Bus& bus = Runtime::Get().bus();
  const auto decoded = io_ ? bus.DecodePort(static_cast<uint32_t>(start)) : bus.DecodeMemory(start);
  if (!decoded || length == 0 || decoded->offset + length > decoded->device->BarSize(decoded->bar)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device_ = decoded->device;
  bar_ = decoded->bar;
  window_ = device_->Window(bar_);
  windowOffset_ = static_cast<uint32_t>(decoded->offset);
  base_ = start;
  length_ = length;
  return STATUS_SUCCESS;
}

void RegisterRange::Invalidate() {
  window_ = nullptr;
  device_.reset();
  base_ = 0;
  length_ = 0;
}

bool RegisterRange::Usable(uint32_t offset, uint64_t bytes) {
  if (!window_) {
    BreakRule("access through a register range that is not mapped");
    return false;
  }
  if (offset > length_ || bytes > length_ - offset) {
    BreakRule("register access beyond the end of its range");
    return false;
  }
  // A BAR the device no longer decodes (decoding off, or the board gone) answers as nobody does.
  return device_->plugged() && device_->Decodes(bar_);
}

uint64_t RegisterRange::Read(uint32_t offset, unsigned width) {
  BeforeRead(device_.get());
  sim::ReadKind kind = sim::ReadKind::Status;
  const uint64_t value = Usable(offset, width) ? window_->Read(windowOffset_ + offset, width, &kind) : AllOnes(width);
  AfterRead(device_.get(), kind, reinterpret_cast<uintptr_t>(window_) ^ offset, value);
  return value;
}

void RegisterRange::ReadRepeated(uint32_t offset, unsigned width, void* data, uint32_t count) {
  if (count == 0) return;
  BeforeRead(device_.get());
  sim::ReadKind kind = sim::ReadKind::Status;
  if (Usable(offset, width)) {
    window_->ReadRepeated(windowOffset_ + offset, width, data, count, &kind);
  } else {
    std::memset(data, 0xFF, size_t{count} * width);
  }
  uint64_t last = 0;
  std::memcpy(&last, static_cast<const uint8_t*>(data) + size_t{count - 1} * width, width);
  AfterRead(device_.get(), kind, reinterpret_cast<uintptr_t>(window_) ^ offset, last);
}

bool RegisterRange::ReadRepeatedInto(uint32_t offset, unsigned width, uint32_t count, MappedBuffer& buffer,
                                     size_t bufferOffset) {
  if (width != 1 && width != 2 && width != 4) {
    BreakRule("a repeated register read of a width other than 1, 2 or 4 bytes");
    return false;
  }
  const uint64_t bytes = uint64_t{count} * width;
  if (bufferOffset > buffer.size() || bytes > buffer.size() - bufferOffset) return false;
  std::vector<uint8_t> staging(std::min<uint64_t>(bytes, kStagingBytes));
  for (uint64_t done = 0; done < bytes;) {
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(bytes - done, staging.size()));
    ReadRepeated(offset, width, staging.data(), piece / width);
    if (!buffer.Write(bufferOffset + done, staging.data(), piece)) return false;
    done += piece;
  }
  return true;
}

void RegisterRange::Write(uint32_t offset, unsigned width, uint64_t value) {
  if (Usable(offset, width)) window_->Write(windowOffset_ + offset, width, value);
  sim::Clock::NoteProgress();
}

void RegisterRange::ReadBuffer32(uint32_t offset, uint32_t* data, uint32_t count) {
  BeforeRead(device_.get());
  if (Usable(offset, uint64_t{count} * 4)) {
    window_->ReadBlock(windowOffset_ + offset, data, count * 4, 4);
  } else {
    std::memset(data, 0xFF, size_t{count} * 4);
  }
}

void RegisterRange::WriteBuffer32(uint32_t offset, const uint32_t* data, uint32_t count) {
  if (Usable(offset, uint64_t{count} * 4)) window_->WriteBlock(windowOffset_ + offset, data, count * 4, 4);
  sim::Clock::NoteProgress();
}

// ---- ports ----

namespace {

constexpr uintptr_t kPortLocation = 0x10000;

uint32_t PortIn(uint32_t port, unsigned width) {
  const auto decoded = Runtime::Get().bus().DecodePort(port);
  const sim::PciDevice* device = decoded ? decoded->device.get() : nullptr;
  BeforeRead(device);
  sim::ReadKind kind;
  const uint32_t value = Runtime::Get().bus().PortRead(port, width, &kind);
  AfterRead(device, kind, kPortLocation + port, value);
  return value;
}

// Reads of one port into a buffer: a device's port is read as a repeated register read; another
// port (the platform's) one read at a time.
template <class T>
void PortInRepeated(uint32_t port, T* buffer, uint32_t count) {
  if (count == 0) return;
  sim::Bus& bus = Runtime::Get().bus();
  const auto d = bus.DecodePort(port);
  BeforeRead(d ? d->device.get() : nullptr);
  sim::ReadKind kind = sim::ReadKind::Status;
  if (d && d->device->Decodes(d->bar)) {
    d->device->Window(d->bar)->ReadRepeated(static_cast<uint32_t>(d->offset), sizeof(T), buffer, count, &kind);
  } else {
    for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<T>(bus.PortRead(port, sizeof(T), &kind));
  }
  AfterRead(d ? d->device.get() : nullptr, kind, kPortLocation + port, buffer[count - 1]);
}

void PortOut(uint32_t port, unsigned width, uint32_t value) {
  Runtime::Get().bus().PortWrite(port, width, value);
  sim::Clock::NoteProgress();
}

}  // namespace

uint8_t ReadPortUchar(uint32_t port) { return static_cast<uint8_t>(PortIn(port, 1)); }
uint16_t ReadPortUshort(uint32_t port) { return static_cast<uint16_t>(PortIn(port, 2)); }
uint32_t ReadPortUlong(uint32_t port) { return PortIn(port, 4); }
void ReadPortBufferUchar(uint32_t port, uint8_t* buffer, uint32_t count) { PortInRepeated(port, buffer, count); }
void ReadPortBufferUshort(uint32_t port, uint16_t* buffer, uint32_t count) { PortInRepeated(port, buffer, count); }
void ReadPortBufferUlong(uint32_t port, uint32_t* buffer, uint32_t count) { PortInRepeated(port, buffer, count); }
void WritePortUchar(uint32_t port, uint8_t value) { PortOut(port, 1, value); }
void WritePortUshort(uint32_t port, uint16_t value) { PortOut(port, 2, value); }
void WritePortUlong(uint32_t port, uint32_t value) { PortOut(port, 4, value); }

}  // namespace qv::kernel
