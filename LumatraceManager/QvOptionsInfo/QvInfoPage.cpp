/*
 * Lists the package's modules, firmware and hardware in a tree and shows the details of the
 * selected item. Opening the page fills entries_ from the version database or, when that adds
 * nothing, from pattern searches; firmware and hardware entries follow, and then the tree is
 * built. itemEntries_ runs parallel to the tree's items and holds indices into entries_, so
 * entries must not be removed or reordered without a call of BuildModuleTree. A selection goes
 * through ItemEntry to its entry, and the item's text chooses the element shown.
 */
#include "QvInfoPage.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "QvApi.h"
#include "QvDisp.h"
#include "QvFirmwareImageTable.h"
#include "QvRegKey.h"

namespace qv::manager::info {

namespace {

using dialogs::Units;

// The size of the text buffers handed to QueryRecords, and the length to which entry names and
// locations are cut.
constexpr size_t kMaxPath = 260;
constexpr const char* kVersionDatabase = "QvVersionDB.dll";
// The public key token of the VeskFunctions assembly's folder: a setting, with this default.
constexpr const char* kManagerKey = "SOFTWARE\\Vesk\\Manager";
constexpr const char* kAssemblyTokenValue = "VeskFunctionsPublicKeyToken";
constexpr const char* kDefaultAssemblyToken = "5d3c8a1f0e7b6942";

// The text is the label of the category's tree node and also the word looked for, ignoring case,
// in a version database record.
struct CategoryRow {
  const char* text;
  int index;
};
// The order of these rows is the order of the top-level nodes.
constexpr CategoryRow kCategories[] = {
    {"Lumatrace Manager", kCategoryManager}, {"High-level", kCategoryHighLevel}, {"Mid-level", kCategoryMidLevel},
    {"Board-level", kCategoryBoardLevel},   {"Driver", kCategoryDriver},         {"Qvi", kCategoryQvi},
    {"Fwl", kCategoryFwl},                  {"Firmware", kCategoryFirmware},     {"Hardware", kCategoryHardware},
};

// The patterns searched per category when the version database gives nothing, in order.
struct CategoryPattern {
  int category;
  SearchFolder folder;
  const char* pattern;
};
// High-level has no row here, so its node stays empty after a pattern search. Within a category
// the entries appear in the order of these rows and, for one pattern, in the order of the file
// names.
constexpr CategoryPattern kPatterns[] = {
    {kCategoryManager, SearchFolder::System, "LumatraceManager.exe"},
    {kCategoryManager, SearchFolder::System, "Qv*Options*.dll"},
    {kCategoryMidLevel, SearchFolder::System, "QvDisp.dll"},
    {kCategoryMidLevel, SearchFolder::System, "QvFs.dll"},
    {kCategoryMidLevel, SearchFolder::System, "QvSsm.dll"},
    {kCategoryMidLevel, SearchFolder::System, "vesk_drv.dll"},
    {kCategoryMidLevel, SearchFolder::System, "VeskEx.dll"},
    {kCategoryMidLevel, SearchFolder::System, "QvRmDLL.dll"},
    {kCategoryMidLevel, SearchFolder::System, "QvRm.exe"},
    {kCategoryBoardLevel, SearchFolder::System, "QvFerrox*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvGorse*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvOsier*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvKarst*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvMedra*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvPrynn*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvHessel*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvImber*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvTansy*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvJarl*.dll"},
    {kCategoryBoardLevel, SearchFolder::System, "QvDemo*.dll"},
    {kCategoryDriver, SearchFolder::Drivers, "Qv*Wdm.sys"},
    {kCategoryDriver, SearchFolder::Drivers, "Qv*NT.sys"},
    {kCategoryQvi, SearchFolder::Drivers, "Qv*.qvi"},
    {kCategoryFwl, SearchFolder::Drivers, "Qv*.fwl"},
};

// The older families whose ".qvi" files have the older header when the table cannot be read.
constexpr const char* kOlderImageNames[] = {"QvOsier", "QvGorse", "QvTansy", "QvImber", "QvHessel", "QvJarl"};

using QueryRecordsFn = int32_t (*)(char*, int32_t, int32_t*, int32_t*, int32_t*, int32_t*, char*, int32_t, int32_t*);

// Builds the page's layout in dialog units. Labels that the code does not address later have the
// id 0.
std::vector<dialogs::Control> PageControls() {
  using namespace dialogs;
  std::vector<Control> controls = {
      Label(IDC_MODULES_LABEL, "Modules", Units(9, 7, 60, 8)),
      Tree(IDC_MODULE_TREE, Units(7, 16, 128, 51)),
      Label(0, "Path", Units(143, 7, 16, 8)),
      Edit(IDC_LOCATION, Units(142, 15, 176, 13)),
      Label(0, "File Version", Units(143, 28, 40, 8)),
      Edit(IDC_VERSION, Units(142, 36, 78, 13)),
      Label(0, "Build Number", Units(225, 28, 48, 8)),
      Edit(IDC_BUILD, Units(226, 36, 41, 13)),
      Label(0, "File Size", Units(274, 28, 30, 8)),
      Edit(IDC_SIZE, Units(273, 36, 44, 13)),
      Label(0, "Creation Date", Units(143, 50, 50, 8)),
      Edit(IDC_DATE, Units(142, 58, 176, 13)),
      Edit(IDC_DESCRIPTION, Units(142, 74, 176, 21)),
      Label(0, "Registered DLLs", Units(8, 71, 58, 8)),
      List(IDC_REGISTERED_LIBRARIES, Units(7, 80, 62, 46), {{"", 0}}),
      Label(0, "Driver Version", Units(72, 71, 52, 8)),
      Edit(IDC_DRIVER_VERSION, Units(72, 82, 60, 13)),
      Label(IDC_NOTICE, "", Units(74, 98, 108, 11)),
      Button(IDC_DRIVER_UPDATES, "Driver Updates ...", Units(70, 113, 67, 14)),
      Button(IDC_SYSTEM_INFO, "System Info ...", Units(152, 113, 67, 14)),
      Button(IDC_SAVE_AS, "Save As File ...", Units(234, 113, 67, 14)),
  };
  for (Control& c : controls) {
    // The edit fields only display, so each of them is read-only.
    c.readOnly = c.kind == ControlKind::Edit;
    c.multiLine = c.id == IDC_DESCRIPTION;
    // A larger page gives the tree and the texts the room: what lies below the tree moves down.
    if (c.id == IDC_MODULE_TREE) c.followY = Follow::Grow;
    // 67 is the tree's lower edge, 16 + 51.
    if (c.rect.top >= Units(0, 67, 0, 0).top) c.followY = Follow::Move;
    if (c.id == IDC_LOCATION || c.id == IDC_DATE || c.id == IDC_DESCRIPTION) c.followX = Follow::Grow;
    // This must come after the test above: the description starts at 74, so it was just set to
    // Move and has to grow instead.
    if (c.id == IDC_DESCRIPTION) c.followY = Follow::Grow;
  }
  return controls;
}

std::string Cut(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// "%d.%02d.%02d" of an expected version.
std::string VersionText(int32_t major, int32_t minor, int32_t revision) {
  // Three 32-bit numbers take at most 11 characters each, so with two dots and the terminator 36
  // of the 48 bytes are enough. 2, 3 and 4 give "2.03.04", the form that ReadFileVersion and
  // ReadImageFileHeader produce.
  char text[48];
  std::snprintf(text, sizeof text, "%d.%02d.%02d", major, minor, revision);
  return text;
}

// "%B %d, %Y  %I:%M %p" of a file's last write, local time, in the C locale's words.
std::string DateText(std::time_t when) {
  std::tm local{};
  if (!localtime_r(&when, &local)) return "";
  char text[64];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined,
  // hence the empty string.
  return std::strftime(text, sizeof text, "%B %d, %Y  %I:%M %p", &local) ? text : "";
}

// A name the version database gives is a bare file name: never a path.
bool IsBareFileName(const std::string& name) {
  // The two directory names contain no slash, so they need tests of their own. A backslash is
  // refused as well.
  return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The length test comes first because the subtraction would otherwise point before the start of
  // the text.
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::string WithSlash(std::string dir) {
  // An empty directory stays empty; a slash added to it would turn a relative path into one from
  // the root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int CategoryIndex(const std::string& text) {
  for (const CategoryRow& row : kCategories) {
    if (strcasecmp(row.text, text.c_str()) == 0) return row.index;
  }
  return kCategoryUnknown;
}

InfoPage::InfoPage(IInfoEnvironment& environment)
    : DialogModel("", Units(0, 0, 325, 141).right, Units(0, 0, 325, 141).bottom, PageControls()), environment_(environment) {}

// Fills entries_ completely before the tree is built, because the tree's items refer to entries by
// index.
void InfoPage::OnOpen() {
  Show(IDC_DRIVER_UPDATES, false);
  // Zero covers a missing library, a missing export and a database whose records were all dropped.
  // A single kept record is enough to leave out the pattern search.
  if (LoadVersionDatabase() == 0) {
    SetText(IDC_NOTICE, kVersionDatabaseMissing);
    ScanAllCategories();
  }
  AddFirmwareEntries();
  AddHardwareEntries();
  BuildModuleTree();
  FillRegisteredLibraries();
  ShowDriverVersion();
}

// Reads the firmware entries anew when the update message arrives. The old ones go first, or each
// would be listed twice. Erasing shifts the indices of later entries, so the tree is rebuilt
// before ShowDetails looks up the selection. The result is 0 for every message.
intptr_t InfoPage::OnMessage(uint32_t message, uintptr_t, intptr_t) {
  if (message == UwmUpdateFpgaList()) {
    std::erase_if(entries_, [](const ModuleEntry& e) { return e.category == kCategoryFirmware; });
    AddFirmwareEntries();
    BuildModuleTree();
    ShowDetails();
  }
  return 0;
}

// Calls QueryRecords until it returns 0, one record for each call. The result counts the entries
// kept and not the records read, since AddVersionDbModule may drop a record.
size_t InfoPage::LoadVersionDatabase() {
  ModuleRef database(environment_, kVersionDatabase);
  const auto queryRecords = database.Bind<QueryRecordsFn>("QueryRecords");
  if (!queryRecords) return 0;
  size_t added = 0;
  for (;;) {
    // The buffers are declared inside the loop so that each record starts with zeroed ones and
    // cannot show the rest of a longer text before it.
    char name[kMaxPath] = {}, category[kMaxPath] = {};
    VersionDbRecord record;
    int32_t required = 0;
    if (!queryRecords(name, kMaxPath, &record.major, &record.minor, &record.revision, &record.build, category, kMaxPath, &required)) {
      break;
    }
    // The library is outside the package: its texts end within their buffers.
    record.fileName.assign(name, strnlen(name, kMaxPath));
    record.category.assign(category, strnlen(category, kMaxPath));
    record.required = required != 0;
    if (std::optional<ModuleEntry> entry = AddVersionDbModule(record)) {
      entries_.push_back(std::move(*entry));
      ++added;
    }
  }
  return added;
}

// Gives the folder of the three high-level files that are installed outside the package. An empty
// optional means that the name is not one of them or that its folder cannot be determined;
// AddVersionDbModule then looks up the bare file name.
std::optional<std::filesystem::path> InfoPage::SpecialFolder(const VersionDbRecord& record) {
  const std::string& name = record.fileName;
  if (strcasecmp(name.c_str(), "QvLv.dll") == 0) {
    os::RegKey key;
    std::string path;
    if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\National Instruments\\LabVIEW\\CurrentVersion") != os::ERROR_SUCCESS ||
        key.QueryString("Path", path) != os::ERROR_SUCCESS || path.size() > kMaxPath) {
      return std::nullopt;
    }
    return WithSlash(path) + "User.lib/Vesk/";
  }
  if (strcasecmp(name.c_str(), "QvMl.dll") == 0) {
    const std::string dir = environment_.Environment("VeskDir");
    if (dir.empty()) return std::nullopt;
    return WithSlash(dir) + "Lumatrace Matlab SDK/QvMl/";
  }
  if (strcasecmp(name.c_str(), "VeskFunctions.dll") == 0) {
    os::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Fusion") != os::ERROR_SUCCESS) return std::nullopt;
    std::string cache;
    const os::LSTATUS status = key.QueryString("CacheLocation", cache);
    // Only a missing value falls back to the directory the environment gives; any other failure
    // ends the search for this folder.
    if (status == os::ERROR_FILE_NOT_FOUND) {
      cache = environment_.WindowsDirectory();
    } else if (status != os::ERROR_SUCCESS) {
      return std::nullopt;
    }
    os::RegKey manager;
    std::string token = kDefaultAssemblyToken;
    // The default token stays in force both when the key cannot be opened and when it lacks the
    // value.
    if (manager.Open(HKEY_LOCAL_MACHINE, kManagerKey) == os::ERROR_SUCCESS) token = manager.ReadString(kAssemblyTokenValue, token);
    char version[48];
    std::snprintf(version, sizeof version, "%d.%d.0.0", record.major, record.minor);
    return WithSlash(cache) + "Assembly/GAC_MSIL/VeskFunctions/" + version + "__" + token + "/";
  }
  return std::nullopt;
}

// Compares what the database expects with the file on disk and makes one entry of both. An empty
// optional means that the record is left out of the tree.
std::optional<ModuleEntry> InfoPage::AddVersionDbModule(const VersionDbRecord& record) {
  const int category = CategoryIndex(record.category);
  const bool highLevel = category == kCategoryHighLevel;
  const PackageFolders folders = environment_.Folders();
  std::optional<FoundFile> file;
  std::filesystem::path path;
  // A name that fails this test leaves file empty and is handled below like a file that was not
  // found.
  if (IsBareFileName(record.fileName)) {
    if (highLevel) {
      const std::optional<std::filesystem::path> special = SpecialFolder(record);
      path = special ? PathNoCase(*special, record.fileName) : std::filesystem::path(record.fileName);
    } else {
      // These three categories are looked for in the drivers folder; FileOf still sends ".dll",
      // ".sys" and ".exe" names to their own folders.
      const bool drivers = category == kCategoryDriver || category == kCategoryFwl || category == kCategoryQvi;
      path = PackagePath(folders, drivers ? SearchFolder::Drivers : SearchFolder::System, record.fileName);
    }
    file = LookUpFile(path);
  }
  const std::string expectedVersion = VersionText(record.major, record.minor, record.revision);
  // A build of 0 or -1 stands for no expected build and becomes an empty text, which equals the
  // build of a file without a version record.
  const std::string expectedBuild = record.build == 0 || record.build == -1 ? "" : std::to_string(record.build);
  ModuleEntry entry;
  entry.category = category;
  if (!file) {
    // A missing file is shown only when it is required or high-level, with the expected version
    // and build in place of real ones. Any other missing file is dropped without a trace.
    if (!record.required && !highLevel) return std::nullopt;
    entry.name = Cut(record.fileName, kMaxPath);
    entry.location = kFileNotFound;
    entry.versions[0] = expectedVersion;
    entry.build = expectedBuild;
    return entry;
  }
  FileVersionText text;
  ReadVersions(category, file->path, text);
  // A difference shows both versions, the found one first: "2.03.04 ( 2.04.00 )". Equal versions
  // are shown once. The build on the next line follows the same rule.
  if (text.version != expectedVersion) text.version += " ( " + expectedVersion + " )";
  if (text.build != expectedBuild) text.build += " ( " + expectedBuild + " )";
  entry.name = Cut(file->name, kMaxPath);
  entry.location = Cut(file->path.string(), kMaxPath);
  entry.size = static_cast<uint32_t>(file->size);
  entry.dates[0] = DateText(file->lastWrite);
  entry.versions[0] = text.version;
  entry.build = text.build;
  entry.descriptions[0] = text.description;
  return entry;
}

// Either the category or the file name selects the reader, so a ".qvi" file listed under another
// category is still read by its header. A reader that fails leaves text as the caller passed it.
void InfoPage::ReadVersions(int category, const std::filesystem::path& path, FileVersionText& text) {
  const std::string name = path.filename().string();
  if (category == kCategoryQvi || name.find(".qvi") != std::string::npos) {
    ReadImageFileHeader(IsOlderImageFile(path) ? ImageFileKind::OlderQvi : ImageFileKind::Qvi, path, text);
  } else if (category == kCategoryFwl || name.find(".fwl") != std::string::npos) {
    ReadImageFileHeader(ImageFileKind::Fwl, path, text);
  } else {
    ReadFileVersion(path, text);
  }
}

// Decides in three steps, and the first that has an answer wins: the file's own header, the
// firmware image table of the API library, then the fixed list of names.
bool InfoPage::IsOlderImageFile(const std::filesystem::path& path) {
  // A header that says what it is: size 144 and the signature at 136 are the new layout.
  unsigned char header[144] = {};
  std::ifstream in(path, std::ios::binary);
  // The four size bytes are compared singly, low byte first, so 144, 0, 0, 0 is the number 144. A
  // file shorter than 144 bytes fails the read and is judged by its name.
  if (in.read(reinterpret_cast<char*>(header), sizeof header) && header[0] == 144 && header[1] == 0 && header[2] == 0 &&
      header[3] == 0 && std::memcmp(header + 136, "VESK", 4) == 0) {
    return false;
  }
  const std::string stem = path.stem().string();
  const ModuleRef api(environment_, kApiLibrary);
  // A table with rows settles the matter: a file whose stem it lists has the new layout, any other
  // the older one. The fixed list is used only when the table is empty.
  if (const std::vector<QVFWL_QVI_ROW> rows = ReadFirmwareImageTable(api); !rows.empty()) {
    for (const QVFWL_QVI_ROW& row : rows) {
      // The name may fill its array without a terminating zero, so its length is bounded.
      const std::string library(row.LibraryBaseName, strnlen(row.LibraryBaseName, sizeof row.LibraryBaseName));
      if (strcasecmp(library.c_str(), stem.c_str()) == 0) return false;
    }
    return true;
  }
  for (const char* older : kOlderImageNames) {
    if (strcasecmp(older, stem.c_str()) == 0) return true;
  }
  return false;
}

void InfoPage::ScanAllCategories() {
  // The result is ignored on purpose of the loop: a pattern without files must not keep the later
  // ones from being searched.
  for (const CategoryPattern& p : kPatterns) AddModulesByPattern(p.category, p.folder, p.pattern);
}

// Adds an entry for each file that matches the pattern. The result is -1 when the search fails or
// finds nothing and 1 otherwise, even if the prefix test below skips every file.
int InfoPage::AddModulesByPattern(int category, SearchFolder folder, const std::string& pattern) {
  const std::optional<std::vector<FoundFile>> files = environment_.FindFiles(folder, pattern);
  if (!files) return -1;
  if (files->empty()) return -1;
  // The literal prefix of the pattern: up to its first '*'; a pattern without one accepts all.
  const size_t star = pattern.find('*');
  // "Qv*Options*.dll" gives the prefix "Qv", while "QvRm.exe" has no star and gives an empty one.
  const std::string prefix = star == std::string::npos ? std::string() : pattern.substr(0, star);
  for (const FoundFile& file : *files) {
    // Comparing 0 characters counts as equal, which is how an empty prefix lets every file
    // through.
    if (strncasecmp(file.systemName.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    ModuleEntry entry;
    entry.category = category;
    entry.name = Cut(file.name, kMaxPath);
    entry.size = static_cast<uint32_t>(file.size);
    entry.dates[0] = DateText(file.lastWrite);
    // The file the loader would use for a module, found without loading it.
    std::filesystem::path location = file.path;
    // Only ".dll" names are asked of the loader; drivers, programs and images keep the path the
    // search found, as does a module the loader cannot locate. The version texts are then read
    // from this location, while name, size and date come from the searched file.
    if (EndsWithNoCase(file.systemName, ".dll")) location = environment_.ModuleLocation(file.systemName).value_or(file.path);
    entry.location = Cut(location.string(), kMaxPath);
    FileVersionText text;
    ReadVersions(category, location, text);
    entry.versions[0] = text.version;
    entry.build = text.build;
    entry.descriptions[0] = text.description;
    entries_.push_back(std::move(entry));
  }
  return 1;
}

// Gives null when nothing is selected, when the index is out of range and for grouping nodes,
// whose stored index is -1. The pointer leads into entries_ and must not be kept across a change
// of that vector.
const ModuleEntry* InfoPage::ItemEntry(int item) const {
  if (item < 0 || static_cast<size_t>(item) >= itemEntries_.size() || itemEntries_[static_cast<size_t>(item)] < 0) return nullptr;
  return &entries_[static_cast<size_t>(itemEntries_[static_cast<size_t>(item)])];
}

// Walks down from the top level, whose items have the parent -1, matching one text of the path at
// each step. The result is the index of the last item, or -1 when a step has no match or the path
// is empty. Among siblings with the same text the first is taken.
int InfoPage::FindItem(const std::vector<std::string>& path) const {
  const std::vector<dialogs::TreeItem>& items = At(IDC_MODULE_TREE).treeItems;
  int parent = -1;
  for (const std::string& text : path) {
    int found = -1;
    for (size_t i = 0; i < items.size() && found < 0; ++i) {
      if (items[i].parent == parent && items[i].text == text) found = static_cast<int>(i);
    }
    if (found < 0) return -1;
    parent = found;
  }
  return parent;
}

void InfoPage::BuildModuleTree() {
  std::vector<dialogs::TreeItem> items;
  itemEntries_.clear();
  // Each item must be added through this lambda: it appends to both vectors, which keeps an item's
  // position equal to its position in itemEntries_. The returned index serves as the parent of
  // later items, so a parent is added before its children.
  const auto add = [&](const std::string& text, int parent, int entry) {
    items.push_back({text, parent, entry});
    itemEntries_.push_back(entry);
    return static_cast<int>(items.size() - 1);
  };
  std::map<int, int> nodes;  // category -> its node
  // All category nodes are made first, so they take the indices 0 to 8 and a category without
  // entries still shows its node.
  for (const CategoryRow& row : kCategories) nodes[row.index] = add(row.text, -1, -1);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ModuleEntry& e = entries_[i];
    const int entry = static_cast<int>(i);
    if (e.category == kCategoryFirmware) {
      // One firmware entry stands behind several items. The system's node has no entry of its own;
      // its children share the same index, and ShowDetails tells them apart by their texts.
      const int system = add(e.name, nodes[kCategoryFirmware], -1);
      add("BaseBoard CPLD", system, entry);
      // The number is the first image's position in the entry's versions: 1 to 3 for the base
      // board and 4 to 6 for the add-on board.
      for (const auto& [board, first] : {std::pair{"BaseBoard FPGA", 1}, std::pair{"AddOn FPGA", 4}}) {
        const int node = add(board, system, -1);
        for (int image = 0; image < 3; ++image) {
          // An image without a version gets no item, so "Image 2" can follow "Image 0". The
          // board's node stays even when it has no images.
          if (!e.versions[static_cast<size_t>(first + image)].empty()) add("Image " + std::to_string(image), node, entry);
        }
      }
      for (const char* cpld : {"Configure CPLD", "Analog CPLD", "Trigger CPLD"}) add(cpld, system, entry);
    } else if (e.category == kCategoryHardware) {
      const int system = add(e.name, nodes[kCategoryHardware], -1);
      // Systems that are not of the new generation show just the add-on board.
      if (e.newGeneration) add("BaseBoard", system, entry);
      add("AddOn Board", system, entry);
    } else if (e.category >= 0 && nodes.count(e.category)) {
      // The test for a known category matters here: looking up an unknown one in the map would
      // insert 0, the index of the first category node, and the entry would be listed there. Such
      // entries get no item.
      add(e.name, nodes[e.category], entry);
    }
  }
  SetTreeItems(IDC_MODULE_TREE, std::move(items));
}

void InfoPage::OnSelected(int id) {
  if (id == IDC_MODULE_TREE) ShowDetails();
}

void InfoPage::ShowDetails() {
  const dialogs::Control& tree = At(IDC_MODULE_TREE);
  // The fields are cleared before the entry is looked up, so that a grouping node or an empty
  // selection does not show the details of the item selected before.
  for (int field : {IDC_SIZE, IDC_VERSION, IDC_BUILD, IDC_LOCATION, IDC_DATE, IDC_DESCRIPTION}) SetText(field, "");
  const ModuleEntry* e = ItemEntry(tree.selection);
  if (!e) return;
  const dialogs::TreeItem& item = tree.treeItems[static_cast<size_t>(tree.selection)];
  SetText(IDC_LOCATION, e->location);
  // An ordinary module keeps its texts in element 0. Firmware and hardware entries hold several
  // elements and need the item's text to pick one.
  if (e->category != kCategoryFirmware && e->category != kCategoryHardware) {
    SetText(IDC_SIZE, e->size ? std::to_string(e->size) : "");
    SetText(IDC_BUILD, e->build);
    SetText(IDC_VERSION, e->versions[0]);
    SetText(IDC_DATE, e->dates[0]);
    SetText(IDC_DESCRIPTION, e->descriptions[0]);
    return;
  }
  // The parent is needed because both FPGA boards have children with the same texts: "Image 2" is
  // element 1 + 2 = 3 under "BaseBoard FPGA" and 4 + 2 = 6 under "AddOn FPGA".
  const std::string parent = item.parent >= 0 ? tree.treeItems[static_cast<size_t>(item.parent)].text : "";
  int element = -1;
  // These texts must equal the ones BuildModuleTree gives its items; an item whose text is not
  // found shows its location only. "BaseBoard CPLD" and "BaseBoard" can share element 0 because
  // the first belongs to firmware entries and the second to hardware entries.
  static const std::pair<const char*, int> kItems[] = {{"BaseBoard CPLD", 0}, {"Configure CPLD", 7}, {"Analog CPLD", 8},
                                                       {"Trigger CPLD", 9},   {"BaseBoard", 0},      {"AddOn Board", 1}};
  for (const auto& [text, index] : kItems) {
    if (item.text == text) element = index;
  }
  // Seven characters are "Image " and one digit.
  if (item.text.starts_with("Image ") && item.text.size() == 7) {
    const int image = item.text[6] - '0';
    if (image >= 0 && image <= 2 && parent == "BaseBoard FPGA") element = 1 + image;
    if (image >= 0 && image <= 2 && parent == "AddOn FPGA") element = 4 + image;
  }
  if (element < 0) return;
  SetText(IDC_VERSION, e->versions[static_cast<size_t>(element)]);
  SetText(IDC_DATE, e->dates[static_cast<size_t>(element)]);
  SetText(IDC_DESCRIPTION, e->descriptions[static_cast<size_t>(element)]);
}

void InfoPage::OnClicked(int id) {
  switch (id) {
    case IDC_SAVE_AS: OnSaveAsFile(); break;
    case IDC_SYSTEM_INFO: environment_.RunSystemInfoDialog(); break;
    case IDC_DRIVER_UPDATES: OnDriverUpdates(); break;
    default: break;
  }
}

// Writes the computer's report followed by the page's own. A cancelled dialog ends it quietly, and
// the file is opened before the report is gathered, so a path that cannot be written is reported
// at once. An existing file is emptied on opening.
void InfoPage::OnSaveAsFile() {
  const std::optional<std::filesystem::path> path = environment_.AskSavePath();
  if (!path) return;
  // Binary mode keeps the stream from translating line ends, which are written out below.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (!out) {
    environment_.ShowMessage("Cannot open " + path->filename().string(), "Error");
    return;
  }
  std::string text = GetSystemInfoReport(environment_);
  AppendInfoReport(text);
  // A text file: each line ends in CR LF.
  std::string crlf;
  // The extra sixteenth leaves room for one added CR per 16 characters; a text with shorter lines
  // merely makes the string grow again.
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  out << crlf;
}

}  // namespace qv::manager::info
