#include "QvSimMachine.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "QvRoot.h"

namespace qv::sim {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, ModelFactory> factories;
};

Registry& Models() {
  static Registry* registry = new Registry;  // model modules register during static initialisation
  return *registry;
}

}  // namespace

std::optional<uint64_t> SlotDescription::Number(const std::string& name, uint64_t fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() ? std::optional<uint64_t>(fallback) : ParseNumber(it->second);
}

namespace {

// Walks the lines of a machine description: each non-empty line (comments removed) goes to
// handle with its keyword and the rest of its words; complain adds "line N: reason" to errors.
template <class Handle>
void ForEachDescriptionLine(std::string_view text, std::vector<std::string>* errors, Handle handle) {
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  auto complain = [&](const std::string& why) {
    if (errors) errors->push_back("line " + std::to_string(number) + ": " + why);
  };
  while (std::getline(in, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string keyword;
    if (words >> keyword) handle(keyword, words, complain);
  }
}

std::optional<unsigned> SlotNumber(const std::string& text) {
  const auto slot = ParseNumber(text);
  if (!slot || *slot >= Bus::kSlots) return std::nullopt;
  return static_cast<unsigned>(*slot);
}

}  // namespace

std::vector<SlotDescription> ParseMachineDescription(std::string_view text, std::vector<std::string>* errors) {
  std::vector<SlotDescription> out;
  ForEachDescriptionLine(text, errors, [&](const std::string& keyword, std::istringstream& words, auto& complain) {
    if (keyword == "cable") return;
    if (keyword != "slot") return complain("unknown keyword '" + keyword + "'");
    SlotDescription d;
    std::string slotText;
    words >> slotText;
    const auto slot = SlotNumber(slotText);
    if (!slot) return complain("slot number missing or out of range");
    d.slot = *slot;
    if (!(words >> d.model)) return complain("model missing");
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0) return complain("attribute '" + word + "' is not name=value");
      d.attributes[word.substr(0, eq)] = word.substr(eq + 1);
    }
    for (const auto& other : out) {
      if (other.slot == d.slot) return complain("slot " + std::to_string(d.slot) + " listed twice");
    }
    out.push_back(std::move(d));
  });
  return out;
}

std::vector<std::vector<unsigned>> ParseCableDescription(std::string_view text, std::vector<std::string>* errors) {
  std::vector<std::vector<unsigned>> out;
  ForEachDescriptionLine(text, errors, [&](const std::string& keyword, std::istringstream& words, auto& complain) {
    if (keyword != "cable") return;
    std::vector<unsigned> chain;
    for (std::string word; words >> word;) {
      const auto slot = SlotNumber(word);
      if (!slot) return complain("a cable lists slot numbers from 0 to " + std::to_string(Bus::kSlots - 1));
      chain.push_back(*slot);
    }
    out.push_back(std::move(chain));
  });
  return out;
}

void RegisterModel(const std::string& name, ModelFactory factory) {
  Registry& r = Models();
  std::lock_guard guard(r.lock);
  r.factories[name] = std::move(factory);
}

Machine::Machine(std::filesystem::path dir, Clock::Mode clockMode)
    : dir_(dir.empty() ? qv::os::MachineDir() : std::move(dir)), clock_(clockMode), bus_(clock_), cables_(clock_) {
  // The cables are the machine's wiring: fixed when it is built, whatever boards come and go.
  std::vector<std::string> errors;
  for (const auto& chain : ParseCableDescription(Description(), &errors)) {
    std::string error;
    if (!cables_.AddChain(chain, &error)) errors.push_back("cable: " + error);
  }
  wiringErrors_ = std::move(errors);
}

std::string Machine::Description() const {
  std::ifstream file(dir_ / kDescriptionFile);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Machine::~Machine() {
  for (unsigned slot : bus_.OccupiedSlots()) bus_.Unplug(slot);
}

std::vector<std::string> Machine::Load() {
  std::vector<std::string> errors = wiringErrors_;
  for (const auto& d : ParseMachineDescription(Description(), &errors)) {
    std::string error;
    if (!AddDevice(d, &error)) errors.push_back("slot " + std::to_string(d.slot) + " (" + d.model + "): " + error);
  }
  return errors;
}

bool Machine::AddDevice(const SlotDescription& description, std::string* error) {
  ModelFactory factory;
  {
    Registry& r = Models();
    std::lock_guard guard(r.lock);
    const auto it = r.factories.find(description.model);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    if (error) *error = "no such model";
    return false;
  }
  const auto irq = description.Number("irq", 16 + description.slot);
  const auto command = description.Number("command", kPciCommandIo | kPciCommandMemory | kPciCommandBusMaster);
  if (!irq || !command || *command > 0xFFFF) {
    if (error) *error = "irq or command is not a number";
    return false;
  }
  std::error_code ec;
  const auto storage = dir_ / ("slot" + std::to_string(description.slot));
  std::filesystem::create_directories(storage, ec);
  const ModelContext context{description, clock_, storage, cables_.Port(description.slot)};
  auto device = factory(context, error);
  if (!device) return false;
  device->ConfigWrite(kPciCommand, 2, static_cast<uint32_t>(*command));
  return bus_.Plug(description.slot, device, static_cast<unsigned>(*irq), error);
}

std::shared_ptr<PciDevice> Machine::RemoveDevice(unsigned slot) { return bus_.Unplug(slot); }

}  // namespace qv::sim
