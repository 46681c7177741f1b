// The firmware write and its progress dialog, without a toolkit: the chosen images go into every
// board of the selected system. A master/slave chain is split into single-board systems by a
// re-enumeration, each board is written, verified and marked, and the chain is joined again; the
// driver's automatic firmware update is kept away meanwhile (SkipCheckFirmware). The running log
// can be saved.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QvArborPage.h"
#include "QvBusyProgress.h"
#include "QvDialogModel.h"
#include "QvManagerPages.h"

namespace qv::manager::arbor {

// Control ids of the dialog (template 22002).
enum FpgaProgressControl : int {
  IDC_SAVE_AS = 3,
  IDC_BUSY_BAR = 22013,
  IDC_LOG = 22014,
  IDC_CLOSE_ON_SUCCESS = 22017,
};
inline constexpr int IDS_CANCEL_WRITE = 22004;

inline constexpr const char* kManagerKey = "SOFTWARE\\Vesk\\LumatraceManager";
// Where the write keeps the driver's setting while it is changed, so that a manager that ended
// during a write puts it back at its next start.
inline constexpr const char* kFirmwareGuardKey = "SOFTWARE\\Vesk\\LumatraceManager\\FirmwareGuard";

// The driver service whose Parameters key holds SkipCheckFirmware for a board: the service the
// registry gives the board's PCI device (Enum\PCI\VEN_xxxx&DEV_<product code>), else the one of its
// board type; empty when there is none.
std::string DriverServiceOf(uint16_t productCode, uint32_t boardType);

// Puts back a driver setting that a write changed and could not restore (the manager ended during
// the write); nothing when no write left one.
void RestoreInterruptedFirmwareGuard();

class FpgaProgressDialog : public dialogs::DialogModel, public MessageWindow {
 public:
  FpgaProgressDialog(IArborEnvironment& environment, const ArborPage& page);
  ~FpgaProgressDialog() override;

  // The write, once the dialog shows (the view calls it right after opening).
  void StartWrite();
  bool Writing() const { return writing_; }
  // The procedure alone; true when every image asked for was written on every board.
  bool WriteFirmwareImages();

  // UWM_VESK_STATUS_REPORT: a log line.
  intptr_t OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

  BusyProgressCtrl& BusyBar() { return busyBar_; }
  // Called whenever the dialog's controls change outside a notification (log lines of the write).
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  std::vector<dialogs::PaintStep> PaintPlan(int id) const override;
  void OnResized(int id, int width, int height) override;
  const std::vector<std::string>& Log() const { return log_; }

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override { End(true); }
  void OnCancel() override;

 private:
  struct DriverCheckGuard {
    bool existed = false;
    uint32_t savedValue = 0;
    std::string service;
  };

  void AppendLog(std::string line);
  void LogStatus(const std::string& prefix, int32_t status);
  void LogSystemError(const std::string& line);
  bool AcquireSystemHandle(uint32_t handle);
  void WriteHeaderInformation(uint32_t handle, const QVSYSTEMINFO& info);
  bool SuppressDriverFirmwareCheck(uint16_t productCode, uint32_t boardType);
  void RestoreSkipCheckFirmware();
  bool ReadBoardSerials(uint32_t handle, uint32_t count, std::vector<std::string>& serials);
  bool HeldByAnotherProcess();
  bool SplitIntoBoards(std::vector<uint32_t>& boardHandles, uint32_t handle, uint32_t count);
  bool MapBoardsToHandles(std::vector<uint32_t>& boardHandles, const std::vector<std::string>& serials, int32_t systems);
  bool ReadImageFromLibrary(std::ifstream& file, uint32_t offset, uint32_t size, std::vector<uint8_t>& memory);
  bool WriteImage(uint32_t board, int slot, const FWL_IMAGE_ENTRY& entry, std::vector<uint8_t>& memory);
  void OnSaveAs();

  IArborEnvironment& environment_;
  const ArborPage& page_;
  BusyProgressCtrl busyBar_{20, 0};
  std::unique_ptr<TopLevelWindow> shown_;
  struct Api {
    int32_t (*getSystem)(uint32_t*, uint32_t, uint32_t, uint32_t, int16_t) = nullptr;
    int32_t (*freeSystem)(uint32_t) = nullptr;
    int32_t (*getErrorString)(int32_t, char*, int32_t) = nullptr;
    int32_t (*getSystemInfo)(uint32_t, QVSYSTEMINFO*) = nullptr;
    int32_t (*get)(uint32_t, uint32_t, uint32_t, void*) = nullptr;
    int32_t (*reInitialize)(uint16_t) = nullptr;
  };
  std::unique_ptr<ModuleRef> apiLibrary_;
  std::optional<Api> api_;
  bool closeOnSuccess_ = true;
  bool writing_ = false;
  bool cancelAfterWrite_ = false;
  std::string headerText_;
  std::vector<std::string> log_;
  DriverCheckGuard guard_;
  uint32_t heldHandle_ = 0;  // the system this procedure holds, 0 none
  bool split_ = false;
  std::function<void()> onChange_;
};

}  // namespace qv::manager::arbor
