// The simulated computer: its clock, its PCI bus, the boards in its slots and their cables, and the
// platform devices at fixed ports as the machine description (QV_ROOT/machine/machine.conf) lists
// them:
//
//   # slot  model       attributes
//   slot 0  TestDevice  irq=20 memory=16M
//   slot 1  TestDevice  irq=20
//   slot 2  TestDevice  irq=none
//   cable 0 1           # a master/slave chain, upstream first (QvSimCable.h)
//   # port  model       attributes
//   port 0x378 ParallelPort
//
// Attributes every board model understands: irq (the interrupt line; devices given the same line
// share it; "none" for a board whose interrupt is not wired) and command (the PCI command register
// the firmware left, default 7: I/O, memory, bus master). Everything else belongs to the model.
// Each slot has a directory of its own, QV_ROOT/machine/slot<n>/, where a model keeps what must
// survive a restart (flash, EEPROM).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QvSimBus.h"
#include "QvSimCable.h"
#include "QvSimClock.h"
#include "QvSimPciDevice.h"

namespace qv::sim {

struct SlotDescription {
  unsigned slot = 0;
  std::string model;
  std::map<std::string, std::string> attributes;

  // An attribute as a number (decimal, 0x hex, with an optional K, M or G suffix); fallback when
  // absent; nullopt when present and not a number.
  std::optional<uint64_t> Number(const std::string& name, uint64_t fallback) const;
};

struct PortDescription {
  uint32_t base = 0;  // the first port
  std::string model;
  std::map<std::string, std::string> attributes;
};

struct MachineDescription {
  std::vector<SlotDescription> slots;
  std::vector<PortDescription> ports;
  std::vector<std::vector<unsigned>> cables;  // each a chain of slots, upstream first
};

// Parses a machine description; a line that does not parse adds "line N: reason" to errors and
// is skipped.
MachineDescription ParseMachineDescription(std::string_view text, std::vector<std::string>* errors);

struct ModelContext {
  const SlotDescription& description;
  Clock& clock;
  std::filesystem::path storage;  // the slot's directory (created)
  CablePort cable;                // the slot's connector
};

// Makes a device of a model, or null with the reason in *error.
using ModelFactory = std::function<std::shared_ptr<PciDevice>(const ModelContext&, std::string* error)>;

// Board models register themselves by name (a static ModelRegistration in the model's source).
void RegisterModel(const std::string& name, ModelFactory factory);

struct ModelRegistration {
  ModelRegistration(const std::string& name, ModelFactory factory) { RegisterModel(name, std::move(factory)); }
};

class Machine {
 public:
  static constexpr const char* kDescriptionFile = "machine.conf";

  // A machine kept in dir (default: QV_ROOT/machine), its clock following real time unless asked;
  // the description's cables are wired at once.
  explicit Machine(std::filesystem::path dir = {}, Clock::Mode clockMode = Clock::Mode::RealTime);
  ~Machine();

  Clock& clock() { return clock_; }
  Bus& bus() { return bus_; }
  Cables& cables() { return cables_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Cable lines of the description that could not be wired (reported by Load too).
  const std::vector<std::string>& wiringErrors() const { return wiringErrors_; }

  // Reads the description (empty when there is none) and what went wrong in it.
  MachineDescription ReadDescription(std::vector<std::string>* errors) const;
  // Reads the description and plugs every board and port device it lists; returns what went
  // wrong (devices that could not be made are left out).
  std::vector<std::string> Load();
  // Makes and plugs one board.
  bool AddDevice(const SlotDescription& description, std::string* error);
  // Makes and plugs one platform device at its ports.
  bool AddPortDevice(const PortDescription& description, std::string* error);
  // Unplugs a board; the device object is returned to the caller, who may still hold it.
  std::shared_ptr<PciDevice> RemoveDevice(unsigned slot);

 private:
  std::filesystem::path dir_;
  Clock clock_;
  Bus bus_;
  Cables cables_;
  std::vector<std::string> wiringErrors_;
};

}  // namespace qv::sim
