// The Information page's systems: Firmware and Hardware entries from the resource-manager
// service, their option boxes, the registered libraries, the driver version and patches, and the
// page's part of the report.
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "QvApi.h"
#include "QvInfoPage.h"
#include "QvRecords.h"
#include "QvRegKey.h"

namespace qv::manager::info {

namespace {

constexpr const char* kRmLibrary = "QvRmDLL.dll";
constexpr const char* kDriversKey = "SOFTWARE\\Vesk\\Drivers";
constexpr const char* kDriverVersionKey = "SOFTWARE\\Vesk\\Drivers\\Version";
// Both registry readers here, the driver-version values and the registered libraries, skip a value
// whose name is longer than this; a name of exactly 50 characters still passes.
constexpr size_t kMaxValueName = 50;

using GetNumberOfSystemsFn = int32_t (*)();
using GetSystemStateByIndexFn = int32_t (*)(uint16_t, QVRM_SYSTEM_STATE*);
using GetSystemStateByHandleFn = int32_t (*)(uint32_t, QVRM_SYSTEM_STATE*);
using GetOptionTextFn = int32_t (*)(uint32_t, uint32_t, QVOPTION_TEXT_REQUEST*);

// The library's strings.
constexpr const char* kBaseCpldDescription = "Provides load functionality for the base board.";
constexpr const char* kConfigCpldDescription = "Provides load functionality for the analog board.";
constexpr const char* kFrontEndCpldDescription = "Front-end logic CPLD.";
constexpr const char* kTriggerCpldDescription = "Trigger logic CPLD.";
constexpr const char* kBaseBoardText = "BaseBoard";
constexpr const char* kAddOnBoardText = "AddOn Board";
// Indexed by an entry's element minus 1, so the three base-board images come first and the three
// add-on images follow. No text may contain "0x", because OptionsOf takes the first one it finds
// as the start of the options word.
constexpr const char* kImageDescriptions[6] = {"Baseboard FPGA default image", "Baseboard FPGA image 1", "Baseboard FPGA image 2",
                                              "Addon board FPGA default image", "Addon board FPGA image 1", "Addon board FPGA image 2"};

// The description is the only place an entry keeps its options word. OptionsOf parses it back for
// the option boxes and the report, so the "0x" prefix must stay: "BaseBoard" with 5 gives
// "BaseBoard", a line break, then "Options: 0x00000005".
std::string OptionsText(const char* heading, uint32_t options) { return std::string(heading) + Format("\r\nOptions: 0x%08X", options); }

// Both bounds are included. Systems of these types get neither a Firmware nor a Hardware entry.
bool IsEmulated(uint32_t boardType) { return boardType >= 0x801 && boardType <= 0x805; }

// A match means no Firmware entry at all, and a Hardware entry with newGeneration false. That in
// turn leaves its base-board element empty and takes add-on option names from
// kOlderHardwareOptionNames instead of the API library.
bool IsWithoutFirmwareImages(uint32_t boardType) {
  static constexpr uint32_t kOlder[] = {0x8000, 0x8002, 0x8007, 0x8009, 0x800B, 0x800C};
  return (boardType >= 1 && boardType <= 12) || std::find(std::begin(kOlder), std::end(kOlder), boardType) != std::end(kOlder);
}

// These two return views, not copies. The state passed by ForEachSystemState lasts for one
// callback only, so the references must not be kept beyond it. Callers test Size for zero before
// they use the other fields.
const QVVERSION_INFO& VersionRecord(const QVRM_SYSTEM_STATE& s) { return *reinterpret_cast<const QVVERSION_INFO*>(s.VersionInfo); }
const QVBOARD_PARAMS& BoardParams(const QVRM_SYSTEM_STATE& s) { return *reinterpret_cast<const QVBOARD_PARAMS*>(s.BoardParams); }

// The length is bounded by the array, so a field filled to its last character without a
// terminating null is read whole and no further.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A system's entry name and location.
void NameSystem(const QVRM_SYSTEM_STATE& state, ModuleEntry& entry) {
  const std::string board = Field(state.BoardName);
  entry.boardType = state.BoardType;
  // The decimal handle must stay in front, since AppendInfoReport parses it back out of the name.
  // Handle 42 with board "QV8" gives "42 - QV8"; board names are cut to 31 characters here but not
  // in the location.
  entry.name = (std::to_string(state.SystemHandle) + " - " + board.substr(0, 31)).substr(0, 260);
  entry.location = (board + " (S/N# " + Field(state.SerialNumbers[0]) + ")").substr(0, 260);
}

// The hexadecimal number after the first "0x" of a description.
uint32_t OptionsOf(const std::string& description) {
  // Gives 0 when there is no "0x", which callers treat like a word with no options set. Parsing
  // stops at the first character that is not a hexadecimal digit; "Options: 0x0000001F" gives 31.
  const size_t at = description.find("0x");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(description.c_str() + at + 2, nullptr, 16));
}

// The REG_SZ values of the driver-version key, in the key's order; nullopt when it cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> DriverVersionValues() {
  os::RegKey key;
  // A key that does not open gives nullopt, while an open key without usable values gives an empty
  // list. ShowDriverVersion treats the two differently.
  if (key.Open(HKEY_LOCAL_MACHINE, kDriverVersionKey) != os::ERROR_SUCCESS) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> values;
  for (const std::string& name : key.ValueNames()) {
    std::string data;
    if (name.size() <= kMaxValueName && key.QueryString(name, data) == os::ERROR_SUCCESS) values.emplace_back(name, data);
  }
  return values;
}

// Any other value name under the version key counts as a driver patch. ShowDriverVersion makes the
// same split with its own comparisons, so a new version part has to be added in both places.
bool IsVersionPart(const std::string& name) {
  return strcasecmp(name.c_str(), "Major") == 0 || strcasecmp(name.c_str(), "Minor") == 0 || strcasecmp(name.c_str(), "Build") == 0;
}

}  // namespace

// ShowHardwareOptions uses the bit number as index, so moving an entry renames an option. Options
// 0x00000005 has bits 0 and 2 set and lists "Multiple Record" and "Slave Card".
const std::array<const char*, 32> kOlderHardwareOptionNames = {
    "Multiple Record", "Master Card",      "Slave Card",        "One Channel Only", "Two Channel Only",       "Normal Oscillator",
    "Min/Max",         "Independant Trigger", "Pre Trigger",    "Gated Capture",    "Software Clock",         "External Clock",
    "Ets",             "Calibrated Dual",  "Mulrec Adjust",     "Direct Input",     "Mulrec Count",           "x1 Clock",
    "DIM Select 0",    "DIM Select 1",     "Disable Channel Trigger", "EIB Capable", "Special Mulrec",        "Alternate Config",
    "Single Caltable", "Dual Caltable",    "Active Bridge",     "PCI Memory Only",  "Position Control",       "Unknown Option",
    "CPCI Card",       "Extended"};

// Only the low byte counts: bits 4 to 7 are the major number, bits 0 to 3 the minor. 0x23 gives "
// 2.03".
std::string BaseCpldVersion(uint32_t w) { return Format("%2d.%02d", (w >> 4) & 0xF, w & 0xF); }

std::string ImageVersion(uint32_t w) {
  return Format("%2d.%02d.%02d.%02d", (w >> 9) & 0x1F, w & 0x1FF, (w >> 22) & 0x1FF, (w >> 16) & 0x3F);
}

// The version sits in the upper half of the word; bit 31 and the low 16 bits are ignored.
// 0x02310000 gives " 2.03.01".
std::string CpldVersion(uint32_t w) { return Format("%2d.%02d.%02d", (w >> 24) & 0x7F, (w >> 20) & 0xF, (w >> 16) & 0xF); }

// Digits are printed in hexadecimal, and the lowest four bits are masked to zero, so 0x0123 gives
// "1.20".
std::string FormatBoardVersion(uint32_t v) { return Format("%0X.%02X", (v >> 8) & 0xFF, v & 0xF0); }

// Runs the callback before returning, once for each state read successfully. True means only that
// both functions were found; with no systems, or with every read failing, the result is still
// true.
bool InfoPage::ForEachSystemState(const std::function<void(const QVRM_SYSTEM_STATE&)>& use) {
  ModuleRef rm(environment_, kRmLibrary);
  const auto count = rm.Bind<GetNumberOfSystemsFn>("QvRmGetNumberOfSystems");
  const auto stateByIndex = rm.Bind<GetSystemStateByIndexFn>("QvRmGetSystemStateByIndex");
  if (!count || !stateByIndex) return false;
  const int32_t systems = count();
  // The service's indexes start at 1. The upper limit keeps the cast to 16 bits from wrapping, as
  // 65536 would become index 0; a zero or negative count skips the loop.
  for (int32_t index = 1; index <= systems && index <= UINT16_MAX; ++index) {
    QVRM_SYSTEM_STATE state{};
    // The state is zeroed anew for each system, so nothing carries over from the previous one. A
    // negative result skips that system and the loop goes on.
    if (stateByIndex(static_cast<uint16_t>(index), &state) >= 0) use(state);
  }
  return true;
}

// Fixes the element layout that OnDoubleClicked and AppendInfoReport rely on: 0 is the base CPLD,
// 1 to 3 the base-board images, 4 to 6 the add-on images, 7 to 9 the remaining CPLDs.
bool InfoPage::AddFirmwareEntries() {
  return ForEachSystemState([&](const QVRM_SYSTEM_STATE& state) {
    const QVVERSION_INFO& versions = VersionRecord(state);
    const QVBOARD_PARAMS& params = BoardParams(state);
    if (versions.Size == 0 || params.Size == 0 || IsEmulated(state.BoardType) || IsWithoutFirmwareImages(state.BoardType)) return;
    ModuleEntry entry;
    entry.category = kCategoryFirmware;
    NameSystem(state, entry);
    entry.versions[0] = BaseCpldVersion(versions.Versions[0]);
    entry.descriptions[0] = kBaseCpldDescription;
    for (size_t image = 0; image < 3; ++image) {
      const std::pair<uint32_t, uint32_t> words[2] = {{params.ImageVersions[image], params.ImageOptions[image]},
                                                      {params.AddonImageVersions[image], params.AddonImageOptions[image]}};
      for (size_t board = 0; board < 2; ++board) {
        const auto [version, options] = words[board];
        // A zero version word leaves the element's texts empty, and the report takes an empty
        // version as an image to leave out.
        if (version == 0) continue;
        // Add-on image 2 has board 1 and image 2, so it lands in element 1 + 3 + 2 = 6 and takes
        // description 5, "Addon board FPGA image 2".
        const size_t element = 1 + 3 * board + image;
        entry.versions[element] = ImageVersion(version);
        entry.descriptions[element] = OptionsText(kImageDescriptions[element - 1], options);
      }
    }
    // The source indexes do not follow the elements: 7, 8 and 9 read words 7, 5 and 6. Unlike the
    // images, these are stored without a zero test, so a zero word shows as " 0.00.00".
    entry.versions[7] = CpldVersion(versions.Versions[7]);
    entry.descriptions[7] = kConfigCpldDescription;
    entry.versions[8] = CpldVersion(versions.Versions[5]);
    entry.descriptions[8] = kFrontEndCpldDescription;
    entry.versions[9] = CpldVersion(versions.Versions[6]);
    entry.descriptions[9] = kTriggerCpldDescription;
    entries_.push_back(std::move(entry));
  });
}

bool InfoPage::AddHardwareEntries() {
  return ForEachSystemState([&](const QVRM_SYSTEM_STATE& state) {
    const QVBOARD_PARAMS& params = BoardParams(state);
    if (params.Size == 0 || IsEmulated(state.BoardType)) return;
    ModuleEntry entry;
    entry.category = kCategoryHardware;
    NameSystem(state, entry);
    entry.newGeneration = !IsWithoutFirmwareImages(state.BoardType);
    // The count comes from the service and is limited before it is used to index SerialNumbers.
    const uint32_t boards = std::min(state.BoardCount, QVRM_MAX_BOARDS);
    for (uint32_t b = 0; b < boards; ++b) entry.serialNumbers.push_back(Field(state.SerialNumbers[b]));
    if (entry.newGeneration) {
      entry.versions[0] = FormatBoardVersion(state.BaseBoardVersion);
      // The numbering is crossed: Options2 belongs to the base board in element 0, Options1 to the
      // add-on board in element 1.
      entry.descriptions[0] = OptionsText(kBaseBoardText, params.Options2);
    }
    entry.versions[1] = FormatBoardVersion(state.AddonVersion);
    entry.descriptions[1] = OptionsText(kAddOnBoardText, params.Options1);
    entries_.push_back(std::move(entry));
  });
}

// Items are recognised by their displayed text, so a change to the tree's wording must be repeated
// here. The entry check has to come before the selection is used as an index into the tree items.
void InfoPage::OnDoubleClicked(int id) {
  if (id != IDC_MODULE_TREE) return;
  const dialogs::Control& tree = At(IDC_MODULE_TREE);
  const ModuleEntry* e = ItemEntry(tree.selection);
  if (!e) return;
  const dialogs::TreeItem& item = tree.treeItems[static_cast<size_t>(tree.selection)];
  if (item.text == "BaseBoard") return ShowHardwareOptions(true, OptionsOf(e->descriptions[0]), e->boardType, true);
  // Only new-generation boards have their add-on options named by the API library; the others use
  // the fixed table.
  if (item.text == "AddOn Board") return ShowHardwareOptions(false, OptionsOf(e->descriptions[1]), e->boardType, e->newGeneration);
  // A length of 7 means exactly one character follows "Image ", which makes the index 6 below
  // valid. The parent is checked because its text is read next.
  if (!item.text.starts_with("Image ") || item.text.size() != 7 || item.parent < 0) return;
  const int image = item.text[6] - '0';
  const std::string& parent = tree.treeItems[static_cast<size_t>(item.parent)].text;
  if (image < 0 || image > 2) return;
  // Both boards have items with the same image texts, so the parent decides the element: "Image 1"
  // reads element 2 under "BaseBoard FPGA" and element 5 under "AddOn FPGA".
  if (parent == "BaseBoard FPGA") ShowImageOptions(true, image, OptionsOf(e->descriptions[static_cast<size_t>(1 + image)]), e->boardType);
  if (parent == "AddOn FPGA") ShowImageOptions(false, image, OptionsOf(e->descriptions[static_cast<size_t>(4 + image)]), e->boardType);
}

std::string InfoPage::OptionName(uint32_t boardType, uint32_t kind, bool baseBoard, int bit) {
  ModuleRef api(environment_, kApiLibrary);
  const auto optionText = api.Bind<GetOptionTextFn>("QvGetOptionText");
  if (!optionText) return "Unknown Option";
  QVOPTION_TEXT_REQUEST request{};
  request.Size = sizeof request;
  request.Target = baseBoard ? 1 : 0;
  request.BitIndex = static_cast<uint8_t>(bit);
  if (optionText(boardType, kind, &request) < 0) return "Unknown Option";
  const std::string text = Field(request.Text);
  return text == "??" ? "Unknown Option" : text;
}

void InfoPage::ShowHardwareOptions(bool baseBoard, uint32_t options, uint32_t boardType, bool named) {
  std::string text = baseBoard ? "BaseBoard Hardware Options:\n\n" : "Addon Board Hardware Options:\n\n";
  if (options == 0) text += "\tNo options set";
  for (int bit = 0; bit < 32; ++bit) {
    // The unsigned 1u keeps the shift well defined for bit 31. A word of 0x9 produces two lines,
    // for bits 0 and 3.
    if (!(options & (1u << bit))) continue;
    const std::string name = named ? OptionName(boardType, QV_OPTION_TEXT_HARDWARE, baseBoard, bit) : kOlderHardwareOptionNames[static_cast<size_t>(bit)];
    text += "\t- " + name + "\n";
  }
  environment_.ShowMessage(text, "Information");
}

// The image number only fills the heading; the caller has already picked the options word of that
// image.
void InfoPage::ShowImageOptions(bool baseBoard, int image, uint32_t options, uint32_t boardType) {
  std::string text = Format(baseBoard ? "BaseBoard Image %d Options:\n\n" : "Addon Board Image %d Options:\n\n", image);
  if (options == 0) text += "\tNo options set";
  for (int bit = 0; bit < 32; ++bit) {
    if (options & (1u << bit)) text += "\t- " + OptionName(boardType, QV_OPTION_TEXT_FIRMWARE, baseBoard, bit) + "\n";
  }
  environment_.ShowMessage(text, "Information");
}

void InfoPage::FillRegisteredLibraries() {
  os::RegKey drivers;
  std::vector<std::string> names;
  if (drivers.Open(HKEY_LOCAL_MACHINE, kDriversKey) == os::ERROR_SUCCESS) {
    for (const std::string& name : drivers.ValueNames()) {
      // The number is read only to confirm that the value is a DWORD; it is not shown. Values of
      // other types are left out of the list.
      os::DWORD value = 0;
      if (name.size() <= kMaxValueName && drivers.QueryDword(name, value) == os::ERROR_SUCCESS) names.push_back(name);
    }
  }
  // A sorted list box.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  std::vector<std::vector<std::string>> rows;
  for (std::string& name : names) rows.push_back({std::move(name)});
  SetRows(IDC_REGISTERED_LIBRARIES, std::move(rows));
}

// A key that cannot be opened leaves the version text as it was, whereas an open key lacking one
// of the three parts shows "Unknown version". "4", "2" and "17" give "4.2.17"; the updates button
// appears only if there is also a patch value.
void InfoPage::ShowDriverVersion() {
  const auto values = DriverVersionValues();
  if (!values) return;
  std::string major, minor, build;
  bool patched = false;
  for (const auto& [name, data] : *values) {
    if (strcasecmp(name.c_str(), "Major") == 0) major = data;
    else if (strcasecmp(name.c_str(), "Minor") == 0) minor = data;
    else if (strcasecmp(name.c_str(), "Build") == 0) build = data;
    else patched = true;
  }
  if (!major.empty() && !minor.empty() && !build.empty()) {
    SetText(IDC_DRIVER_VERSION, major + "." + minor + "." + build);
    if (patched) Show(IDC_DRIVER_UPDATES, true);
  } else {
    SetText(IDC_DRIVER_VERSION, "Unknown version");
  }
}

void InfoPage::OnDriverUpdates() {
  std::string text;
  // The registry is read again on each click, so the list can differ from what was there when the
  // version was shown. An unreadable key becomes an empty list, and then no message appears.
  for (const auto& [name, data] : DriverVersionValues().value_or(std::vector<std::pair<std::string, std::string>>{})) {
    if (!IsVersionPart(name)) text += "Driver patch " + name + ":  for " + data + "\n";
  }
  if (!text.empty()) environment_.ShowMessage(text, "Driver Patches");
}

// The driver version is copied from the page's control, so ShowDriverVersion must have run before
// for it to appear. Entries are written in stored order, and a category's heading comes before its
// first entry only.
void InfoPage::AppendInfoReport(std::string& text) {
  text += "Vesk Files\n\nVesk Driver Version: " + Text(IDC_DRIVER_VERSION) + "\n\n";
  bool firmwareHeading = false, hardwareHeading = false;
  static const char* const kItemTexts[kEntryItems] = {"BaseBoard CPLD", "Image 0", "Image 1", "Image 2", "Image 0",
                                                      "Image 1",        "Image 2", "Configure CPLD", "Analog CPLD", "Trigger CPLD"};
  for (const ModuleEntry& e : entries_) {
    if (e.category == kCategoryFirmware) {
      // The exchange returns the old flag while setting it, so the heading is written once.
      if (!std::exchange(firmwareHeading, true)) text += "Firmware\n\n";
      text += "Handle: " + e.name + "\n\tBoard: " + e.location + "\n";
      for (size_t element = 0; element < kEntryItems; ++element) {
        if (element == 1) text += "\t\tBaseBoard FPGA Images\n";
        if (element == 4) text += "\t\tAddon FPGA Images\n";
        // The CPLD elements are written for every firmware entry, while an image needs a version
        // text. The two image headings above appear even when no image follows.
        if (element == 0 || element >= 7) {
          text += "\t\t" + std::string(kItemTexts[element]) + "\n\t\t\tVersion: " + e.versions[element] + "\n\n";
        } else if (!e.versions[element].empty()) {
          text += "\t\t\t" + std::string(kItemTexts[element]) + "\n\t\t\t\tVersion: " + e.versions[element] +
                  Format("\n\t\t\t\tOptions: 0x%08X", OptionsOf(e.descriptions[element])) + "\n";
        }
      }
      text += "\n";
    } else if (e.category == kCategoryHardware) {
      if (!std::exchange(hardwareHeading, true)) text += "Hardware\n\n";
      int64_t memory = 0;
      // Parsing stops at the space after the handle, so "42 - QV8" gives 42. A result of 0 skips
      // the query, and memory then stays 0, which omits the size line.
      const uint32_t handle = static_cast<uint32_t>(std::strtoul(e.name.c_str(), nullptr, 10));
      if (handle != 0) {
        ModuleRef rm(environment_, kRmLibrary);
        QVRM_SYSTEM_STATE state{};
        const auto stateByHandle = rm.Bind<GetSystemStateByHandleFn>("QvRmGetSystemStateByHandle");
        if (stateByHandle && stateByHandle(handle, &state) >= 0) memory = state.MaxMemory;
      }
      text += "\nHandle: " + e.name + "\n\n\tBoard: " + e.location + "\n";
      if (memory != 0) {
        text += "\n\t";
        // Picks the largest unit that fits and drops the fraction: 268435456 samples give "256
        // MS", and 1610612736 give "1 GS". Negative values are printed unscaled.
        if (memory < 0) text += Format("Memory Size: %" PRId64 " Samples\n", memory);
        else if (memory >= (int64_t{1} << 30)) text += Format("Memory Size: %" PRId64 " GS\n", memory >> 30);
        else if (memory >= (int64_t{1} << 20)) text += Format("Memory Size: %" PRId64 " MS\n", memory >> 20);
        else if (memory >= 1024) text += Format("Memory Size: %" PRId64 " KS\n", memory / 1024);
        else text += Format("Memory Size: %" PRId64 " Samples\n", memory);
      }
      for (size_t element = 0; element < 2; ++element) {
        text += "\n\t";
        // Empty for the base board of older systems, which leaves only the blank, tabbed line.
        if (!e.versions[element].empty()) {
          text += std::string(element == 0 ? kBaseBoardText : kAddOnBoardText) + "\n\t\tVersion: " + e.versions[element] +
                  Format("\n\t\tOptions: %08X\n\n", OptionsOf(e.descriptions[element]));
        }
      }
      text += "\n\tSerial Numbers\n";
      for (size_t j = 0; j < e.serialNumbers.size(); ++j) text += Format("\n\t\tBoard %d: SN #: %s", static_cast<int>(j + 1), e.serialNumbers[j].c_str()) + "\n";
    } else {
      text += "File name: " + e.name + "\nPath: " + e.location + "\nDate: " + e.dates[0] + "\nVersion: " + e.versions[0] +
              "\nBuild: " + e.build + Format("\nSize: %u bytes\n\n\n", e.size);
    }
  }
}

}  // namespace qv::manager::info
