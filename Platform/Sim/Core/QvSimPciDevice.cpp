/*
 * Keeps a device's configuration space as a byte array and ties it to the register windows, the
 * interrupt line and bus-master transfers. A model is built first (identity, then windows through
 * AddBar); Attach then gives it a bus, a slot, a line and BAR addresses, and Detach takes the bus
 * away again. The command register in that array decides whether transfers may run, and they go
 * through the bus's address map. Configuration accesses, interrupt changes and transfers are
 * recorded in the access log, and configuration accesses are serialised by configLock_.
 */
#include "QvSimPciDevice.h"

#include <bit>
#include <cstring>

#include "QvSimBus.h"

namespace qv::sim {
namespace {

constexpr uint32_t kPciRevision = 0x08;
constexpr uint32_t kPciHeaderType = 0x0E;

// The width is tested first, so the modulo cannot divide by zero. Natural alignment also means
// that an accepted access lies wholly on one side of the 0x40 boundary and within one 4-byte
// register, which lets the callers choose a path from the offset alone. Offset 0x3E with width 4
// is refused, since 0x3E % 4 is 2.
bool ValidConfigAccess(uint32_t offset, unsigned width) {
  return (width == 1 || width == 2 || width == 4) && offset % width == 0 && offset + width <= kPciConfigSize;
}

}  // namespace

PciDevice::PciDevice(std::string model, const PciIdentity& identity, Clock& clock)
    : model_(std::move(model)), identity_(identity), events_(clock), clock_(clock) {
  AddStandardControls();
  RawWrite(kPciVendorId, 2, identity.vendor);
  RawWrite(kPciVendorId + 2, 2, identity.device);
  // Decoding and bus mastering start enabled, so a model works without a driver first setting the
  // command register.
  RawWrite(kPciCommand, 2, kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster);
  RawWrite(kPciStatus, 2, 0x0200);  // medium DEVSEL timing
  // One 4-byte write covers the revision at 0x08 and the three class bytes above it: class
  // 0xFF0000 with revision 2 gives 0xFF000002.
  RawWrite(kPciRevision, 4, (identity.classCode << 8) | identity.revision);
  RawWrite(kPciHeaderType, 1, 0);
  RawWrite(kPciSubsystemVendor, 2, identity.subsystemVendor);
  RawWrite(kPciSubsystemVendor + 2, 2, identity.subsystem);
  RawWrite(kPciInterruptPin, 1, 1);  // INTA#
}

PciDevice::~PciDevice() = default;

// The handlers capture this, which holds because the device can be neither copied nor assigned and
// owns the controls itself.
void PciDevice::AddStandardControls() {
  controls_.Add("log", "[topic] [clear]: the model's events", [this](const ModelControls::Arguments& a) {
    const bool clear = !a.empty() && a.back() == "clear";
    // A lone "clear" is taken as the option and not as a topic, so it prints the events of every
    // topic before clearing.
    const std::string topic = a.empty() || a.front() == "clear" ? std::string() : a.front();
    std::string out = "ok";
    for (const auto& e : events_.Events(topic)) out += "\n" + e.ToString();
    // Clearing comes after the events were copied into the reply, and empties the log for all
    // topics, even when one was named.
    if (clear) events_.Clear();
    return out;
  });
  // Checks the range before the handlers narrow the number to uint8_t; otherwise 256 would pass as
  // BAR 0.
  auto bar = [](const ModelControls::Arguments& a, uint64_t* n) {
    return !a.empty() && ModelControls::Number(a[0], n) && *n < kBars;
  };
  controls_.Add("access", "<bar> on|off: record the window's accesses or not", [this, bar](const ModelControls::Arguments& a) {
    uint64_t n;
    bool on;
    if (a.size() != 2 || !bar(a, &n) || !ModelControls::Switch(a[1], &on)) return std::string("error usage: access <bar> on|off");
    log_.SetWindowEnabled(static_cast<uint8_t>(n), on);
    return std::string("ok");
  });
  controls_.Add("access-skip", "<bar> <first> <last>|none: leave offsets out of the access log",
                [this, bar](const ModelControls::Arguments& a) {
                  uint64_t n, first, last;
                  // The two-argument form is tried first; anything else must be a full range with
                  // first not above last.
                  if (a.size() == 2 && bar(a, &n) && a[1] == "none") {
                    log_.ClearSkips(static_cast<uint8_t>(n));
                    return std::string("ok");
                  }
                  if (a.size() != 3 || !bar(a, &n) || !ModelControls::Number(a[1], &first) ||
                      !ModelControls::Number(a[2], &last) || first > last) {
                    return std::string("error usage: access-skip <bar> <first> <last>|none");
                  }
                  log_.Skip(static_cast<uint8_t>(n), first, last);
                  return std::string("ok");
                });
}

uint32_t PciDevice::RawRead(uint32_t offset, unsigned width) const {
  uint32_t value = 0;
  std::memcpy(&value, config_.data() + offset, width);
  return value;
}

void PciDevice::RawWrite(uint32_t offset, unsigned width, uint32_t value) {
  std::memcpy(config_.data() + offset, &value, width);
}

RegisterWindow& PciDevice::AddBar(unsigned bar, uint32_t size, bool io) {
  const uint32_t minimum = io ? 4 : 16;
  if (size < minimum) size = minimum;
  // ConfigWrite builds its address mask from size - 1, which works only for a power of two. A
  // memory window of 20 bytes becomes 32.
  size = std::bit_ceil(size);
  // at() throws for a BAR number of 6 or more, before the unchecked indexing below is reached.
  windows_.at(bar) = std::make_unique<RegisterWindow>(static_cast<uint8_t>(bar), io, size, log_, clock_);
  barSize_[bar] = size;
  // The address part stays 0 until Attach or a configuration write sets it; bit 0 marks I/O space.
  RawWrite(kPciBar0 + 4 * bar, 4, io ? 1u : 0u);
  return *windows_[bar];
}

uint64_t PciDevice::BarAddress(unsigned bar) const {
  if (bar >= kBars || !windows_[bar]) return 0;
  const uint32_t raw = RawRead(kPciBar0 + 4 * bar, 4);
  // The low bits are flags and not address: two for I/O, four for memory. A raw I/O value of
  // 0xE001 gives 0xE000.
  return windows_[bar]->io() ? (raw & ~3u) : (raw & ~15u);
}

uint32_t PciDevice::BarSize(unsigned bar) const { return bar < kBars ? barSize_[bar] : 0; }

bool PciDevice::BarIsIo(unsigned bar) const { return bar < kBars && windows_[bar] && windows_[bar]->io(); }

void PciDevice::SetCommand(uint16_t value) {
  // The mutex is recursive, so an override of the device-specific hooks, which run with it held,
  // may call this.
  std::lock_guard guard(configLock_);
  RawWrite(kPciCommand, 2, value);
}

uint32_t PciDevice::ConfigRead(uint32_t offset, unsigned width) {
  if (!ValidConfigAccess(offset, width)) {
    log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, static_cast<uint8_t>(width), offset, 0,
                          "configuration read of a wrong size or alignment"});
    // All ones is what a PCI host commonly reads when no device answers.
    return 0xFFFFFFFF;
  }
  std::lock_guard guard(configLock_);
  // The hook runs with configLock_ held, and the value it returns is the one logged.
  const uint32_t value = offset >= kPciHeaderSize ? ConfigReadSpecific(offset, width) : RawRead(offset, width);
  if (log_.enabled()) {
    log_.Add(AccessRecord{0, clock_.Now(), AccessKind::ConfigRead, 0, static_cast<uint8_t>(width), offset, value, {}});
  }
  return value;
}

void PciDevice::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  if (!ValidConfigAccess(offset, width)) {
    log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Misuse, 0, static_cast<uint8_t>(width), offset, value,
                          "configuration write of a wrong size or alignment"});
    return;
  }
  std::lock_guard guard(configLock_);
  if (log_.enabled()) {
    log_.Add(AccessRecord{0, clock_.Now(), AccessKind::ConfigWrite, 0, static_cast<uint8_t>(width), offset, value, {}});
  }
  if (offset >= kPciHeaderSize) {
    ConfigWriteSpecific(offset, width, value);
    return;
  }
  // Writable header fields, byte by byte: command, cache line, latency, BARs, interrupt line.
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    if (at == kPciCommand || at == kPciCommand + 1 || at == 0x0C || at == 0x0D || at == kPciInterruptLine) {
      config_[at] = byte;
    } else if (at >= kPciBar0 && at < kPciBar0 + 4 * kBars) {
      const unsigned bar = (at - kPciBar0) / 4;
      // An absent BAR ignores the write and keeps reading 0, which tells sizing software that
      // nothing is there.
      if (!windows_[bar]) continue;
      // A BAR keeps its low flag bits and the bits below its size (reading back the size mask
      // after all ones are written, as the sizing protocol expects).
      const uint32_t keep = windows_[bar]->io() ? 1u : 0u;
      const uint32_t mask = ~(barSize_[bar] - 1);
      const unsigned shift = 8 * (at % 4);
      const uint32_t current = RawRead(kPciBar0 + 4 * bar, 4);
      // Replaces one byte of the BAR, then masks the whole. For a 0x1000-byte memory BAR, writing
      // 0xFFFFFFFF ends as 0xFFFFF000; for a 32-byte I/O BAR it ends as 0xFFFFFFE1.
      uint32_t next = (current & ~(0xFFu << shift)) | (static_cast<uint32_t>(byte) << shift);
      next = (next & mask) | keep;
      RawWrite(kPciBar0 + 4 * bar, 4, next);
    }
  }
}

uint32_t PciDevice::ConfigReadSpecific(uint32_t offset, unsigned width) { return RawRead(offset, width); }

void PciDevice::ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value) { RawWrite(offset, width, value); }

void PciDevice::SetInterrupt(bool asserted) {
  // The exchange makes a repeated level a no-op, so the log and the bus see changes only. The
  // level is stored even while unplugged, for Attach to pick up.
  if (asserted_.exchange(asserted) == asserted) return;
  log_.Add(AccessRecord{0, clock_.Now(), AccessKind::Interrupt, 0, 0, line_, asserted ? 1u : 0u,
                        hasInterrupt() ? "" : "no line wired"});
  if (bus_ && hasInterrupt()) bus_->interrupts().SetLevel(this, line_, asserted);
}

void PciDevice::LogBus(AccessKind kind, uint64_t address, uint64_t bytes, const char* note) {
  // Master aborts go to the log even when recording is off; ordinary transfers do not.
  if (kind != AccessKind::MasterAbort && !log_.enabled()) return;
  log_.Add(AccessRecord{0, clock_.Now(), kind, 0, 0, address, bytes, note ? note : ""});
}

// One bus-master transfer: the bus-address map moves the bytes; a disabled master or an address
// nobody mapped is a master abort, logged and reported to the bus.
template <class Move>
bool PciDevice::BusTransfer(std::span<const BusSegment> segments, bool write, uint64_t* failedAddress, Move move) {
  uint64_t failed = 0, bytes = 0;
  for (const auto& s : segments) bytes += s.length;
  // Stands for the whole transfer in the log, together with the byte total of all segments.
  const uint64_t first = segments.empty() ? 0 : segments.front().address;
  // Testing bus_ first also covers an unplugged device, which fails here instead of reaching the
  // address map.
  if (!bus_ || !(command() & kPciCommandBusMaster)) {
    if (failedAddress) *failedAddress = first;
    LogBus(AccessKind::MasterAbort, first, bytes, "bus master disabled");
    return false;
  }
  if (!move(bus_->addressMap(), &failed)) {
    if (failedAddress) *failedAddress = failed;
    LogBus(AccessKind::MasterAbort, failed, bytes, write ? "write to an unmapped bus address" : "read of an unmapped bus address");
    bus_->ReportMasterAbort(*this, failed, write);
    return false;
  }
  LogBus(write ? AccessKind::BusWrite : AccessKind::BusRead, first, bytes);
  return true;
}

bool PciDevice::BusRead(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress) {
  return BusTransfer(segments, false, failedAddress,
                     [&](const BusAddressMap& map, uint64_t* failed) { return map.Read(segments, data, failed); });
}

bool PciDevice::BusWrite(std::span<const BusSegment> segments, const uint8_t* data, uint64_t* failedAddress) {
  return BusTransfer(segments, true, failedAddress,
                     [&](const BusAddressMap& map, uint64_t* failed) { return map.Write(segments, data, failed); });
}

bool PciDevice::BusWrite(std::span<const BusSegment> segments, std::span<const SourceSpan> sources, uint64_t* failedAddress) {
  return BusTransfer(segments, true, failedAddress,
                     [&](const BusAddressMap& map, uint64_t* failed) { return map.Write(segments, sources, failed); });
}

// Wraps one contiguous range as a single segment on the stack, used only during the call. The
// failing address is not returned; it shows up in the log alone.
bool PciDevice::BusRead(uint64_t address, void* data, uint64_t length) {
  const BusSegment s{address, length};
  return BusRead({&s, 1}, static_cast<uint8_t*>(data));
}

bool PciDevice::BusWrite(uint64_t address, const void* data, uint64_t length) {
  const BusSegment s{address, length};
  return BusWrite({&s, 1}, static_cast<const uint8_t*>(data));
}

// The line is stored before hasInterrupt is asked, since that answer depends on it. Addresses are
// written directly, without the size mask ConfigWrite applies, so the caller must pass them
// aligned to each BAR's size.
void PciDevice::Attach(Bus& bus, unsigned slot, unsigned line, const std::array<uint64_t, kBars>& addresses) {
  std::lock_guard guard(configLock_);
  bus_ = &bus;
  slot_ = slot;
  line_ = line;
  for (unsigned bar = 0; bar < kBars; ++bar) {
    if (!windows_[bar]) continue;
    RawWrite(kPciBar0 + 4 * bar, 4, static_cast<uint32_t>(addresses[bar]) | (windows_[bar]->io() ? 1u : 0u));
  }
  RawWrite(kPciInterruptLine, 1, line);
  if (!hasInterrupt()) RawWrite(kPciInterruptPin, 1, 0);
  // Delivers an interrupt the model raised before it was plugged in, which SetInterrupt could only
  // remember.
  if (asserted_ && hasInterrupt()) bus.interrupts().SetLevel(this, line_, true);
}

void PciDevice::Detach() {
  // Runs while bus_ is still set and before the lock is taken, so an override can still reach the
  // bus to cancel its work.
  OnDetach();
  std::lock_guard guard(configLock_);
  // Lowers the line on the bus but leaves asserted_ as it is, so a later Attach raises it again if
  // the model has not dropped it.
  if (bus_ && hasInterrupt()) bus_->interrupts().SetLevel(this, line_, false);
  bus_ = nullptr;
}

}  // namespace qv::sim
