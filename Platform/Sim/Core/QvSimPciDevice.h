// A simulated PCI device: its configuration space (the 64-byte header and the device-specific
// area), its BARs with the register windows behind them, one level-sensitive interrupt line and a
// bus-master port, and its access log. A board model derives from it, declares its identity and
// windows in its constructor and its behaviour in the windows' handlers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QvSimAccessLog.h"
#include "QvSimBusAddressMap.h"
#include "QvSimModelControl.h"
#include "QvSimWindow.h"

namespace qv::sim {

class Bus;

struct PciIdentity {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t subsystemVendor = 0;
  uint16_t subsystem = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0xFF0000;  // base class, subclass, programming interface
};

// Configuration-space offsets of the header.
inline constexpr uint32_t kPciVendorId = 0x00;
inline constexpr uint32_t kPciCommand = 0x04;
inline constexpr uint32_t kPciStatus = 0x06;
inline constexpr uint32_t kPciBar0 = 0x10;
inline constexpr uint32_t kPciSubsystemVendor = 0x2C;
inline constexpr uint32_t kPciInterruptLine = 0x3C;
inline constexpr uint32_t kPciInterruptPin = 0x3D;
inline constexpr uint32_t kPciHeaderSize = 0x40;
inline constexpr uint32_t kPciConfigSize = 0x100;
// Command register bits.
inline constexpr uint16_t kPciCommandIo = 0x1;
inline constexpr uint16_t kPciCommandMemory = 0x2;
inline constexpr uint16_t kPciCommandBusMaster = 0x4;
// The interrupt line of a device wired to none (interrupt pin 0, line register 0xFF).
inline constexpr unsigned kNoInterruptLine = 0xFF;

class PciDevice {
 public:
  static constexpr unsigned kBars = 6;

  PciDevice(std::string model, const PciIdentity& identity, Clock& clock);
  virtual ~PciDevice();
  PciDevice(const PciDevice&) = delete;
  PciDevice& operator=(const PciDevice&) = delete;

  const std::string& model() const { return model_; }
  const PciIdentity& identity() const { return identity_; }
  AccessLog& log() { return log_; }
  // What the model did in its own words, and its run-time controls (QvSimModelControl.h). Every
  // device has the controls "log [topic] [clear]", "access <bar> on|off" and
  // "access-skip <bar> <first> <last>|none" (what its access log records).
  ModelLog& events() { return events_; }
  ModelControls& controls() { return controls_; }
  Clock& clock() const { return clock_; }
  // The clock domains of the device's work and the shared one (QvSimClock.h): a read of the
  // device, and a busy wait on it, wait for theirs alone; none given, for every domain's.
  std::span<const Clock::Domain> domains() const { return domains_; }
  // Valid while plugged.
  Bus& bus() const { return *bus_; }
  bool plugged() const { return bus_ != nullptr; }
  unsigned slot() const { return slot_; }
  unsigned line() const { return line_; }
  // The slot wires the device's interrupt pin to a line.
  bool hasInterrupt() const { return line_ != kNoInterruptLine; }

  // --- configuration space ---
  uint32_t ConfigRead(uint32_t offset, unsigned width);
  void ConfigWrite(uint32_t offset, unsigned width, uint32_t value);
  uint16_t command() const { return static_cast<uint16_t>(config_[kPciCommand] | config_[kPciCommand + 1] << 8); }
  // The BAR decodes: present and its space enabled in the command register. Asked on every
  // register access, so read in place.
  bool Decodes(unsigned bar) const {
    if (bar >= kBars || !windows_[bar]) return false;
    return (command() & (windows_[bar]->io() ? kPciCommandIo : kPciCommandMemory)) != 0;
  }

  // --- windows ---
  RegisterWindow* Window(unsigned bar) const { return bar < kBars ? windows_[bar].get() : nullptr; }
  uint64_t BarAddress(unsigned bar) const;
  uint32_t BarSize(unsigned bar) const;
  bool BarIsIo(unsigned bar) const;

  // --- interrupt line (level sensitive) ---
  // A device without a line may assert it: nothing is delivered (the change is logged).
  void SetInterrupt(bool asserted);
  bool interruptAsserted() const { return asserted_.load(); }

  // --- bus master ---
  // Copies between the device and bus memory; false is a master abort (logged and reported to
  // the bus; *failedAddress receives the bus address that failed). An address nobody maps fails
  // before anything moves.
  bool BusRead(std::span<const BusSegment> segments, uint8_t* data, uint64_t* failedAddress = nullptr);
  bool BusWrite(std::span<const BusSegment> segments, const uint8_t* data, uint64_t* failedAddress = nullptr);
  // A gathered write: the bytes come from the sources in turn.
  bool BusWrite(std::span<const BusSegment> segments, std::span<const SourceSpan> sources, uint64_t* failedAddress = nullptr);
  bool BusRead(uint64_t address, void* data, uint64_t length);
  bool BusWrite(uint64_t address, const void* data, uint64_t length);

  // Called by the bus.
  void Attach(Bus& bus, unsigned slot, unsigned line, const std::array<uint64_t, kBars>& addresses);
  void Detach();

 protected:
  // A window behind BAR bar; size a power of two (at least 16 for memory, 4 for I/O).
  RegisterWindow& AddBar(unsigned bar, uint32_t size, bool io);
  // The device-specific configuration area (0x40 and up); default: plain bytes.
  virtual uint32_t ConfigReadSpecific(uint32_t offset, unsigned width);
  virtual void ConfigWriteSpecific(uint32_t offset, unsigned width, uint32_t value);
  // The device leaves the bus: cancel scheduled events.
  virtual void OnDetach() {}
  // While the model is built: the domains its work runs in.
  void SetDomains(std::vector<Clock::Domain> domains) { domains_ = std::move(domains); }
  void SetCommand(uint16_t command);

  std::array<uint8_t, kPciConfigSize> config_{};
  std::recursive_mutex configLock_;

 private:
  void AddStandardControls();
  uint32_t RawRead(uint32_t offset, unsigned width) const;
  void RawWrite(uint32_t offset, unsigned width, uint32_t value);
  void LogBus(AccessKind kind, uint64_t address, uint64_t bytes, const char* note = nullptr);
  template <class Move>
  bool BusTransfer(std::span<const BusSegment> segments, bool write, uint64_t* failedAddress, Move move);

  std::string model_;
  PciIdentity identity_;
  AccessLog log_;
  ModelLog events_;
  ModelControls controls_;
  Bus* bus_ = nullptr;
  unsigned slot_ = 0;
  unsigned line_ = 0;
  std::array<std::unique_ptr<RegisterWindow>, kBars> windows_;
  std::array<uint32_t, kBars> barSize_{};
  std::atomic<bool> asserted_{false};
  Clock& clock_;
  std::vector<Clock::Domain> domains_;
};

}  // namespace qv::sim
