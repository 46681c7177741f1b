// The Debug menu's tools and the keys that send a driver parameter: firmware versions, the
// control pulse, master/slave aids, on-board histograms, and the dialogs for the self-test
// register, delay lines, calibration-source modes, calibration DACs and the EEPROM save flags.
// Each tool checks what the driver answers and reports a failure with the error box; a toggle
// changes its state only when the driver took the parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvTestToolContext.h"
#include "QvTestToolDialogs.h"

namespace qv::qvtest {

// Dialog 142: the self-test register's mode.
class SelfTestDialog : public ToolDialog {
 public:
  explicit SelfTestDialog(const ToolContext& context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override;

 private:
  ToolContext c_;
};

// Dialog 143: a delay line of channel 0 to 3.
class DelayLineDialog : public ToolDialog {
 public:
  explicit DelayLineDialog(const ToolContext& context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override;

 private:
  ToolContext c_;
};

// Dialog 160: the calibration-source mode of both channels of a board.
class CalibModeDialog : public ToolDialog {
 public:
  explicit CalibModeDialog(const ToolContext& context);

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnOk() override;

 private:
  ToolContext c_;
};

// Dialog 127 (modeless): one value into a calibration DAC. SEND keeps it open.
class SendDacDialog : public ToolDialog {
 public:
  explicit SendDacDialog(const ToolContext& context);

 protected:
  void OnOpen() override;
  void OnOk() override;
  void OnCancel() override;

 private:
  ToolContext c_;
};

// Dialog 1227: which items the board saves to, keeps in or clears from its EEPROM. Every opening
// starts from "preserve everything" (0x55555555).
class EepromFlagDialog : public ToolDialog {
 public:
  static constexpr uint32_t kPreserveAll = 0x55555555;
  static constexpr int kSetAllButton = 2001, kPreserveAllButton = 2002, kClearAllButton = 2003;

  explicit EepromFlagDialog(const ToolContext& context);
  // The flag word the boxes make: the checked boxes, and "preserve" for bits 17 to 0.
  uint32_t FlagWord() const;

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;

 private:
  void ShowWord(uint32_t word);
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
  // Shows the EEPROM dialog and, on "Save", sends the flag word.
  void SaveEeprom();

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

// The "Card #1" ... items of a board list (data: the board's 0-based index).
std::vector<ComboItem> CardItems(uint32_t boards);

}  // namespace qv::qvtest
