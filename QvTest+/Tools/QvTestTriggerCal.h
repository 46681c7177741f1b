// The trigger-calibration dialog (modeless, API mode only): the trigger address offset, level and
// gain adjustments of one board and engine, sent before every start while the dialog is shown,
// and the loader of a whole calibration file.
#pragma once

#include <cstdint>
#include <string>

#include "QvTestToolContext.h"
#include "QvTestToolDialogs.h"

namespace qv::qvtest {

class TriggerCalDialog : public ToolDialog {
 public:
  static constexpr int kBoardCombo = 1093, kEngineCombo = 1123;
  static constexpr int kAddress = 1070, kLevel = 1071, kGain = 1072;
  static constexpr int kLoadFromFile = 4;
  // The up-down buttons beside an edit.
  static constexpr int UpButton(int edit) { return edit * 10 + 1; }
  static constexpr int DownButton(int edit) { return edit * 10 + 2; }

  explicit TriggerCalDialog(const ToolContext& context);

  // Command 155: shows the dialog (made at the first use) or hides it.
  void ShowOrHide();
  bool Visible() const { return visible_; }
  // Reads the three adjustments of a board and engine (1-based) into the edits; nothing unless the
  // dialog is shown or force is set.
  void ReadTriggerCalValues(uint32_t board, uint32_t engine, bool force = false);
  // Before a start, while the dialog is shown: sends the edits' values, reads each back, commits.
  void ApplyTriggerCalValues();
  // After a commit: the values of the selected board and engine again.
  void Refresh();
  // "Load From File".
  void LoadTriggerCalibrationFile();

 protected:
  void OnOpen() override;
  void OnClicked(int id) override;
  void OnSelected(int id) override;
  void OnCancel() override;  // "Close" hides the dialog

 private:
  uint32_t Board() const { return static_cast<uint32_t>(SelectedData(kBoardCombo).value_or(0)) + 1; }
  uint32_t Engine() const { return static_cast<uint32_t>(SelectedData(kEngineCombo).value_or(0)) + 1; }
  // One step of an up-down button: the address wraps within 0..255, the level within 0..4095.
  void Step(int edit, int delta);

  ToolContext c_;
  bool visible_ = false;
};

}  // namespace qv::qvtest
