// The trigger-calibration dialog (modeless, API mode only): the trigger address offset, level and
// gain adjustments of one board and engine, sent before every start while the dialog is shown,
// and the loader of a whole calibration file.
#pragma once

#include <cstdint>
#include <string>

#include "QvTestDialogModel.h"
#include "QvTestToolContext.h"

namespace qv::qvtest {

class TriggerCalDialog : public DialogModel {
 public:
  static constexpr int kBoardCombo = 1093, kEngineCombo = 1123;
  static constexpr int kAddress = 1070, kLevel = 1071, kGain = 1072;
  static constexpr int kLoadFromFile = 4;

  explicit TriggerCalDialog(const ToolContext& context);

  // Command 155: shows the dialog (made at the first use) or hides it.
  void ShowOrHide();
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
  void OnClick(int id) override;
  void OnSelect(int id) override;
  void OnUpDown(int id, int delta) override;

 private:
  uint32_t Board() const { return static_cast<uint32_t>(std::max(Selected(kBoardCombo), 0)) + 1; }
  uint32_t Engine() const { return static_cast<uint32_t>(std::max(Selected(kEngineCombo), 0)) + 1; }

  ToolContext c_;
  bool made_ = false;
};

}  // namespace qv::qvtest
