// The Debug menu's tools and the keys that send a driver parameter: firmware versions, the
// control pulse, master/slave aids, on-board histograms, and the dialogs for the self-test
// register, delay lines, calibration-source modes, calibration DACs and the EEPROM save flags.
// Each tool checks what the driver answers and reports a failure with the error box; a toggle
// changes its state only when the driver took the parameter.
#pragma once

#include <cstdint>
#include <string>

#include "QvTestDialogModel.h"
#include "QvTestToolContext.h"

namespace qv::qvtest {

// Dialog 142: the self-test register's mode.
class SelfTestDialog : public DialogModel {
 public:
  explicit SelfTestDialog(const ToolContext& context);
  void Run();

 protected:
  void OnClick(int id) override;

 private:
  ToolContext c_;
};

// Dialog 143: a delay line of channel 0 to 3.
class DelayLineDialog : public DialogModel {
 public:
  explicit DelayLineDialog(const ToolContext& context);
  void Run();

 protected:
  void OnClick(int id) override;

 private:
  ToolContext c_;
};

// Dialog 160: the calibration-source mode of both channels of a board.
class CalibModeDialog : public DialogModel {
 public:
  explicit CalibModeDialog(const ToolContext& context);
  void Run();

 protected:
  void OnClick(int id) override;

 private:
  ToolContext c_;
};

// Dialog 127 (modeless): one value into a calibration DAC.
class SendDacDialog : public DialogModel {
 public:
  explicit SendDacDialog(const ToolContext& context);
  void Show();

 protected:
  void OnClick(int id) override;

 private:
  ToolContext c_;
  bool made_ = false;
};

// Dialog 1227: which items the board saves to, keeps in or clears from its EEPROM. Every showing
// starts from "preserve everything" (0x55555555).
class EepromFlagDialog : public DialogModel {
 public:
  static constexpr uint32_t kPreserveAll = 0x55555555;

  explicit EepromFlagDialog(const ToolContext& context);
  // Shows the dialog and, on "Save", sends the flag word.
  void Run();
  // The flag word the boxes make: the checked boxes, and "preserve" for bits 17 to 0.
  uint32_t FlagWord() const;

 protected:
  void OnClick(int id) override;

 private:
  void ShowWord(uint32_t word);

  ToolContext c_;
};

class DebugTools {
 public:
  explicit DebugTools(const ToolContext& context);
  // Registers the commands and dialogs with the program.
  void Install();

  void FirmwareInfo();
  void ControlPulse();
  void MsSyncPulse();
  void MsOffsetAdjust();
  void ExtTrigCalib();
  // Ctrl+H (variant 0) and Ctrl+J (variant 1).
  void ToggleHistogram(uint8_t variant);

  bool SyncPulseOn() const { return syncPulse_; }
  bool OffsetAdjustOn() const { return offsetAdjust_; }
  bool ExtTrigCalibOn() const { return extTrigCalib_; }

 private:
  // Reports a failed send; true when the driver took the parameter.
  bool Check(QV_STATUS status, const char* caption);
  void ShowCheck(int command, bool checked);

  ToolContext c_;
  SelfTestDialog selfTest_;
  DelayLineDialog delayLine_;
  CalibModeDialog calibMode_;
  SendDacDialog sendDac_;
  EepromFlagDialog eeprom_;
  bool syncPulse_ = false;
  bool offsetAdjust_ = true;
  bool extTrigCalib_ = false;
};

// The "Card #1" ... lines of a board list.
std::vector<std::string> CardItems(uint32_t boards);

}  // namespace qv::qvtest
