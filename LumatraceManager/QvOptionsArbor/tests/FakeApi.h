// A fake API library for the firmware page: a module loader whose "QvSsm.dll" answers from an
// in-memory board flash and a scripted system table, recording the calls made.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QvArborPage.h"
#include "QvDisp.h"
#include "QvDriverInterface.h"
#include "QvRm.h"
#include "QvManagerModules.h"
#include "QvManagerPages.h"

namespace qv::manager::arbor::testing {

inline constexpr uint32_t kFlashSize = 4 * 1024 * 1024;

// One board: its flash and its layout.
struct FakeBoard {
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  QVBOARD_CAPS caps{0, 0, 3, 0, 0, 0, 0, 0};  // fixed layout, two slots
  int stuckByte = -1;                          // a flash byte that keeps its value when written
};

class FakeApi : public virtual IModuleLoader {
 public:
  FakeApi();
  ~FakeApi() override;

  void* LoadModule(const std::string& name) override;
  void* Symbol(void* module, const char* name) override;
  void FreeModule(void* module) override;
  std::string LastErrorText() override { return "The specified module could not be found."; }

  // A system of the resource manager's table (and a board of the API's, by its handle).
  QVRM_SYSTEM_STATE& AddSystem(uint32_t handle, uint32_t boardType, const char* boardName, uint16_t productCode,
                               std::vector<std::string> serials = {"S1"});

  // What the fake libraries do.
  std::mutex mutex;
  std::vector<QVRM_SYSTEM_STATE> systems;
  int32_t systemCountResult = 0;  // non-zero: QvRmGetNumberOfSystems answers it
  bool rmPresent = true;
  std::vector<QVFWL_QVI_ROW> imageTable;
  std::map<uint32_t, std::string> optionNames;  // bit -> name of the base board's firmware options
  std::vector<uint32_t> freed;                  // handles given back with QvFreeSystem
  // QvReInitialize: mode 1 makes every board of the table a system of its own (handles from
  // 0x30000 up, serials from the chain), 0xFFFF brings the table back. Each call records its mode
  // and the driver's SkipCheckFirmware as the driver would read it then ("1/absent").
  std::vector<std::string> reinitializations;
  std::string driverService = "QvKarst";
  std::vector<QVRM_SYSTEM_STATE> joined;
  std::map<uint32_t, FakeBoard> boards;
  bool apiPresent = true;
  std::set<std::string> missingSymbols;
  bool capsFail = false;
  int32_t getSystemResult = 0;  // non-zero: QvGetSystem answers it
  int failFlashCall = -1;        // the n-th flash call (0-based) answers -12
  int flashCalls = 0;
  std::function<void()> duringWrite;  // runs inside every QvSet, on the worker
  std::vector<std::string> calls;     // "set 30 h=1 off=0x... len=..." / "get 29 ..."
  int loads = 0, frees = 0;
  std::set<uint32_t> held;  // handles this process holds
};

// Keeps the status lines sent to the process's top-level windows.
class StatusLines : public MessageWindow {
 public:
  StatusLines() : registration_(*this) { SetGuiThread({}); }
  intptr_t OnMessage(uint32_t message, uintptr_t, intptr_t lParam) override;
  std::vector<std::string> lines;

 private:
  TopLevelWindow registration_;
};

// The page's environment: the fake libraries, an administrator or not, a drivers directory of its
// own, prompts that answer as told, a fixed clock.
class FakeArborEnvironment : public IArborEnvironment, public FakeApi {
 public:
  FakeArborEnvironment();
  ~FakeArborEnvironment() override;
  bool IsUserAnAdmin() override { return administrator; }
  std::filesystem::path DriverFile(const std::string& name) override { return drivers_ / name; }
  bool AskYesNo(const std::string& text, const std::string& caption) override;
  std::optional<std::filesystem::path> AskSavePath() override { return savePath; }
  std::time_t Now() override { return now; }

  bool administrator = true;
  bool answerYes = true;
  std::vector<std::string> questions;
  std::optional<std::filesystem::path> savePath;
  std::time_t now = 1700000000;

 private:
  std::filesystem::path drivers_;
};

FWL_IMAGE_ENTRY Entry(const char* name, uint32_t optionId, uint32_t version, uint32_t size = 64,
                      uint32_t kind = FWL_ENTRY_KIND_IMAGE);
// A library file of the entries; each image is its size in bytes of the entry's option id.
void WriteLibrary(const std::filesystem::path& path, std::vector<FWL_IMAGE_ENTRY> entries, uint32_t headerSize = 152,
                  uint32_t format = FWL_FORMAT_VERSION);
QVFWL_QVI_ROW Row(uint16_t code, const char* library);

}  // namespace qv::manager::arbor::testing
