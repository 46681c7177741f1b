/*
 * Plays the computer and three loadable libraries for the information page's tests. LoadModule
 * hands out the address of a static byte as a module handle, and Symbol pairs that handle with an
 * export name to return one of the plain functions below. Those functions have no object argument,
 * so they reach the test's data through a file-level pointer that the constructor sets and the
 * destructor clears. They may therefore be called only while the fake is alive.
 */
#include "FakeInfoEnvironment.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "QvStatus.h"

namespace qv::manager::info::testing {

namespace {

// A second fake built during the first one's life takes the pointer over, and destroying either
// clears it for both.
FakeInfoEnvironment* fake = nullptr;
// Only the distinct addresses matter; the values are not read.
char databaseModule, rmModule, apiModule;

// Size must be at least 1, as one byte is kept for the terminator: size 4 turns "Board" into
// "Boa".
void Copy(char* buffer, int32_t size, const std::string& text) {
  const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

int32_t QueryRecords(char* name, int32_t nameSize, int32_t* major, int32_t* minor, int32_t* revision, int32_t* build, char* category,
                     int32_t categorySize, int32_t* required) {
  // The call counter doubles as the cursor and also advances on the final call that returns 0, so
  // reading two records leaves it at 3. It is not rewound here.
  const size_t next = static_cast<size_t>(fake->queryCalls++);
  if (next >= fake->records.size()) return 0;
  const VersionDbRecord& r = fake->records[next];
  Copy(name, nameSize, r.fileName);
  Copy(category, categorySize, r.category);
  *major = r.major, *minor = r.minor, *revision = r.revision, *build = r.build;
  *required = r.required ? 1 : 0;
  return 1;
}

int32_t GetNumberOfSystems() { return static_cast<int32_t>(fake->systems.size()); }

int32_t GetStateByIndex(uint16_t index, QVRM_SYSTEM_STATE* state) {
  // Indexes start at 1, so index 1 is systems[0] and 0 is refused.
  if (index < 1 || index > fake->systems.size()) return QV_E_INVALID_PARAMETER;
  *state = fake->systems[index - 1u];
  return 1;
}

int32_t GetStateByHandle(uint32_t handle, QVRM_SYSTEM_STATE* state) {
  for (const QVRM_SYSTEM_STATE& s : fake->systems) {
    if (s.SystemHandle == handle) {
      *state = s;
      return 1;
    }
  }
  return QV_E_INVALID_HANDLE;
}

int32_t GetOptionText(uint32_t, uint32_t kind, QVOPTION_TEXT_REQUEST* request) {
  const auto it = fake->optionTexts.find({kind, request->Target * 32 + request->BitIndex});
  Copy(request->Text, sizeof request->Text, it == fake->optionTexts.end() ? "??" : it->second);
  return 1;
}

int32_t GetFwlQviInfo(void* buffer, uint32_t* size) {
  const uint32_t bytes = static_cast<uint32_t>(fake->firmwareTable.size() * sizeof(QVFWL_QVI_ROW));
  if (fake->firmwareTable.empty()) return QV_E_INVALID_REQUEST;
  // A null buffer asks only for the size. Otherwise no more than the caller's size is copied, yet
  // the full table size is reported back.
  if (buffer) std::memcpy(buffer, fake->firmwareTable.data(), std::min(bytes, *size));
  *size = bytes;
  return 1;
}

}  // namespace

FakeInfoEnvironment::FakeInfoEnvironment(const std::filesystem::path& dir)
    : folders{dir / "lib", dir / "bin", dir / "drivers"} {
  // Everything under dir is deleted first so that leftovers from an earlier run cannot be found;
  // pass only a disposable folder.
  std::filesystem::remove_all(dir);
  for (const auto& d : {folders.library, folders.programs, folders.drivers}) std::filesystem::create_directories(d);
  fake = this;
}

FakeInfoEnvironment::~FakeInfoEnvironment() { fake = nullptr; }

void* FakeInfoEnvironment::LoadModule(const std::string& name) {
  if (missingModules.count(name)) return nullptr;
  if (name == "QvVersionDB.dll") return &databaseModule;
  if (name == "QvRmDLL.dll") return &rmModule;
  if (name == "QvSsm.dll") return &apiModule;
  return nullptr;
}

void* FakeInfoEnvironment::Symbol(void* module, const char* name) {
  const std::string symbol = name;
  if (module == &databaseModule && symbol == "QueryRecords") return reinterpret_cast<void*>(&QueryRecords);
  if (module == &rmModule && symbol == "QvRmGetNumberOfSystems") return reinterpret_cast<void*>(&GetNumberOfSystems);
  if (module == &rmModule && symbol == "QvRmGetSystemStateByIndex") return reinterpret_cast<void*>(&GetStateByIndex);
  if (module == &rmModule && symbol == "QvRmGetSystemStateByHandle") return reinterpret_cast<void*>(&GetStateByHandle);
  if (module == &apiModule && symbol == "QvGetOptionText") return reinterpret_cast<void*>(&GetOptionText);
  if (module == &apiModule && symbol == "QvGetFwlQviInfo") return reinterpret_cast<void*>(&GetFwlQviInfo);
  return nullptr;
}

std::optional<std::vector<FoundFile>> FakeInfoEnvironment::FindFiles(SearchFolder folder, const std::string& pattern) {
  // Prepared results are keyed by pattern alone, whichever folder is searched.
  if (const auto it = searchResults.find(pattern); it != searchResults.end()) return it->second;
  return SearchPackageFolder(folders, folder, pattern);
}

std::optional<std::filesystem::path> FakeInfoEnvironment::ModuleLocation(const std::string& systemName) {
  const auto it = moduleLocations.find(systemName);
  if (it == moduleLocations.end()) return std::nullopt;
  return it->second;
}

std::tm FakeInfoEnvironment::Today() {
  std::tm day{};
  day.tm_year = 2026 - 1900;
  day.tm_mon = 11;
  day.tm_mday = 15;
  // ReportDate does not compute the weekday, so it must be changed together with the date.
  day.tm_wday = 2;
  return day;
}

std::filesystem::path FakeInfoEnvironment::AddFile(SearchFolder folder, const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = PackagePath(folders, folder, name);
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The returned reference points into the vector, and a later AddSystem may move it; finish
// changing one system before adding the next.
QVRM_SYSTEM_STATE& FakeInfoEnvironment::AddSystem(uint32_t handle, uint32_t boardType, const char* boardName, std::vector<std::string> serials) {
  QVRM_SYSTEM_STATE state{};
  std::strncpy(state.BoardName, boardName, sizeof state.BoardName - 1);
  state.BoardType = boardType;
  // Counts all serials given, even those beyond QVRM_MAX_BOARDS that the loop leaves out.
  state.BoardCount = static_cast<uint32_t>(serials.size());
  state.SystemHandle = handle;
  for (size_t i = 0; i < serials.size() && i < QVRM_MAX_BOARDS; ++i) {
    std::strncpy(state.SerialNumbers[i], serials[i].c_str(), sizeof state.SerialNumbers[i] - 1);
  }
  QVVERSION_INFO versions{};
  versions.Size = sizeof versions;
  versions.Versions[0] = 0x23;
  versions.Versions[5] = 0x01200000;
  versions.Versions[6] = 0x01300000;
  versions.Versions[7] = 0x02140000;
  std::memcpy(state.VersionInfo, &versions, sizeof versions);
  QVBOARD_PARAMS params{};
  params.Size = sizeof params;
  params.Options1 = 0x3;
  params.Options2 = 0x80;
  for (size_t i = 0; i < 3; ++i) {
    // Values differ by slot and between image and add-on, so a mixed-up index shows: options run
    // 1, 2, 4 against 2, 4, 8.
    params.ImageOptions[i] = 1u << i;
    params.AddonImageOptions[i] = 2u << i;
    params.ImageVersions[i] = 0x00410203 + static_cast<uint32_t>(i);
    params.AddonImageVersions[i] = 0x00420205 + static_cast<uint32_t>(i);
  }
  std::memcpy(state.BoardParams, &params, sizeof params);
  state.BaseBoardVersion = 0x0125;
  state.AddonVersion = 0x0230;
  systems.push_back(state);
  return systems.back();
}

}  // namespace qv::manager::info::testing
