/*
 * Keeps a dialog's controls as plain data and applies the user's actions to them without any
 * toolkit. The view reports an action through Click, EditChanged, Select or UpDown; the first
 * three update the control and then call the matching virtual handler, so a derived dialog sees
 * the new value. Lookup is by id through Find, which throws for an id the dialog does not have.
 * Setters used by the dialog itself change the data without calling handlers.
 */
#include "QvTestDialogModel.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace qv::qvtest {

namespace {

// Fields not set here keep the defaults of Control: enabled, visible, unchecked, nothing selected
// and a row of its own.
Control Make(ControlKind kind, int id, const std::string& label) {
  Control c;
  c.id = id;
  c.kind = kind;
  c.label = label;
  return c;
}

}  // namespace

Control TextControl(const std::string& text, int id) { return Make(ControlKind::Text, id, text); }
Control EditControl(int id, const std::string& label) { return Make(ControlKind::Edit, id, label); }
Control SpinControl(int id, const std::string& label) { return Make(ControlKind::SpinEdit, id, label); }
Control CheckControl(int id, const std::string& label) { return Make(ControlKind::Check, id, label); }
Control RadioControl(int id, const std::string& label, const std::string& group) {
  Control c = Make(ControlKind::Radio, id, label);
  c.group = group;
  return c;
}
Control ComboControl(int id, const std::string& label) { return Make(ControlKind::Combo, id, label); }
Control ButtonControl(int id, const std::string& label) { return Make(ControlKind::Button, id, label); }
Control ProgressControl(int id) { return Make(ControlKind::Progress, id, ""); }

DialogModel::DialogModel(int resourceId, std::string title) : resourceId_(resourceId), title_(std::move(title)) {}

// The reference points into a vector, so it holds only until the next Add, which may move all
// controls.
Control& DialogModel::Add(Control control) { return controls_.emplace_back(std::move(control)); }

// Returns the first match. Static texts may share id 0, so a text that must be changed later needs
// an id of its own.
const Control& DialogModel::Find(int id) const {
  auto it = std::find_if(controls_.begin(), controls_.end(), [id](const Control& c) { return c.id == id; });
  if (it == controls_.end()) throw std::out_of_range("no control " + std::to_string(id) + " in " + title_);
  return *it;
}

// The cast is sound because At is not const, so the model and its controls are not const either.
Control& DialogModel::At(int id) { return const_cast<Control&>(Find(id)); }

// Checking a radio button first clears its whole group, itself included, and then sets it.
// Unchecking one touches no other button, so a group can end up with none checked.
void DialogModel::SetChecked(int id, bool checked) {
  Control& control = At(id);
  if (control.kind == ControlKind::Radio && checked) {
    for (Control& other : controls_) {
      if (other.kind == ControlKind::Radio && other.group == control.group) other.checked = false;
    }
  }
  control.checked = checked;
}

void DialogModel::SetItems(int id, std::vector<std::string> items, int selected) {
  Control& control = At(id);
  control.items = std::move(items);
  control.selected = selected;
}

void DialogModel::Click(int id) {
  // OK and Cancel may have no button (closing the window is Cancel); every other id must exist.
  auto it = std::find_if(controls_.begin(), controls_.end(), [id](const Control& c) { return c.id == id; });
  if (it == controls_.end()) {
    if (id != IDOK && id != IDCANCEL) Find(id);  // throws: no such control
  } else {
    // A disabled or hidden control swallows the click before any change or handler, which also
    // keeps a disabled OK button from ending the dialog.
    if (!it->enabled || !it->visible) return;
    if (it->kind == ControlKind::Check) SetChecked(id, !it->checked);
    if (it->kind == ControlKind::Radio) SetChecked(id, true);
  }
  OnClick(id);
}

// An override that does not pass OK and Cancel on to this must call End itself, or the dialog
// stays open.
void DialogModel::OnClick(int id) {
  if (id == IDOK || id == IDCANCEL) End(id);
}

void DialogModel::EditChanged(int id, const std::string& text) {
  At(id).text = text;
  OnEditChanged(id);
}

// Index -1 clears the selection; with an empty list it is the one index accepted. Other values out
// of range are ignored without a handler call.
void DialogModel::Select(int id, int index) {
  Control& control = At(id);
  if (index < -1 || index >= static_cast<int>(control.items.size())) return;
  control.selected = index;
  OnSelect(id);
}

void DialogModel::UpDown(int id, int delta) { OnUpDown(id, delta); }

std::optional<int64_t> DialogModel::Number(int id) const { return ParseNumber(Find(id).text); }

// Trims blanks and tabs, then requires the rest to be one number: " +12 " gives 12, while "12x", a
// lone "+" and a value too large for 64 bits give nullopt. The plus is skipped by hand because
// from_chars does not accept it.
std::optional<int64_t> ParseNumber(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = text.find_last_not_of(" \t");
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  if (*begin == '+') ++begin;
  int64_t value = 0;
  const auto [ptr, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace qv::qvtest
