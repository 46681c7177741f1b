// What the tools' dialogs add to the program's dialog models (Dialogs/): modeless dialogs, calls
// posted from a worker thread, radio-button groups, and a layout that places the controls a row at
// a time.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "QvTestConfigDialogs.h"
#include "QvTestDialogModel.h"

namespace qv::qvtest {

class IToolDialogHost : public IDialogHost {
 public:
  // Shows or hides a modeless dialog; its window is made, and the model opened, at the first
  // showing.
  virtual void Show(DialogModel& dialog, bool show) = 0;
  // The model changed outside a user action (a commit read values into it): show it again.
  virtual void Changed(DialogModel& dialog) = 0;
  // Runs fn later on the dialogs' thread (a worker's progress), then shows the open dialogs again.
  // Calls still queued when the host ends are dropped.
  virtual void Post(std::function<void()> fn) = 0;
};

// A dialog's size and controls, as RowLayout places them.
struct DialogLayout {
  int width = 0;
  int height = 0;
  std::vector<Control> controls;
};

// A dialog of the tools: radio groups, and OK and Cancel ending it unless the dialog says more.
class ToolDialog : public DialogModel {
 public:
  ToolDialog(std::string title, DialogLayout layout)
      : DialogModel(std::move(title), layout.width, layout.height, std::move(layout.controls)) {}

 protected:
  void OnOk() override { End(true); }
  void OnCancel() override { End(false); }
  // Checks one radio button of a group and clears the others.
  void CheckRadio(std::span<const int> group, int id);
  // The index in the group of its checked button (0 when none is).
  size_t CheckedRadio(std::span<const int> group) const;
};

// Places a dialog's controls a row at a time from the top left; within a row each control takes
// the width given (0: the rest of the row). Frames (group boxes) enclose the rows between
// BeginFrame and EndFrame.
class RowLayout {
 public:
  struct Cell {
    Control control;
    int width = 0;
  };

  explicit RowLayout(int width) : width_(width) {}

  RowLayout& Row(std::vector<Cell> cells, int height = 22);
  RowLayout& BeginFrame(const char* title);
  RowLayout& EndFrame();
  // The dialog: its controls with OK and Cancel (the captions given; no OK button for null) at
  // the bottom right.
  DialogLayout Finish(const char* ok = "OK", const char* cancel = "Cancel");

 private:
  int width_;
  int y_ = 10;
  int indent_ = 10;
  std::vector<Control> controls_;
  std::vector<std::pair<const char*, int>> frames_;  // open frames: title and top
};

}  // namespace qv::qvtest
