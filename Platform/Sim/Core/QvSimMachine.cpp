#include "QvSimMachine.h"

#include <cctype>
#include <charconv>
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

std::optional<uint64_t> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t scale = 1;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': scale = 1ull << 10; break;
    case 'M': scale = 1ull << 20; break;
    case 'G': scale = 1ull << 30; break;
    default: break;
  }
  if (scale != 1) text.remove_suffix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

}  // namespace

std::optional<uint64_t> SlotDescription::Number(const std::string& name, uint64_t fallback) const {
  const auto it = attributes.find(name);
  return it == attributes.end() ? std::optional<uint64_t>(fallback) : ParseNumber(it->second);
}

std::vector<SlotDescription> ParseMachineDescription(std::string_view text, std::vector<std::string>* errors) {
  std::vector<SlotDescription> out;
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
    if (!(words >> keyword)) continue;
    if (keyword != "slot") {
      complain("unknown keyword '" + keyword + "'");
      continue;
    }
    std::string slotText;
    SlotDescription d;
    const auto slot = (words >> slotText) ? ParseNumber(slotText) : std::nullopt;
    if (!slot || *slot >= Bus::kSlots) {
      complain("slot number missing or out of range");
      continue;
    }
    d.slot = static_cast<unsigned>(*slot);
    if (!(words >> d.model)) {
      complain("model missing");
      continue;
    }
    bool ok = true;
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0) {
        complain("attribute '" + word + "' is not name=value");
        ok = false;
        break;
      }
      d.attributes[word.substr(0, eq)] = word.substr(eq + 1);
    }
    if (!ok) continue;
    bool duplicate = false;
    for (const auto& other : out) duplicate |= other.slot == d.slot;
    if (duplicate) {
      complain("slot " + std::to_string(d.slot) + " listed twice");
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

void RegisterModel(const std::string& name, ModelFactory factory) {
  Registry& r = Models();
  std::lock_guard guard(r.lock);
  r.factories[name] = std::move(factory);
}

Machine::Machine(std::filesystem::path dir, Clock::Mode clockMode)
    : dir_(dir.empty() ? qv::os::MachineDir() : std::move(dir)), clock_(clockMode), bus_(clock_) {}

Machine::~Machine() {
  for (unsigned slot : bus_.OccupiedSlots()) bus_.Unplug(slot);
}

std::vector<std::string> Machine::Load() {
  std::vector<std::string> errors;
  std::ifstream file(dir_ / kDescriptionFile);
  if (!file) return errors;  // an empty machine
  std::stringstream text;
  text << file.rdbuf();
  for (const auto& d : ParseMachineDescription(text.str(), &errors)) {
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
  const ModelContext context{description, clock_, storage};
  auto device = factory(context, error);
  if (!device) return false;
  device->ConfigWrite(kPciCommand, 2, static_cast<uint32_t>(*command));
  return bus_.Plug(description.slot, device, static_cast<unsigned>(*irq), error);
}

std::shared_ptr<PciDevice> Machine::RemoveDevice(unsigned slot) { return bus_.Unplug(slot); }

}  // namespace qv::sim
