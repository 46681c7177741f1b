// The firmware images page "Arbor" without its toolkit: the systems of the computer, the image in
// each on-board processing slot of the selected one, the images of its family's firmware library,
// a chosen image per slot, and the write that the progress dialog carries out.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QvDialogModel.h"
#include "QvDisp.h"
#include "QvFirmwareFiles.h"
#include "QvManagerModules.h"
#include "QvManagerPages.h"
#include "QvRecords.h"
#include "QvRm.h"

namespace qv::manager::arbor {

// Control ids of the page (template 22000).
enum ArborControl : int {
  IDC_IMAGE_LIST = 22000,
  IDC_IMAGE1_NAME = 22003,
  IDC_IMAGE2_NAME = 22004,
  IDC_ADD1 = 22005,
  IDC_ADD2 = 22006,
  IDC_IMAGE1_VERSION = 22007,
  IDC_IMAGE2_VERSION = 22008,
  IDC_SYSTEM = 22009,
  IDC_WRITE = 22010,
  IDC_STATUS = 22011,
  IDC_UNDO1 = 22012,
  IDC_UNDO2 = 22013,
};

// String resources of the page.
inline constexpr int IDS_LIBRARY_MISSING = 22001;
inline constexpr int IDS_SYSTEMS_ACTIVE = 22002;
inline constexpr int IDS_NOT_ADMINISTRATOR = 22005;
std::string ArborString(int id);

// printf into a string (the page's and the write's texts).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr const char* kArborPageName = "Arbor";

// "%d.%d.%d.%d" of a library image's version word and of a flash slot's version word.
std::string LibraryVersionText(uint32_t version);
std::string SlotVersionText(uint32_t version);

// The file name of a system's firmware library: the firmware-image table's row of its product
// code, else the rules of the families without a row, else its board name (for a chain only the
// part before the first blank or hyphen) with ".fwl".
std::string FirmwareLibraryName(const std::vector<QVFWL_QVI_ROW>& table, uint16_t productCode, uint32_t boardType,
                                const std::string& boardName, uint32_t boardCount);

struct ArborOptionName {
  std::string name;
  uint32_t mask = 0;  // one bit
};

struct ArborSystemRecord {
  std::filesystem::path libraryPath;
  std::string boardName;
  std::vector<std::string> serialNumbers;  // one per board
  uint32_t handle = 0;
  uint32_t boardType = 0;
  uint32_t boardCount = 0;
  QVVERSION_INFO versionInfo{};
  QVBOARD_PARAMS boardParams{};
  uint32_t baseBoardVersion = 0, addonVersion = 0;
  uint32_t productCode = 0;
  uint32_t imageSlotCount = 0;
  uint32_t imageSizeLimit = 0;  // the largest image a slot takes
  std::vector<ArborOptionName> options;
};

// What the page needs of the computer besides the API and resource-manager libraries.
class IArborEnvironment : public virtual IModuleLoader {
 public:
  // The process may write the firmware (the administrator).
  virtual bool IsUserAnAdmin() = 0;
  // The file of that name in the drivers directory, matched without regard to case as the
  // drivers match it (the name itself there when none matches).
  virtual std::filesystem::path DriverFile(const std::string& name) = 0;
  // A Yes/No message box with the exclamation icon; true for Yes.
  virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
  // The save-file dialog of a text file ("*.txt", asking before overwriting); nullopt on Cancel.
  virtual std::optional<std::filesystem::path> AskSavePath() = 0;
  // The time now.
  virtual std::time_t Now() = 0;
};

class ArborPage : public dialogs::DialogModel, public MessageWindow {
 public:
  // runWrite runs the progress dialog over the page, modally.
  ArborPage(IArborEnvironment& environment, std::function<void(ArborPage&)> runWrite);
  ~ArborPage() override;

  // UWM_VESK_APPLY: non-zero while a slot is pending. WM_CHILDACTIVATE (the page is shown again):
  // after a system the page could not take, the systems are read again.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  // What the write uses.
  const ArborSystemRecord* SelectedSystem() const;
  bool Pending(int slot) const { return slot == 1 ? pending1_ : pending2_; }
  // The library image chosen for the slot (Add), when one is pending.
  std::optional<FWL_IMAGE_ENTRY> ChosenImage(int slot) const;
  const std::vector<ArborSystemRecord>& Systems() const { return systems_; }
  const std::vector<FWL_IMAGE_ENTRY>& Images() const { return images_; }

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  // The host's IDOK and IDCANCEL do nothing on this page.
  void OnOk() override {}
  void OnCancel() override {}

 private:
  // The systems, their slots and the chosen system's library, as the page shows them.
  void ShowSystems();
  bool EnumerateArborSystems();
  uint32_t GetArborImageCount(ModuleRef& api, uint32_t handle, int index, uint32_t& sizeLimit);
  // The dispatcher's firmware-image table (none when it cannot be had).
  std::vector<QVFWL_QVI_ROW> FirmwareImageTable(ModuleRef& api);
  std::vector<ArborOptionName> GetFirmwareOptionNames(ModuleRef& api, uint32_t boardType);
  void FillSystemCombo();
  void ShowSlotImage(size_t system, int slot);
  bool LoadFirmwareLibrary();
  void RefuseLibrary(std::string status);
  void EnableSlotFields();
  void OnSystemSelChange();
  void OnImageSelChange();
  void OnAddImage(int slot);
  void OnUndoImage(int slot);
  void OnWrite();
  void DisableEverything();
  void Status(std::string text) { SetText(IDC_STATUS, std::move(text)); }

  IArborEnvironment& environment_;
  std::function<void(ArborPage&)> runWrite_;
  void* rmLibrary_ = nullptr;
  using GetNumberOfSystemsFn = int32_t (*)();
  using GetSystemStateByIndexFn = int32_t (*)(uint16_t, QVRM_SYSTEM_STATE*);
  GetNumberOfSystemsFn getNumberOfSystems_ = nullptr;
  GetSystemStateByIndexFn getSystemStateByIndex_ = nullptr;
  size_t selectedSystem_ = 0;
  bool pending1_ = false, pending2_ = false;
  std::optional<FWL_IMAGE_ENTRY> chosen1_, chosen2_;
  bool isAdministrator_ = false;
  // A system of the last reading could not be taken: the next showing reads them again.
  bool takeFailed_ = false;
  std::vector<FWL_IMAGE_ENTRY> images_;
  std::vector<ArborSystemRecord> systems_;
};

}  // namespace qv::manager::arbor
