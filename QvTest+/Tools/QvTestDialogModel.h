// A dialog without its toolkit: the controls (by their resource ids) with their values, enabled
// and visible flags and item lists, and a handler per user notification. A tool derives one model
// per dialog; the shell shows any model through one generic binder, and tests drive a model by
// "clicking" its controls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::qvtest {

// The ids of a dialog's OK and Cancel buttons (closing the window counts as Cancel).
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

enum class ControlKind {
  Text,      // static text
  Edit,      // one-line edit with its label before it
  SpinEdit,  // edit with up-down buttons
  Check,     // check box
  Radio,     // radio button; the buttons of one group exclude each other
  Combo,     // drop-down list with its label before it
  Button,    // push button
  Progress,  // progress bar
};

struct Control {
  int id = 0;  // the resource id; 0 for static text
  ControlKind kind = ControlKind::Text;
  std::string label;  // the caption of a button or box, the static text, or the label of a field
  int row = -1;       // controls that share a row stand side by side; -1: a row of its own
  std::string group;  // the group box it sits in (radio buttons: also their exclusion group)
  std::string text;   // edit contents
  bool checked = false;
  std::vector<std::string> items;
  int selected = -1;
  int64_t progressMax = 100;
  int64_t progress = 0;
  bool enabled = true;
  bool visible = true;
};

// Controls as dialogs declare them.
Control TextControl(const std::string& text, int id = 0);
Control EditControl(int id, const std::string& label);
Control SpinControl(int id, const std::string& label);
Control CheckControl(int id, const std::string& label);
Control RadioControl(int id, const std::string& label, const std::string& group);
Control ComboControl(int id, const std::string& label);
Control ButtonControl(int id, const std::string& label);
Control ProgressControl(int id);

class DialogModel {
 public:
  DialogModel(int resourceId, std::string title);
  virtual ~DialogModel() = default;
  DialogModel(const DialogModel&) = delete;
  DialogModel& operator=(const DialogModel&) = delete;

  int ResourceId() const { return resourceId_; }
  const std::string& Title() const { return title_; }
  const std::vector<Control>& Controls() const { return controls_; }
  const Control& Find(int id) const;

  // The user's actions, as the view reports them.
  void Click(int id);  // buttons; check boxes toggle and radio buttons select first
  void EditChanged(int id, const std::string& text);
  void Select(int id, int index);
  void UpDown(int id, int delta);

  // Modal dialogs end; modeless ones are hidden by ending.
  bool Ended() const { return result_.has_value(); }
  int Result() const { return result_.value_or(0); }
  // A modeless dialog's window is shown (the host keeps this flag).
  bool Visible() const { return visible_; }
  void SetVisible(bool visible) { visible_ = visible; }
  // The control that should take the focus (0: none); the view clears it when it has moved it.
  int FocusRequest() const { return focus_; }
  void ClearFocusRequest() { focus_ = 0; }

  // The view redraws the model on this call (the model changed outside a notification).
  std::function<void()> onChanged;

  // Field access for tools and tests.
  const std::string& Text(int id) const { return Find(id).text; }
  bool Checked(int id) const { return Find(id).checked; }
  int Selected(int id) const { return Find(id).selected; }
  // The signed decimal number in an edit (blanks around it allowed), or nullopt.
  std::optional<int64_t> Number(int id) const;

 protected:
  Control& Add(Control control);
  Control& At(int id);
  void SetText(int id, std::string text) { At(id).text = std::move(text); }
  void SetLabel(int id, std::string label) { At(id).label = std::move(label); }
  void SetNumber(int id, int64_t value) { At(id).text = std::to_string(value); }
  // A radio button becomes the checked one of its group.
  void SetChecked(int id, bool checked);
  void SetItems(int id, std::vector<std::string> items, int selected);
  void Focus(int id) { focus_ = id; }
  // Starts a new showing: the dialog is no longer ended.
  void Reopen() { result_.reset(); }
  // Ends a modal dialog, hides a modeless one.
  void End(int result) {
    result_ = result;
    visible_ = false;
  }
  void Changed() {
    if (onChanged) onChanged();
  }

  // Handlers run after the control's own state has changed. The default click ends the dialog
  // with OK or Cancel.
  virtual void OnClick(int id);
  virtual void OnEditChanged(int /*id*/) {}
  virtual void OnSelect(int /*id*/) {}
  virtual void OnUpDown(int /*id*/, int /*delta*/) {}

 private:
  int resourceId_;
  std::string title_;
  std::vector<Control> controls_;
  std::optional<int> result_;
  bool visible_ = false;
  int focus_ = 0;
};

// Parses a signed decimal number with optional blanks around it.
std::optional<int64_t> ParseNumber(const std::string& text);

// Shows dialog models: the Qt shell's binder, or a test's script.
class IDialogHost {
 public:
  virtual ~IDialogHost() = default;
  // Shows the dialog and returns once the model has ended it.
  virtual void RunModal(DialogModel& dialog) = 0;
  // Shows or hides a modeless dialog, its window made at the first showing; the model's visible
  // flag follows.
  virtual void ShowModeless(DialogModel& dialog, bool show) = 0;
  // Runs fn later on the thread that shows the dialogs (a worker thread's progress); calls still
  // queued when the host ends are dropped.
  virtual void Post(std::function<void()> fn) = 0;
};

}  // namespace qv::qvtest
