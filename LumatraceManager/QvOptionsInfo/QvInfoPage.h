// The "Information" page without its toolkit: which files of the package are installed where, in
// which version, build, size, date and description, grouped by category in a tree; each board
// system's firmware (CPLDs, FPGA images and their options) and hardware (board versions, options,
// serial numbers); the registered hardware libraries; the installed driver version and its
// patches; the System Information dialog and the information report.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QvDialogModel.h"
#include "QvManagerModules.h"
#include "QvManagerPages.h"
#include "QvRm.h"
#include "QvSystemInfo.h"

namespace qv::manager::info {

// Control ids of the page (template 18000).
enum InfoControl : int {
  IDC_MODULE_TREE = 18002,
  IDC_MODULES_LABEL = 18003,
  IDC_LOCATION = 18005,
  IDC_VERSION = 18006,
  IDC_SIZE = 18007,
  IDC_DATE = 18008,
  IDC_DESCRIPTION = 18009,
  IDC_SAVE_AS = 18010,
  IDC_BUILD = 18011,
  IDC_REGISTERED_LIBRARIES = 18012,
  IDC_SYSTEM_INFO = 18014,
  IDC_DRIVER_UPDATES = 18015,
  IDC_DRIVER_VERSION = 18028,
  IDC_NOTICE = 18029,
};

inline constexpr const char* kInfoPageName = "Information";
// The API library, whose version and systems the page shows.
inline constexpr const char* kApiLibrary = "QvSsm.dll";
inline constexpr const char* kVersionDatabaseMissing = "Version database not found";
inline constexpr const char* kFileNotFound = "File not found";

// The categories of the entries: the version database's texts and the tree's nodes.
enum ModuleCategory : int {
  kCategoryManager = 0,
  kCategoryHighLevel = 1,
  kCategoryMidLevel = 2,
  kCategoryBoardLevel = 3,
  kCategoryDriver = 4,
  kCategoryFirmware = 5,
  kCategoryQvi = 6,
  kCategoryFwl = 7,
  kCategoryHardware = 9,
  kCategoryUnknown = -1,
};

// The category of a text, without regard to case; kCategoryUnknown for another.
int CategoryIndex(const std::string& text);

// The items of a system's Firmware and Hardware entries.
inline constexpr size_t kEntryItems = 10;

// One installed file, one system's firmware or one system's hardware.
struct ModuleEntry {
  int category = kCategoryUnknown;
  bool newGeneration = false;  // Hardware entries
  uint32_t boardType = 0;      // Firmware and Hardware entries
  std::string name;            // shown in the tree; at most 260 characters
  std::string location;        // the path, "File not found", or a system's board and serial number
  uint32_t size = 0;
  std::string build;
  std::array<std::string, kEntryItems> dates, versions, descriptions;  // files use element 0
  std::vector<std::string> serialNumbers;                              // Hardware entries
};

// Where a file search or a look-up of a system's file name happens.
enum class SearchFolder { System, Drivers };

// A file a search found.
struct FoundFile {
  std::string name;        // the file's own name ("libQvOptionsArbor.so")
  std::string systemName;  // the system's name that the pattern matched ("QvOptionsArbor.dll")
  std::filesystem::path path;
  uint64_t size = 0;
  std::time_t lastWrite = 0;
};

// The package's folders: the library directory (the "system folder", modules "X.dll" and hosted
// drivers "X.sys" as libX.so), the program directory (programs "X.exe" as X), and the root's
// drivers directory (".qvi", ".fwl" and every other file of the drivers folder).
struct PackageFolders {
  std::filesystem::path library, programs, drivers;
};

// The file of a system's file name in a folder: "QvSsm.dll" and "QvKarstWdm.sys" are libX.so in
// the library directory, "QvRm.exe" the program QvRm, any other name itself in the folder. An
// existing file of another case serves when none has the name as written (first in name order).
std::filesystem::path PackagePath(const PackageFolders& folders, SearchFolder folder, const std::string& systemName);
// The file of that name in dir: the name as written, else the first (in name order) whose name
// matches it without regard to case, as file names are looked up on Windows.
std::filesystem::path PathNoCase(const std::filesystem::path& dir, const std::string& name);
// Whether a system's file name matches a pattern of '*' and '?' without regard to case.
bool MatchesPattern(const std::string& pattern, const std::string& systemName);
// The files of the folder whose system names match the pattern, in name order; nullopt when the
// folder cannot be read.
std::optional<std::vector<FoundFile>> SearchPackageFolder(const PackageFolders& folders, SearchFolder folder,
                                                          const std::string& pattern);
// A file's facts for an entry; nullopt when there is no such file.
std::optional<FoundFile> LookUpFile(const std::filesystem::path& path);

// The texts of a file entry's version fields.
struct FileVersionText {
  std::string version, build, description;
};
// The version, build and description of a module's or program's version record; a file without
// one leaves the fields unchanged.
void ReadFileVersion(const std::filesystem::path& path, FileVersionText& text);
// The version and description of a ".qvi" (older: the 140-byte header) or ".fwl" file header; a
// file that cannot be read leaves the fields unchanged.
enum class ImageFileKind { Qvi, OlderQvi, Fwl };
void ReadImageFileHeader(ImageFileKind kind, const std::filesystem::path& path, FileVersionText& text);

// Version texts of the systems' words.
std::string BaseCpldVersion(uint32_t word);      // " 2.03"
std::string ImageVersion(uint32_t word);         // "%2d.%02d.%02d.%02d"
std::string CpldVersion(uint32_t word);          // configuration, front-end and trigger CPLDs
std::string FormatBoardVersion(uint32_t word);   // "1.20"

// The option names of older-generation boards, bits 0 to 31.
extern const std::array<const char*, 32> kOlderHardwareOptionNames;

// A version-database record.
struct VersionDbRecord {
  std::string fileName;
  int32_t major = 0, minor = 0, revision = 0, build = 0;
  std::string category;
  bool required = false;
};

// What the page needs of the computer besides the registry store and the package's files.
class IInfoEnvironment : public virtual IModuleLoader, public virtual ISystemFacts {
 public:
  virtual PackageFolders Folders() = 0;
  // The files of the folder whose system names match the pattern; nullopt when the search fails.
  virtual std::optional<std::vector<FoundFile>> FindFiles(SearchFolder folder, const std::string& pattern) = 0;
  // The file the module loader would load for a module's system name, without loading it.
  virtual std::optional<std::filesystem::path> ModuleLocation(const std::string& systemName) = 0;
  // An environment variable; empty when unset.
  virtual std::string Environment(const char* name) = 0;
  // The save-file dialog of a text file; nullopt on Cancel.
  virtual std::optional<std::filesystem::path> AskSavePath() = 0;
  // The System Information dialog, modal.
  virtual void RunSystemInfoDialog() = 0;
};

class InfoPage : public dialogs::DialogModel, public MessageWindow {
 public:
  explicit InfoPage(IInfoEnvironment& environment);

  // UWM_VESK_UPDATE_FPGA_LIST: the Firmware entries read again.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  const std::vector<ModuleEntry>& Entries() const { return entries_; }
  // The entry an item of the tree carries, or null.
  const ModuleEntry* ItemEntry(int item) const;
  // The tree item of that text path ("Firmware", "42 - QV8", "AddOn FPGA", "Image 1"), or -1.
  int FindItem(const std::vector<std::string>& path) const;

  // The page's part of the report, appended to text.
  void AppendInfoReport(std::string& text);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnDoubleClicked(int id) override;
  // Enter, Escape and the host's IDOK and IDCANCEL do not close the page.
  void OnOk() override {}
  void OnCancel() override {}

 private:
  size_t LoadVersionDatabase();
  std::optional<ModuleEntry> AddVersionDbModule(const VersionDbRecord& record);
  std::optional<std::filesystem::path> SpecialFolder(const VersionDbRecord& record);
  void ScanAllCategories();
  int AddModulesByPattern(int category, SearchFolder folder, const std::string& pattern);
  void ReadVersions(int category, const std::filesystem::path& path, FileVersionText& text);
  bool IsOlderImageFile(const std::filesystem::path& path);
  // Calls use with the state of each system the service lists; false without the client library.
  bool ForEachSystemState(const std::function<void(const QVRM_SYSTEM_STATE&)>& use);
  bool AddFirmwareEntries();
  bool AddHardwareEntries();
  void BuildModuleTree();
  void ShowDetails();
  void ShowHardwareOptions(bool baseBoard, uint32_t options, uint32_t boardType, bool named);
  void ShowImageOptions(bool baseBoard, int image, uint32_t options, uint32_t boardType);
  std::string OptionName(uint32_t boardType, uint32_t kind, bool baseBoard, int bit);
  void FillRegisteredLibraries();
  void ShowDriverVersion();
  void OnDriverUpdates();
  void OnSaveAsFile();

  IInfoEnvironment& environment_;
  std::vector<ModuleEntry> entries_;
  std::vector<int> itemEntries_;  // tree item -> entry index, -1 for none
};

}  // namespace qv::manager::info
