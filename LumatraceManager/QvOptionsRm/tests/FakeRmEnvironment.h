// The resource-manager page's computer for tests: a fake resource-manager client and API library
// over a table of system states (one fake at a time), a clock the case moves, the prompts answered
// as told and recorded.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QvRm.h"
#include "QvRmPage.h"

namespace qv::manager::rm::testing {

class FakeRmEnvironment : public IRmEnvironment {
 public:
  FakeRmEnvironment();
  ~FakeRmEnvironment() override;

  void* LoadModule(const std::string& name) override;
  void* Symbol(void* module, const char* name) override;
  void FreeModule(void*) override { ++frees; }
  std::string LastErrorText() override { return "The specified module could not be found."; }
  bool IsUserAnAdmin() override { return administrator; }
  uint32_t ProcessId() override { return kOwnProcess; }
  bool ModuleFileExists(const std::string& name) override { return emulationFilePresent && name == "QvDemo.dll"; }
  int PopupMenu(const std::vector<dialogs::MenuItem>& items) override {
    menus.push_back(items);
    return menuAnswer;
  }
  void RunVirtualSystemDialog(std::vector<VirtualSystemItem> systems) override { dialogs.push_back(std::move(systems)); }
  void ShowMessage(const std::string& text, const std::string& caption) override { messages.push_back(caption + ": " + text); }

  // A system of the service's table; locked by owner when owner is non-zero.
  QVRM_SYSTEM_STATE& AddSystem(uint32_t handle, const char* boardName, uint32_t bits, std::vector<std::string> serials = {"S1"},
                               uint32_t owner = 0);
  // The service's clock: the time in use of every locked system follows it.
  void AdvanceClock(uint32_t milliseconds) { clockMs += milliseconds; }

  static constexpr uint32_t kOwnProcess = 4242;
  static constexpr uint32_t kOtherProcess = 777;

  std::vector<QVRM_SYSTEM_STATE> systems;
  std::map<uint32_t, uint64_t> lockedAtMs;  // handle -> the clock when it was locked
  uint64_t clockMs = 0;
  std::set<std::string> missingModules;  // "QvRmDLL.dll", "QvSSM.dll"
  std::set<std::string> missingSymbols;
  bool administrator = true;
  bool emulationFilePresent = true;
  int menuAnswer = 0;
  int32_t refreshResult = 0;
  int32_t resetResult = 0;
  std::vector<std::vector<dialogs::MenuItem>> menus;
  std::vector<std::vector<VirtualSystemItem>> dialogs;
  std::vector<std::string> messages;
  std::vector<std::string> calls;  // "get 2", "free 2", "reset 2", "refresh"
  std::set<uint32_t> held;         // handles the fake API gave this process and it has not freed
  int frees = 0;
};

}  // namespace qv::manager::rm::testing
