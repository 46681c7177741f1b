// The "Resource Manager" page without its toolkit: every system the resource-manager service
// knows (handle, board name, serial numbers, boards, channels, bits, memory, in use by another
// program or not), the owner of the selected system and its time in use, a free system reset, the
// service's systems of dead programs freed at once, the service's clean-up period, and the dialog
// that creates and removes virtual systems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvDemoDialog.h"
#include "QvDialogModel.h"
#include "QvManagerPages.h"
#include "QvRm.h"

namespace qv::manager::rm {

// Control ids of the page (template 17000).
enum RmControl : int {
  IDC_SYSTEM_LIST = 17001,
  IDC_REFRESH_TIME = 17002,
  IDC_OWNER = 17006,
  IDC_TIME_IN_USE = 17007,
  IDC_REFRESH_NOW = 17008,
  IDC_REFRESH_LABEL = 17010,
  IDC_PAGE_MESSAGE = 17011,
  IDC_VIRTUAL_SYSTEM = 17012,
};

inline constexpr const char* kRmPageName = "Resource Manager";
inline constexpr int kResetSystemCommand = 16999;
inline constexpr uint32_t kEmulatedHandleBit = 0x40000;

// The page's strings.
inline constexpr const char* kStringMissingLibraries =
    "The dynamic link libraries that allow viewing and changing eeprom, nvram and flash settings could not be found "
    "by the application.";
inline constexpr const char* kStringNoSystemInformation = "Could not find information about any Lumatrace system.";
inline constexpr const char* kStringSystemsRunning =
    "Virtual systems can not be created or destroyed while there are Lumatrace systems running.\nPlease close down any "
    "active Lumatrace systems and refresh or restart Lumatrace Manager to access\nthe Virtual System Dialog.";
inline constexpr const char* kStringNotAdministrator =
    "You must be an administrator to create virtual systems or to edit the refresh rate.\nIf you wish to do so, please "
    "close the application and log on as an administrator.";
inline constexpr const char* kStringEmulationMissing = "QvDemo.dll cannot be found. Virtual systems will be disabled.";
inline constexpr const char* kStringEmulationNotRegistered =
    "QvDemo.dll is not in the driver list in the registry. Virtual systems will be disabled.";

// The list's columns.
enum RmColumn : int { kColumnHandle, kColumnBoardName, kColumnSerial, kColumnBoards, kColumnChannels, kColumnBits, kColumnMemory, kColumnStatus };

// A listed system, in the order the service gave them.
struct RmSystemRow {
  uint32_t handle = 0;
  std::string boardName;  // at most 31 characters
  uint32_t boardCount = 0, channelCount = 0;
  int64_t memorySize = 0;  // samples
  uint32_t sampleBits = 0;
  uint32_t ownerProcessId = 0;
  bool active = false;  // locked by another process
};

// A memory size in samples: "2 GS", "128 MS", "16 KS", "512".
std::string FormatSampleCount(int64_t samples);

// What the page needs of the computer besides the registry store.
class IRmEnvironment : public IDemoEnvironment {
 public:
  virtual bool IsUserAnAdmin() = 0;
  virtual uint32_t ProcessId() = 0;
  // Whether the module of that system name has its file in the package library directory.
  virtual bool ModuleFileExists(const std::string& name) = 0;
  // The list's context menu at the pointer: the command chosen, 0 for none.
  virtual int PopupMenu(const std::vector<dialogs::MenuItem>& items) = 0;
  // The virtual-system dialog over these systems, modal.
  virtual void RunVirtualSystemDialog(std::vector<VirtualSystemItem> systems) = 0;
};

class RmSettingsPage : public dialogs::DialogModel, public MessageWindow {
 public:
  explicit RmSettingsPage(IRmEnvironment& environment);
  ~RmSettingsPage() override;

  // UWM_VESK_APPLY: the refresh time written when it changed (0: nothing pending);
  // UWM_VESK_SYSTEM_RESET: the list read again.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
  // Once a second: the owner display of the selected system follows the service.
  void OnTimer() { ShowOwnerInfo(); }

  const std::vector<RmSystemRow>& Rows() const { return rows_; }
  int32_t RefreshTime() const { return refreshTime_; }

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnFocusLost(int id) override;
  void OnRightClicked(int id) override;
  // Enter, Escape and the host's IDOK and IDCANCEL do not close the page.
  void OnOk() override {}
  void OnCancel() override {}

 private:
  using GetNumberOfSystemsFn = int32_t (*)();
  using GetSystemStateByIndexFn = int32_t (*)(uint16_t, QVRM_SYSTEM_STATE*);
  using GetSystemStateByHandleFn = int32_t (*)(uint32_t, QVRM_SYSTEM_STATE*);
  using RefreshAllSystemHandlesFn = int32_t (*)();

  void ReadRefreshTime();
  void ShowPageMessage(const char* text, const std::string& missing = {});
  void InitSystemList();
  void ShowSystemListControls(int32_t count);
  bool FillSystemList();
  void ShowOwnerInfo();
  // The handle of the selected row; nullopt when none is selected or its handle is 0.
  std::optional<uint32_t> SelectedHandle() const;
  void ResetSystem(uint32_t handle);
  void OnRefreshNow();
  void OnVirtualSystem();
  void OnApplyRefreshTime();
  bool ActiveElsewhere(const QVRM_SYSTEM_STATE& state);

  IRmEnvironment& environment_;
  int32_t refreshTime_ = 300;
  std::vector<RmSystemRow> rows_;
  void* rmLibrary_ = nullptr;
  void* apiLibrary_ = nullptr;
  GetNumberOfSystemsFn getNumberOfSystems_ = nullptr;
  GetSystemStateByIndexFn getSystemStateByIndex_ = nullptr;
  GetSystemStateByHandleFn getSystemStateByHandle_ = nullptr;
  RefreshAllSystemHandlesFn refreshAllSystemHandles_ = nullptr;
  int64_t lastClickedHandle_ = -1;
  bool notice_ = false;  // the owner line holds a notice that must stay
};

}  // namespace qv::manager::rm
