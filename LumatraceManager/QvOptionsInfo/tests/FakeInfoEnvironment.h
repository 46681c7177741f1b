// The information page's computer for tests: a fake version database, resource-manager client and
// API library (one fake at a time), the package's folders in a temporary tree, fixed system facts,
// the prompts answered as told and recorded.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QvDisp.h"
#include "QvInfoPage.h"
#include "QvRecords.h"

namespace qv::manager::info::testing {

class FakeInfoEnvironment : public IInfoEnvironment {
 public:
  // The folders below dir (library, programs, drivers), made empty.
  explicit FakeInfoEnvironment(const std::filesystem::path& dir);
  ~FakeInfoEnvironment() override;

  void* LoadModule(const std::string& name) override;
  void* Symbol(void* module, const char* name) override;
  void FreeModule(void*) override {}
  std::string LastErrorText() override { return "The specified module could not be found."; }

  PackageFolders Folders() override { return folders; }
  std::optional<std::vector<FoundFile>> FindFiles(SearchFolder folder, const std::string& pattern) override;
  std::optional<std::filesystem::path> ModuleLocation(const std::string& systemName) override;
  std::string Environment(const char* name) override { return variables[name]; }
  void ShowMessage(const std::string& text, const std::string& caption) override { messages.push_back(caption + ": " + text); }
  std::optional<std::filesystem::path> AskSavePath() override { return savePath; }
  void RunSystemInfoDialog() override { ++systemInfoDialogs; }

  std::optional<std::pair<std::string, std::string>> OsName() override { return osName; }
  std::string WindowsDirectory() override { return "/var/lib/lumatrace"; }
  std::string SystemDirectory() override { return "/opt/lumatrace/lib"; }
  uint32_t ProcessorCount() override { return 4; }
  ProcessorFacts Processor() override { return processor; }
  MemoryStatus Memory() override { return memory; }
  std::tm Today() override;

  // A file of the tree with those bytes; its path.
  std::filesystem::path AddFile(SearchFolder folder, const std::string& name, const std::string& bytes = "x");
  // A new-generation system with every word set; the test changes what it needs.
  QVRM_SYSTEM_STATE& AddSystem(uint32_t handle, uint32_t boardType, const char* boardName, std::vector<std::string> serials);

  PackageFolders folders;
  std::set<std::string> missingModules;  // "QvVersionDB.dll", "QvRmDLL.dll", "QvSsm.dll"
  std::vector<VersionDbRecord> records;
  std::vector<QVRM_SYSTEM_STATE> systems;
  std::map<std::pair<uint32_t, int>, std::string> optionTexts;  // (kind, target x 32 + bit) -> name
  std::vector<QVFWL_QVI_ROW> firmwareTable;
  // What a pattern's search finds instead of the folder's files (a name the search matched by
  // another form of the name).
  std::map<std::string, std::vector<FoundFile>> searchResults;
  std::map<std::string, std::filesystem::path> moduleLocations;
  std::map<std::string, std::string> variables;
  std::optional<std::pair<std::string, std::string>> osName{{"Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)", "#1 SMP 6.1.0-1"}};
  ProcessorFacts processor{std::string("  Test CPU @ 2.40GHz  "), 2400, ""};
  MemoryStatus memory{uint64_t{2} << 30, uint64_t{512} << 20, 75};
  std::optional<std::filesystem::path> savePath;
  std::vector<std::string> messages;
  int systemInfoDialogs = 0;
  int queryCalls = 0;
};

}  // namespace qv::manager::info::testing
