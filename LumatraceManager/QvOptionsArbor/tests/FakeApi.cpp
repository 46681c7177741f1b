/*
 * The fake's exported functions have plain C signatures, so they find their state through one
 * file-wide pointer that the FakeApi constructor sets and its destructor clears. Code under test
 * gets them by name from Symbol, after LoadModule has answered for the library. System calls read
 * the scripted system table and flash calls read and write the board map, and the two are tied
 * together by the system handle. FakeQvReInitialize swaps that table between chains and single
 * boards. Entries that touch the state take its mutex, which is not recursive, so none may call
 * another while holding it.
 */
#include "FakeApi.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <map>

#include "QvDriverIoctl.h"
#include "QvRegKey.h"
#include "QvStatus.h"

namespace qv::manager::arbor::testing {

namespace {

// The last FakeApi constructed answers every call. Destroying one leaves this null and does not
// bring back an earlier one, so a test that builds an inner environment can't use the outer one's
// functions afterwards.
FakeApi* api = nullptr;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Serves both QvSet and QvGet. The parameter number is recorded but not checked, and the call is
// logged before any test, so refused requests appear in calls too.
int32_t Flash(uint32_t handle, bool write, uint32_t parameter, void* record) {
  std::unique_lock lock(api->mutex);
  auto* request = static_cast<QVDRV_FLASH_REQUEST*>(record);
  api->calls.push_back(std::string(write ? "set " : "get ") + std::to_string(parameter) + " h=" + std::to_string(handle) +
                       " off=" + Hex(request->Offset) + " len=" + std::to_string(request->Length));
  // The counter moves on for each flash request, even one refused below. With failFlashCall at 0
  // the first request fails and the second goes through; the default of -1 matches none.
  // Capability and serial number queries don't count.
  if (api->flashCalls++ == api->failFlashCall) return -12;
  auto board = api->boards.find(handle);
  if (board == api->boards.end()) return QV_E_INVALID_HANDLE;
  // The sum is made in 64 bits so that it can't wrap: offset 0xFFFFFFFF with length 1 gives
  // 0x100000000 and is refused, where 32 bits would give 0. A request ending exactly at kFlashSize
  // is accepted.
  if (request->Size != sizeof(QVDRV_FLASH_REQUEST) || uint64_t{request->Offset} + request->Length > kFlashSize) {
    return QV_E_INVALID_PARAMETER;
  }
  uint8_t* flash = board->second.flash.data() + request->Offset;
  if (write) {
    // The stuck byte is saved before the copy and put back after it, wherever the request lies.
    // The write still answers 0, so only a read-back can show the difference.
    const int stuck = board->second.stuckByte;
    const uint8_t kept = stuck >= 0 ? board->second.flash[static_cast<size_t>(stuck)] : 0;
    std::memcpy(flash, request->Buffer, request->Length);
    if (stuck >= 0) board->second.flash[static_cast<size_t>(stuck)] = kept;
    // The callback is copied under the lock and run after its release, so it may call the fake
    // again without a deadlock. The new bytes are already in the flash by then.
    auto during = api->duringWrite;
    lock.unlock();
    if (during) during();
  } else {
    std::memcpy(request->Buffer, flash, request->Length);
  }
  return 0;
}

int32_t BoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* array);

// Dropping const lets reads and writes share Flash, which only reads the record when writing.
int32_t FakeQvSet(uint32_t handle, uint32_t parameter, const void* record) {
  return Flash(handle, true, parameter, const_cast<void*>(record));
}

// Capabilities are asked with index 0 and serial numbers with index 1 and parameter 2. Whatever
// else comes is taken as a flash read, with its index ignored. The lock here ends with its block
// because the other two paths take it themselves.
int32_t FakeQvGet(uint32_t handle, uint32_t index, uint32_t parameter, void* record) {
  if (index == 0 && parameter == QV_PARAM_BOARD_CAPS) {
    std::lock_guard lock(api->mutex);
    api->calls.push_back("caps h=" + std::to_string(handle));
    auto board = api->boards.find(handle);
    if (api->capsFail || board == api->boards.end()) return QV_E_INVALID_PARAMETER;
    std::memcpy(record, &board->second.caps, sizeof(QVBOARD_CAPS));
    return 0;
  }
  if (index == 1 && parameter == 2) return BoardsInfo(handle, static_cast<QVBOARDINFO_ARRAY*>(record));
  return Flash(handle, false, parameter, record);
}

int32_t FakeQvRmGetNumberOfSystems() {
  std::lock_guard lock(api->mutex);
  return api->systemCountResult != 0 ? api->systemCountResult : static_cast<int32_t>(api->systems.size());
}

int32_t FakeQvRmGetSystemStateByIndex(uint16_t index, QVRM_SYSTEM_STATE* state) {
  std::lock_guard lock(api->mutex);
  // Indexes count from 1, so 0 is refused and 1 gives the first system. Success is 1 here, while
  // the flash calls answer 0.
  if (index < 1 || index > api->systems.size()) return QV_E_NO_MATCHING_SYSTEM;
  *state = api->systems[index - 1u];
  return 1;
}

int32_t FakeQvRmGetSystemStateByHandle(uint32_t handle, QVRM_SYSTEM_STATE* state) {
  std::lock_guard lock(api->mutex);
  for (const QVRM_SYSTEM_STATE& s : api->systems) {
    if (s.SystemHandle != handle) continue;
    *state = s;
    return 1;
  }
  return QV_E_INVALID_HANDLE;
}

// The board type and the other unnamed filters are ignored; only the 1-based index chooses. Taking
// a system notes its handle in held but doesn't lock it, so Locked is set by tests alone.
int32_t FakeQvGetSystem(uint32_t* handle, uint32_t, uint32_t, uint32_t, int16_t index) {
  std::lock_guard lock(api->mutex);
  api->calls.push_back("getsystem " + std::to_string(index));
  if (api->getSystemResult != 0) return api->getSystemResult;
  if (index < 1 || static_cast<size_t>(index) > api->systems.size()) return QV_E_NO_MATCHING_SYSTEM;
  QVRM_SYSTEM_STATE& state = api->systems[static_cast<size_t>(index) - 1];
  if (state.Locked) return QV_E_NO_MATCHING_SYSTEM;
  *handle = state.SystemHandle;
  api->held.insert(*handle);
  return 1;
}

// Each call is recorded in freed, even for a handle that isn't held, so a test can tell a double
// release from a single one.
int32_t FakeQvFreeSystem(uint32_t handle) {
  std::lock_guard lock(api->mutex);
  api->freed.push_back(handle);
  api->held.erase(handle);
  return 1;
}

int32_t FakeQvGetFwlQviInfo(void* buffer, uint32_t* size) {
  std::lock_guard lock(api->mutex);
  const uint32_t bytes = static_cast<uint32_t>(api->imageTable.size() * sizeof(QVFWL_QVI_ROW));
  // The caller's capacity must be read before size is overwritten below. A short buffer gets what
  // fits, yet size reports the whole table; a null buffer asks for the size only.
  if (buffer) std::memcpy(buffer, api->imageTable.data(), std::min(bytes, *size));
  *size = bytes;
  return 1;
}

int32_t FakeQvGetOptionText(uint32_t, uint32_t kind, QVOPTION_TEXT_REQUEST* request) {
  std::lock_guard lock(api->mutex);
  if (kind != QV_OPTION_TEXT_FIRMWARE || request->Size != sizeof(QVOPTION_TEXT_REQUEST)) return QV_E_INVALID_PARAMETER;
  uint32_t mask = 0;
  for (const auto& [bit, name] : api->optionNames) mask |= 1u << bit;
  request->Mask = mask;
  const auto it = api->optionNames.find(request->BitIndex);
  std::snprintf(request->Text, sizeof request->Text, "%s", it == api->optionNames.end() ? "??" : it->second.c_str());
  return 1;
}

int32_t FakeQvGetSystemInfo(uint32_t handle, QVSYSTEMINFO* info) {
  std::lock_guard lock(api->mutex);
  for (const QVRM_SYSTEM_STATE& s : api->systems) {
    if (s.SystemHandle != handle) continue;
    std::memcpy(info->BoardName, s.BoardName, sizeof info->BoardName);
    info->BoardType = s.BoardType;
    info->BoardCount = s.BoardCount;
    // The channel count and the two option words are what the saved log's header block is compared
    // with in WriteTest.
    info->ChannelCount = 2 * s.BoardCount;
    info->BaseBoardOptions = 0x12;
    info->AddonOptions = 0x3400;
    return 1;
  }
  return QV_E_INVALID_HANDLE;
}

int32_t BoardsInfo(uint32_t handle, QVBOARDINFO_ARRAY* array) {
  std::lock_guard lock(api->mutex);
  api->calls.push_back("serials h=" + std::to_string(handle));
  for (const QVRM_SYSTEM_STATE& s : api->systems) {
    if (s.SystemHandle != handle) continue;
    for (uint32_t b = 0; b < array->Count && b < s.BoardCount; ++b) {
      // BoardIndex is set by the caller and counts from 1 along the chain, so it must not be 0.
      std::memcpy(array->Boards[b].SerialNumber, s.SerialNumbers[array->Boards[b].BoardIndex - 1], 32);
    }
    return 1;
  }
  return QV_E_INVALID_HANDLE;
}

int32_t FakeQvReInitialize(uint16_t mode) {
  std::lock_guard lock(api->mutex);
  os::RegKey parameters;
  os::DWORD skip = 0;
  // The registry is read at the moment of the call, so the recorded text shows which setting was
  // in force at each re-enumeration.
  const bool present = parameters.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + api->driverService + "\\Parameters") ==
                           os::ERROR_SUCCESS &&
                       parameters.QueryDword("SkipCheckFirmware", skip) == os::ERROR_SUCCESS;
  api->reinitializations.push_back(std::to_string(mode) + "/" + (present ? std::to_string(skip) : "absent"));
  if (mode == 1) {
    api->joined = api->systems;
    std::vector<QVRM_SYSTEM_STATE> single;
    for (const QVRM_SYSTEM_STATE& s : api->joined) {
      for (uint32_t b = 0; b < s.BoardCount; ++b) {
        QVRM_SYSTEM_STATE board = s;
        board.BoardCount = 1;
        // Numbering runs on across systems: two chains of two boards get 0x30000 to 0x30003.
        board.SystemHandle = 0x30000 + static_cast<uint32_t>(single.size());
        std::memset(board.SerialNumbers, 0, sizeof board.SerialNumbers);
        // Serial b of the chain becomes the single board's first and only one.
        std::memcpy(board.SerialNumbers[0], s.SerialNumbers[b], 32);
        // Only the layout is copied from the chain. The board keeps its own flash, and its map
        // entry outlives the joining, so tests can inspect it afterwards.
        api->boards[board.SystemHandle].caps = api->boards[s.SystemHandle].caps;
        single.push_back(board);
      }
    }
    api->systems = single;
  } else if (!api->joined.empty()) {
    api->systems = api->joined;
    api->joined.clear();
  }
  return static_cast<int32_t>(api->systems.size());
}

int32_t FakeQvGetErrorString(int32_t code, char* buffer, int32_t size) {
  std::snprintf(buffer, static_cast<size_t>(size), "Status %d text", code);
  return 1;
}

}  // namespace

FakeApi::FakeApi() { api = this; }
FakeApi::~FakeApi() { api = nullptr; }

// The reference points into the systems vector, so it is good only until the next AddSystem or
// re-enumeration.
QVRM_SYSTEM_STATE& FakeApi::AddSystem(uint32_t handle, uint32_t boardType, const char* boardName, uint16_t productCode,
                                      std::vector<std::string> serials) {
  QVRM_SYSTEM_STATE state{};
  std::snprintf(state.BoardName, sizeof state.BoardName, "%s", boardName);
  state.BoardType = boardType;
  state.BoardCount = static_cast<uint32_t>(serials.size());
  state.SystemHandle = handle;
  for (size_t i = 0; i < serials.size() && i < QVRM_MAX_BOARDS; ++i) {
    std::snprintf(state.SerialNumbers[i], sizeof state.SerialNumbers[i], "%s", serials[i].c_str());
  }
  QVBOARD_PARAMS params{};
  params.Size = sizeof params;
  params.PciDeviceId = productCode;
  std::memcpy(state.BoardParams, &params, sizeof params);
  // Creates the board with erased flash, all 0xFF, unless the handle already has one.
  boards[handle];
  systems.push_back(state);
  return systems.back();
}

void* FakeApi::LoadModule(const std::string& name) {
  std::lock_guard lock(mutex);
  // The table's address serves as a module handle distinct from this, so loads and frees count
  // QvSsm.dll alone.
  if (name == "QvRmDLL.dll") return rmPresent ? &systems : nullptr;
  if (name != "QvSsm.dll" || !apiPresent) return nullptr;
  ++loads;
  return this;
}

// Both libraries share one export table, so the module isn't looked at.
void* FakeApi::Symbol(void*, const char* name) {
  std::lock_guard lock(mutex);
  if (missingSymbols.count(name)) return nullptr;
  static const std::map<std::string, void*> exports = {
      {"QvSet", reinterpret_cast<void*>(&FakeQvSet)},
      {"QvGet", reinterpret_cast<void*>(&FakeQvGet)},
      {"QvGetErrorString", reinterpret_cast<void*>(&FakeQvGetErrorString)},
      {"QvGetSystem", reinterpret_cast<void*>(&FakeQvGetSystem)},
      {"QvGetSystemInfo", reinterpret_cast<void*>(&FakeQvGetSystemInfo)},
      {"QvReInitialize", reinterpret_cast<void*>(&FakeQvReInitialize)},
      {"QvFreeSystem", reinterpret_cast<void*>(&FakeQvFreeSystem)},
      {"QvGetFwlQviInfo", reinterpret_cast<void*>(&FakeQvGetFwlQviInfo)},
      {"QvGetOptionText", reinterpret_cast<void*>(&FakeQvGetOptionText)},
      {"QvRmGetNumberOfSystems", reinterpret_cast<void*>(&FakeQvRmGetNumberOfSystems)},
      {"QvRmGetSystemStateByIndex", reinterpret_cast<void*>(&FakeQvRmGetSystemStateByIndex)},
      {"QvRmGetSystemStateByHandle", reinterpret_cast<void*>(&FakeQvRmGetSystemStateByHandle)},
  };
  const auto it = exports.find(name);
  return it == exports.end() ? nullptr : it->second;
}

void FakeApi::FreeModule(void* module) {
  std::lock_guard lock(mutex);
  if (module == this) ++frees;
}

// The process id keeps parallel test runs apart. Environments within one process share the
// directory, and the first one destroyed removes it with its files.
FakeArborEnvironment::FakeArborEnvironment()
    : drivers_(std::filesystem::temp_directory_path() / ("arbor-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(drivers_);
}

FakeArborEnvironment::~FakeArborEnvironment() { std::filesystem::remove_all(drivers_); }

bool FakeArborEnvironment::AskYesNo(const std::string& text, const std::string& caption) {
  questions.push_back(caption + ": " + text);
  return answerYes;
}

FWL_IMAGE_ENTRY Entry(const char* name, uint32_t optionId, uint32_t version, uint32_t size, uint32_t kind) {
  FWL_IMAGE_ENTRY entry{};
  entry.size = size;
  entry.version = version;
  entry.optionId = optionId;
  entry.kind = kind;
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  return entry;
}

void WriteLibrary(const std::filesystem::path& path, std::vector<FWL_IMAGE_ENTRY> entries, uint32_t headerSize,
                  uint32_t format) {
  FWL_FILE_HEADER header{};
  header.headerSize = headerSize;
  header.formatVersion = format;
  header.signature = QV_FIRMWARE_SIGNATURE;
  header.entryCount = static_cast<uint32_t>(entries.size());
  // Image data starts after the real header and entries, whatever headerSize is stored. Entries of
  // 3000 and 2000 bytes put the second image 3000 bytes after the first.
  uint32_t offset = static_cast<uint32_t>(sizeof header + entries.size() * sizeof(FWL_IMAGE_ENTRY));
  for (FWL_IMAGE_ENTRY& entry : entries) {
    entry.offset = offset;
    offset += entry.size;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(&header), sizeof header);
  for (const FWL_IMAGE_ENTRY& entry : entries) file.write(reinterpret_cast<const char*>(&entry), sizeof entry);
  // The fill is the low byte of the option id, so option 1 gives bytes of 0x01 that a test can
  // look for in flash.
  for (const FWL_IMAGE_ENTRY& entry : entries) file << std::string(entry.size, static_cast<char>(entry.optionId));
}

QVFWL_QVI_ROW Row(uint16_t code, const char* library) {
  QVFWL_QVI_ROW row{};
  row.BoardTypeCode = code;
  std::snprintf(row.LibraryBaseName, sizeof row.LibraryBaseName, "%s", library);
  return row;
}

intptr_t StatusLines::OnMessage(uint32_t message, uintptr_t, intptr_t lParam) {
  // The text belongs to the sender, so it is copied before the call returns.
  if (message == UwmStatusReport()) lines.push_back(*reinterpret_cast<const std::string*>(lParam));
  return 0;
}

}  // namespace qv::manager::arbor::testing
