/*
 * Turns the text of a machine description into a running set of devices. Each line goes by its
 * first word to a parser that adds a slot, port or cable to the MachineDescription. The Machine
 * constructor wires the cables from it; Load reads it again, looks up each board's factory in a
 * registry shared by the process, and plugs what the factory makes into the bus. Errors are
 * gathered as text, so one bad line or device does not stop the rest.
 */
#include "QvSimMachine.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "QvRoot.h"
#include "QvSimParallelPort.h"

namespace qv::sim {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, ModelFactory> factories;
};

// Built on the first call, so a model can register from a static initialiser whatever the order of
// the source files, and never deleted, so it outlasts every static object.
Registry& Models() {
  static Registry* registry = new Registry;  // model modules register during static initialisation
  return *registry;
}

}  // namespace

// An absent attribute gives the fallback, "16M" gives 16777216, and text that is no number gives
// nullopt, which callers must tell apart from absence.
std::optional<uint64_t> SlotDescription::Number(const std::string& name, uint64_t fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() ? std::optional<uint64_t>(fallback) : ParseNumber(it->second);
}

namespace {

std::optional<unsigned> SlotNumber(const std::string& text) {
  const auto slot = ParseNumber(text);
  if (!slot || *slot >= Bus::kSlots) return std::nullopt;
  return static_cast<unsigned>(*slot);
}

// "<number> <model> [name=value ...]", the rest of a slot or port line; the reason when it does
// not parse.
template <class Description>
std::optional<std::string> ParseDevice(std::istringstream& words, uint64_t* number, Description* d) {
  std::string numberText;
  const auto parsed = (words >> numberText) ? ParseNumber(numberText) : std::nullopt;
  if (!parsed) return "number missing";
  *number = *parsed;
  if (!(words >> d->model)) return "model missing";
  for (std::string word; words >> word;) {
    // Splits at the first '=', so a value may itself contain one or be empty. A name given twice
    // keeps its last value.
    const auto eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return "attribute '" + word + "' is not name=value";
    d->attributes[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return std::nullopt;
}

using LineParser = std::optional<std::string> (*)(std::istringstream& words, MachineDescription& machine);

std::optional<std::string> ParseSlotLine(std::istringstream& words, MachineDescription& machine) {
  SlotDescription d;
  uint64_t slot = 0;
  if (auto why = ParseDevice(words, &slot, &d)) return why;
  // Checked at 64 bits, before the narrowing below could turn 4294967296 into slot 0. The slot
  // joins the machine only after every check, so a refused line leaves nothing behind.
  if (slot >= Bus::kSlots) return "slot number out of range";
  d.slot = static_cast<unsigned>(slot);
  for (const auto& other : machine.slots) {
    if (other.slot == d.slot) return "slot " + std::to_string(d.slot) + " listed twice";
  }
  machine.slots.push_back(std::move(d));
  return std::nullopt;
}

std::optional<std::string> ParsePortLine(std::istringstream& words, MachineDescription& machine) {
  PortDescription d;
  uint64_t base = 0;
  if (auto why = ParseDevice(words, &base, &d)) return why;
  if (base >= Bus::kPlatformPorts) return "a port device lies below port 0x1000";
  d.base = static_cast<uint32_t>(base);
  machine.ports.push_back(std::move(d));
  return std::nullopt;
}

// Checks only the range of each slot number. Whether the chain as a whole makes sense is left to
// AddChain, when a Machine is built.
std::optional<std::string> ParseCableLine(std::istringstream& words, MachineDescription& machine) {
  std::vector<unsigned> chain;
  for (std::string word; words >> word;) {
    const auto slot = SlotNumber(word);
    if (!slot) return "a cable lists slot numbers from 0 to " + std::to_string(Bus::kSlots - 1);
    chain.push_back(*slot);
  }
  machine.cables.push_back(std::move(chain));
  return std::nullopt;
}

// The kinds of line, by their first word.
const std::map<std::string, LineParser, std::less<>> kLineParsers = {
    {"slot", &ParseSlotLine},
    {"port", &ParsePortLine},
    {"cable", &ParseCableLine},
};

}  // namespace

MachineDescription ParseMachineDescription(std::string_view text, std::vector<std::string>* errors) {
  MachineDescription out;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A '#' starts a comment anywhere, even inside an attribute's value. Blank and comment lines
    // still count, so the reported numbers match the file.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string keyword;
    if (!(words >> keyword)) continue;
    const auto parser = kLineParsers.find(keyword);
    const auto why = parser == kLineParsers.end() ? "unknown keyword '" + keyword + "'" : parser->second(words, out);
    if (why && errors) errors->push_back("line " + std::to_string(number) + ": " + *why);
  }
  return out;
}

// A name registered twice keeps the later factory.
void RegisterModel(const std::string& name, ModelFactory factory) {
  Registry& r = Models();
  std::lock_guard guard(r.lock);
  r.factories[name] = std::move(factory);
}

// The clock is handed to the bus and the cables, so it must stay declared before them in the
// class: members are built in that order and destroyed in reverse.
Machine::Machine(std::filesystem::path dir, Clock::Mode clockMode)
    : dir_(dir.empty() ? qv::os::MachineDir() : std::move(dir)), clock_(clockMode), bus_(clock_), cables_(clock_) {
  // The cables are the machine's wiring: fixed when it is built, whatever boards come and go.
  // (Lines that do not parse are reported where the boards are plugged.)
  for (const auto& chain : ReadDescription(nullptr).cables) {
    std::string error;
    if (!cables_.AddChain(chain, &error)) wiringErrors_.push_back("cable: " + error);
  }
}

MachineDescription Machine::ReadDescription(std::vector<std::string>* errors) const {
  std::ifstream file(dir_ / kDescriptionFile);
  std::stringstream text;
  text << file.rdbuf();  // no file: an empty machine
  return ParseMachineDescription(text.str(), errors);
}

Machine::~Machine() {
  // Boards go while the clock and cables they were given still exist; left to the members' own
  // destruction, the cables would go before the bus.
  for (unsigned slot : bus_.OccupiedSlots()) bus_.Unplug(slot);
}

std::vector<std::string> Machine::Load() {
  std::vector<std::string> errors;
  const MachineDescription machine = ReadDescription(&errors);
  // Wiring errors date from construction, so cable lines edited since then are parsed here but
  // change no wiring.
  errors.insert(errors.end(), wiringErrors_.begin(), wiringErrors_.end());
  for (const auto& d : machine.slots) {
    std::string error;
    if (!AddDevice(d, &error)) errors.push_back("slot " + std::to_string(d.slot) + " (" + d.model + "): " + error);
  }
  for (const auto& d : machine.ports) {
    std::string error;
    // The base is printed in decimal: a failure at 0x378 reads "port 888".
    if (!AddPortDevice(d, &error)) errors.push_back("port " + std::to_string(d.base) + " (" + d.model + "): " + error);
  }
  return errors;
}

bool Machine::AddDevice(const SlotDescription& description, std::string* error) {
  ModelFactory factory;
  {
    // The factory is copied out under the lock and called after its release, so a slow model does
    // not hold up the registry, and one that registers another model does not deadlock.
    Registry& r = Models();
    std::lock_guard guard(r.lock);
    const auto it = r.factories.find(description.model);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    if (error) *error = "no such model";
    return false;
  }
  const auto irqText = description.attributes.find("irq");
  // Without an irq attribute each slot gets a line of its own, 16 plus its number: slot 2 gets 18.
  // The word "none" has to be caught first, since Number would reject it.
  const auto irq = irqText != description.attributes.end() && irqText->second == "none"
                       ? std::optional<uint64_t>(kNoInterruptLine)
                       : description.Number("irq", 16 + description.slot);
  const auto command = description.Number("command", kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster);
  if (!irq || !command || *command > 0xFFFF) {
    if (error) *error = "irq or command is not a number";
    return false;
  }
  std::error_code ec;
  const auto storage = dir_ / ("slot" + std::to_string(description.slot));
  std::filesystem::create_directories(storage, ec);
  // The context holds the description by reference, and Load's copy dies when Load returns, so a
  // model must copy whatever it needs later.
  const ModelContext context{description, clock_, storage, cables_.Port(description.slot)};
  auto device = factory(context, error);
  if (!device) return false;
  // Set before plugging, so that the board already has the command register the firmware would
  // have left when the bus receives it.
  device->ConfigWrite(kPciCommand, 2, static_cast<uint32_t>(*command));
  return bus_.Plug(description.slot, device, static_cast<unsigned>(*irq), error);
}

bool Machine::AddPortDevice(const PortDescription& description, std::string* error) {
  // The platform's devices are few and built in.
  if (description.model != ParallelPort::kModelName) {
    if (error) *error = "no such port device";
    return false;
  }
  return bus_.PlugPortDevice(std::make_shared<ParallelPort>(description.base, clock_), error);
}

std::shared_ptr<PciDevice> Machine::RemoveDevice(unsigned slot) { return bus_.Unplug(slot); }

}  // namespace qv::sim
