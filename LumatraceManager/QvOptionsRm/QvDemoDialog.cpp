/*
 * Edits a list of virtual systems in memory and, on OK, turns it into registry keys and has the
 * driver library enumerate again. OnOpen copies the given systems into lines_, and the add and
 * remove buttons change only lines_, so Cancel leaves the registry as it was. OnOk works in a
 * fixed order: the systems not marked persistent are deleted and the persistent ones counted in
 * kept_, then the number still lacking for each bit width is created from the defaults table, and
 * only then does the enumeration run over the finished keys.
 */
#include "QvDemoDialog.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "QvManagerPages.h"
#include "QvRegKey.h"
#include "QvStatus.h"

namespace qv::manager::rm {

namespace {

using dialogs::Units;

// The position of a width here is its index in kept_. A new width also needs a row in Defaults(),
// or CreateVirtualSystems makes nothing for it.
constexpr uint32_t kBitWidths[] = {8, 12, 14, 16};
constexpr const char* kUnexpectedError = "Unexpected error in Lumatrace Manager.\nPlease restart your system to correct the error.";
constexpr uint16_t kReinitSplit = 1;
constexpr uint16_t kReinitJoin = 0xFFFF;

// Becomes one registry value: the number in decimal is its name, the flags are its data. {400, 3}
// is written as "400" = 3.
struct Capability {
  uint64_t value;  // millivolts or samples per second
  uint32_t flags;
};

// WriteChannel takes the front of sampleRates as the highest rate, so the order of that list
// matters.
struct BitWidthDefaults {
  uint32_t bits;
  const char* boardName;
  uint32_t channels;
  std::vector<Capability> inputRanges;
  std::vector<Capability> sampleRates;  // the highest first
};

// Built once, on the first call, and constant afterwards, so the pointers that DefaultsOf hands
// out stay valid.
const std::vector<BitWidthDefaults>& Defaults() {
  static const std::vector<BitWidthDefaults> defaults = {
      {8, "QVVS8", 2,
       {{200, 1}, {400, 3}, {1000, 3}, {2000, 3}, {4000, 3}, {8000, 2}, {10000, 1}, {20000, 1}},
       {{2000000000, 1}, {1000000000, 3}, {500000000, 3}, {250000000, 3}, {200000000, 1}, {125000000, 2},
        {100000000, 3}, {50000000, 2}, {40000000, 1}, {20000000, 3}, {10000000, 2}, {5000000, 2}, {2000000, 2},
        {1000000, 2}, {500000, 2}, {200000, 2}, {100000, 2}}},
      {12, "QVVS12", 2,
       {{200, 3}, {400, 3}, {1000, 3}, {2000, 3}, {4000, 3}, {10000, 2}},
       {{400000000, 1}, {200000000, 3}, {100000000, 3}, {50000000, 3}, {25000000, 3}, {20000000, 3}, {10000000, 3},
        {5000000, 3}, {2000000, 3}, {1000000, 3}, {500000, 3}, {200000, 3}, {100000, 3}, {50000, 3}}},
      {14, "QV8VS14", 8,
       {{200, 3}, {400, 3}, {1000, 3}, {2000, 3}, {4000, 3}, {10000, 2}},
       {{125000000, 0xF}, {100000000, 0xF}, {50000000, 0xF}, {20000000, 0xF}, {10000000, 0xF}, {5000000, 0xF},
        {2000000, 0xF}, {1000000, 0xF}, {500000, 0xF}, {200000, 0xF}, {100000, 0xF}, {50000, 0xF}}},
      {16, "QVVS16", 2,
       {{100, 3}, {200, 3}, {400, 3}, {1000, 3}, {2000, 3}, {4000, 3}, {10000, 3}, {20000, 3}},
       {{10000000, 2}, {5000000, 2}, {2500000, 2}, {1000000, 2}, {500000, 2}, {200000, 2}, {100000, 2}, {50000, 2},
        {20000, 2}, {10000, 2}, {5000, 2}, {2000, 2}, {1000, 2}}},
  };
  return defaults;
}

const BitWidthDefaults* DefaultsOf(uint32_t bits) {
  const auto& all = Defaults();
  const auto it = std::find_if(all.begin(), all.end(), [bits](const BitWidthDefaults& d) { return d.bits == bits; });
  return it == all.end() ? nullptr : &*it;
}

// An unknown width gives 4, one past the last index, so callers pass only widths from kBitWidths:
// RemoveVolatileSystems skips the others first.
size_t WidthIndex(uint32_t bits) {
  return static_cast<size_t>(std::find(std::begin(kBitWidths), std::end(kBitWidths), bits) - std::begin(kBitWidths));
}

// The signal generator of each channel (the same for every bit width).
struct ChannelGenerator {
  const char* waveform;
  uint32_t amplitude, noise;
};
// Channel 1 takes the first row. A two-channel board thus has a sine and a triangle, and only the
// eight-channel 14-bit board reaches the square and two-tone rows.
constexpr ChannelGenerator kChannels[] = {{"sine", 1800, 10},    {"triangle", 3400, 14}, {"square", 900, 12},
                                          {"twotone", 1600, 16}, {"sine", 1600, 12},     {"triangle", 1800, 8},
                                          {"square", 1600, 10},  {"twotone", 950, 14}};

// A waveform name is a 12-byte field: the name and zero bytes.
os::LSTATUS WriteWaveformName(const os::RegKey& key, const char* waveform) {
  // At most 11 bytes are copied into the zeroed field, so a closing zero always remains; "sine" is
  // stored as 4 letters and 8 zeros.
  os::BYTE field[12] = {};
  std::memcpy(field, waveform, std::min(std::strlen(waveform), sizeof field - 1));
  return os::RegSetValueEx(key.Get(), "", 0, os::REG_SZ, field, sizeof field);
}

void WriteChannel(const std::string& path, const BitWidthDefaults& defaults, uint32_t channel) {
  os::RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, path);
  const ChannelGenerator& generator = kChannels[(channel - 1) % std::size(kChannels)];
  if (WriteWaveformName(key, generator.waveform) != os::ERROR_SUCCESS) return;
  // The highest rate / 747.8, truncated.
  const auto frequency = static_cast<uint32_t>(defaults.sampleRates.front().value * 10 / 7478);
  // The values that every waveform has. For 8 bit the frequency is 2000000000 * 10 / 7478 =
  // 2674511; the product exceeds 32 bits, so the rate has to be a 64-bit value.
  const std::pair<const char*, uint32_t> common[] = {
      {"Frequency", frequency}, {"Amplitude", generator.amplitude}, {"Noise", generator.noise}, {"Offset", 0}, {"Phase", 0}};
  bool written = true;
  for (const auto& [name, value] : common) {
    // The first failure skips the rest of the common values, but the waveform's own values below
    // are still attempted.
    if (key.WriteDword(name, value) != os::ERROR_SUCCESS) {
      written = false;
      break;
    }
  }
  const std::string waveform = generator.waveform;
  if (waveform == "sine") {
    key.WriteDword("ModFrequency", 0);
    key.WriteDword("ModAmplitude", 0);
  } else if (waveform == "triangle") {
    key.WriteDword("Duty", 50);
  } else if (waveform == "square") {
    for (const auto& [name, value] : {std::pair{"Duty", 50u}, {"RiseTime", 32u}, {"FallTime", 2u}, {"HighRing", 48u}, {"LowRing", 16u}}) {
      key.WriteDword(name, value);
    }
  } else {
    // The second tone lies 10000 above the first: the 14-bit board has 125000000 * 10 / 7478 =
    // 167156 and so 177156. If a common value could not be written, it is 10000 alone.
    key.WriteDword("Frequency2", (written ? frequency : 0) + 10000);
  }
}

void WriteCapabilities(const std::string& path, const std::vector<Capability>& capabilities) {
  os::RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, path);
  for (const Capability& c : capabilities) key.WriteDword(std::to_string(c.value), c.flags);
}

}  // namespace

// The whole name must match, in any case: "14-bit" gives 14. Zero marks a key that is no bit-width
// key, which RemoveVolatileSystems leaves alone.
uint32_t BitWidthOfKeyName(const std::string& name) {
  for (uint32_t bits : kBitWidths) {
    if (strcasecmp(name.c_str(), (std::to_string(bits) + "-Bit").c_str()) == 0) return bits;
  }
  return 0;
}

std::string VirtualBoardName(uint32_t bits) {
  const BitWidthDefaults* defaults = DefaultsOf(bits);
  return defaults ? defaults->boardName : "";
}

uint32_t VirtualChannelCount(uint32_t bits) {
  const BitWidthDefaults* defaults = DefaultsOf(bits);
  return defaults ? defaults->channels : 0;
}

// The systems are kept unchanged as the state that HasListChanged compares with. The environment
// is used until OK has finished, so it must outlive the dialog.
DemoDialog::DemoDialog(IDemoEnvironment& environment, std::vector<VirtualSystemItem> systems)
    : DialogModel("Create Virtual System", Units(0, 0, 216, 119).Width(), Units(0, 0, 216, 119).Height(),
                  {
                      dialogs::Button(dialogs::kIdOk, "OK", Units(101, 98, 50, 14)),
                      dialogs::Button(dialogs::kIdCancel, "Cancel", Units(158, 98, 50, 14)),
                      dialogs::Label(0, "Virtual Systems:", Units(9, 9, 60, 8)),
                      dialogs::List(IDC_VIRTUAL_LIST, Units(7, 19, 98, 57), {{"", 0}}),
                      dialogs::Button(IDC_REMOVE, "Remove", Units(8, 84, 50, 14)),
                      dialogs::Group("Create new virtual system", Units(112, 7, 100, 72)),
                      dialogs::Button(IDC_ADD_8_BIT, "8 Bit", Units(122, 26, 30, 14)),
                      dialogs::Button(IDC_ADD_14_BIT, "14 Bit", Units(171, 26, 30, 14)),
                      dialogs::Button(IDC_ADD_12_BIT, "12 Bit", Units(122, 53, 30, 14)),
                      dialogs::Button(IDC_ADD_16_BIT, "16 Bit", Units(171, 53, 30, 14)),
                  }),
      environment_(environment),
      systems_(std::move(systems)) {
  // These counts repeat the channels of the defaults table and have to change with it.
  for (int id : {IDC_ADD_8_BIT, IDC_ADD_12_BIT, IDC_ADD_16_BIT}) SetToolTip(id, "2 channels");
  SetToolTip(IDC_ADD_14_BIT, "8 channels");
}

void DemoDialog::OnOpen() {
  lines_.clear();
  // Starts the count of persistent systems at zero, since RemoveVolatileSystems only adds to it.
  kept_ = {};
  for (const VirtualSystemItem& system : systems_) {
    std::string text = system.name + " (" + std::to_string(system.handle) + ")";
    // Only the item's name is cut to 31 characters; the line shows the full text.
    AddLine(text, {system.handle, system.bits, text.substr(0, 31)});
  }
  ShowLines();
  if (!lines_.empty()) Select(IDC_VIRTUAL_LIST, 0);
  Enable(IDC_REMOVE, !lines_.empty());
  Enable(dialogs::kIdOk, false);  // until the list changes
}

// Keeps lines_ sorted without regard to case, a new line going after its equals. The row number in
// the list control is the index in lines_, so each change must be followed by ShowLines.
void DemoDialog::AddLine(std::string text, VirtualSystemItem item) {
  const auto at = std::upper_bound(lines_.begin(), lines_.end(), text,
                                   [](const std::string& t, const Line& line) { return strcasecmp(t.c_str(), line.text.c_str()) < 0; });
  lines_.insert(at, Line{std::move(text), std::move(item)});
}

void DemoDialog::ShowLines() {
  std::vector<std::vector<std::string>> rows;
  for (const Line& line : lines_) rows.push_back({line.text});
  SetRows(IDC_VIRTUAL_LIST, std::move(rows));
}

void DemoDialog::OnClicked(int id) {
  switch (id) {
    case IDC_ADD_8_BIT: return OnAddBits(8);
    case IDC_ADD_12_BIT: return OnAddBits(12);
    case IDC_ADD_14_BIT: return OnAddBits(14);
    case IDC_ADD_16_BIT: return OnAddBits(16);
    case IDC_REMOVE: return OnRemove();
    default: break;
  }
}

void DemoDialog::OnAddBits(uint32_t bits) {
  // Taken before the insertion, which may move the selected line down by one.
  const int selected = At(IDC_VIRTUAL_LIST).selection;
  const std::string selectedText = selected >= 0 ? lines_[static_cast<size_t>(selected)].text : "";
  const std::string name = VirtualBoardName(bits);
  // Handle 0 marks a system that does not exist yet.
  AddLine(name, {0, bits, name});
  ShowLines();
  // The selection stays on its line.
  for (size_t i = 0; selected >= 0 && i < lines_.size(); ++i) {
    // Added lines of one width share their text, so the first of them gets the selection; their
    // items are equal, so it makes no difference which one is removed.
    if (lines_[i].text == selectedText) {
      Select(IDC_VIRTUAL_LIST, static_cast<int>(i));
      break;
    }
  }
  Enable(IDC_REMOVE, true);
  Enable(dialogs::kIdOk, true);
}

void DemoDialog::OnRemove() {
  const int selected = At(IDC_VIRTUAL_LIST).selection;
  // With no row selected nothing is erased. OK is enabled even so, and HasListChanged decides
  // later whether there is anything to write.
  if (selected >= 0 && static_cast<size_t>(selected) < lines_.size()) lines_.erase(lines_.begin() + selected);
  ShowLines();
  Enable(IDC_REMOVE, !lines_.empty());
  Enable(dialogs::kIdOk, true);
}

// An initially empty list counts as changed, even if it is still empty. With equal sizes the
// handles decide: after one removal and one addition the size is the same, but the removed handle
// is missing and the new line has 0.
bool DemoDialog::HasListChanged() const {
  if (lines_.size() != systems_.size() || systems_.empty()) return true;
  return std::any_of(systems_.begin(), systems_.end(), [&](const VirtualSystemItem& system) {
    return std::none_of(lines_.begin(), lines_.end(), [&](const Line& line) { return line.item.handle == system.handle; });
  });
}

void DemoDialog::OnOk() {
  if (!HasListChanged()) return End(true);
  // Deleting first also frees the numbers of the old systems for the new ones.
  RemoveVolatileSystems();
  WriteVirtualSystemList();
  Reenumerate();
  End(true);
}

void DemoDialog::RemoveVolatileSystems() {
  os::RegKey root;
  // Without the root key there is nothing to delete, and kept_ stays at zero.
  if (root.Open(HKEY_LOCAL_MACHINE, kVirtualSystemsKey) != os::ERROR_SUCCESS) return;
  for (const std::string& widthName : root.SubkeyNames()) {
    const uint32_t bits = BitWidthOfKeyName(widthName);
    if (bits == 0) continue;
    const std::string widthPath = std::string(kVirtualSystemsKey) + "\\" + widthName;
    os::RegKey width;
    if (width.Open(HKEY_LOCAL_MACHINE, widthPath) != os::ERROR_SUCCESS) continue;
    for (const std::string& systemName : width.SubkeyNames()) {
      os::RegKey system;
      os::DWORD persist = 0;
      // Only a readable DWORD "Persist" of exactly 1 keeps a system; a missing value or any other
      // number has it deleted.
      if (system.Open(HKEY_LOCAL_MACHINE, widthPath + "\\" + systemName) == os::ERROR_SUCCESS &&
          system.QueryDword("Persist", persist) == os::ERROR_SUCCESS && persist == 1) {
        ++kept_[WidthIndex(bits)];
      } else {
        system.Close();
        os::RegDeleteTree(width.Get(), systemName.c_str());
      }
    }
    width.Close();
    // Only an empty bit-width key goes: one that keeps a persistent system stays.
    os::RegDeleteKey(root.Get(), widthName.c_str());
  }
}

// The lines of a width include the systems listed at the start, so deleted ones are made anew with
// default values. Three 8-bit lines with one persistent system kept create two. Persistent systems
// beyond the number of lines give a count of zero or less, which creates nothing.
void DemoDialog::WriteVirtualSystemList() {
  for (uint32_t bits : kBitWidths) {
    const auto count = std::count_if(lines_.begin(), lines_.end(), [bits](const Line& line) { return line.item.bits == bits; });
    if (count > 0) CreateVirtualSystems(bits, static_cast<int>(count) - kept_[WidthIndex(bits)]);
  }
}

void DemoDialog::CreateVirtualSystems(uint32_t bits, int count) {
  const BitWidthDefaults* defaults = DefaultsOf(bits);
  if (!defaults || count <= 0) return;
  const std::string widthPath = std::string(kVirtualSystemsKey) + "\\" + std::to_string(bits) + "-Bit";
  os::RegKey width;
  width.Create(HKEY_LOCAL_MACHINE, widthPath);
  // Stays outside the loop, so each search goes on after the number last taken.
  int number = 0;
  for (int made = 0; made < count; ++made) {
    // The lowest number that names no system yet.
    std::string path;
    for (bool created = false; !created;) {
      path = widthPath + "\\QvDemo" + std::to_string(bits) + "-" + std::to_string(++number);
      os::RegKey system;
      // Create also opens a key that exists and then leaves created false, which moves on to the
      // next number: if QvDemo8-1 was kept, the new systems become QvDemo8-2 and QvDemo8-3.
      if (system.Create(HKEY_LOCAL_MACHINE, path, os::KEY_READ | os::KEY_WRITE, &created) != os::ERROR_SUCCESS) return;
      if (!created) continue;
      system.WriteString("", std::to_string(defaults->channels));
      system.WriteString("BoardName", defaults->boardName);
    }
    WriteCapabilities(path + "\\Caps\\InputRange", defaults->inputRanges);
    WriteCapabilities(path + "\\Caps\\SampleRate", defaults->sampleRates);
    os::RegKey trigger;
    trigger.Create(HKEY_LOCAL_MACHINE, path + "\\Caps\\Trigger");
    trigger.WriteDword("Sensitivity", 10);
    for (uint32_t channel = 1; channel <= defaults->channels; ++channel) {
      char name[8];
      std::snprintf(name, sizeof name, "Chan%02u", channel);
      WriteChannel(path + "\\" + name, *defaults, channel);
    }
  }
}

void DemoDialog::Reenumerate() {
  ModuleRef api(environment_, "QvSsm.dll");
  using ReInitializeFn = int32_t (*)(uint16_t);
  using GetErrorStringFn = int32_t (*)(int32_t, char*, int32_t);
  const auto reinitialize = api.Bind<ReInitializeFn>("QvReInitialize");
  // Without the function the registry is already rewritten, but no enumeration takes place, and
  // the user is asked to restart.
  if (!reinitialize) return environment_.ShowMessage(kUnexpectedError, "Error");
  const auto errorString = api.Bind<GetErrorStringFn>("QvGetErrorString");
  environment_.WaitCursor(true);
  // The ordinary enumeration always follows the split one, so that no chain stays split.
  const int32_t split = reinitialize(kReinitSplit);
  const int32_t joined = reinitialize(kReinitJoin);
  environment_.WaitCursor(false);
  if (split == QV_E_NO_SYSTEM) return;  // no system left: nothing to tell
  // The error of the split call takes precedence over that of the joining call. Only if both
  // succeed is the main window told of the reset.
  const int32_t status = split < 0 ? split : joined;
  if (status >= 0) {
    SendMessage(MainWindow(), UwmSystemReset(), 0, 0);
    return;
  }
  // Zeroed, so the message is a valid string even if the library writes nothing into it.
  char text[260] = {};
  if (errorString) errorString(status, text, sizeof text);
  environment_.ShowMessage(errorString ? text : kUnexpectedError, "Error");
}

}  // namespace qv::manager::rm
