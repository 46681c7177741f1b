/*
 * Keeps a dialog's controls and outcome apart from any drawing. User actions such as Click, Select
 * and Type first pass Live, which turns them away once the dialog has ended or when the control is
 * disabled or hidden; then they change the control and, except for Type, call a handler. Setters
 * used by the program skip both the check and the handlers. End records the outcome and Open
 * clears it, so a model can be shown again. The free functions at the end build the controls that
 * the constructor takes.
 */
#include "QvDialogModel.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace qv::dialogs {

DialogModel::DialogModel(std::string title, int width, int height, std::vector<Control> controls)
    : title_(std::move(title)), width_(width), height_(height), controls_(std::move(controls)) {}

// Id 0 is refused even though controls may carry it, because Group gives it to every frame. With
// duplicate ids the first control wins; an unknown id throws.
const Control& DialogModel::At(int id) const {
  auto it = std::find_if(controls_.begin(), controls_.end(), [id](const Control& c) { return c.id == id; });
  if (id == 0 || it == controls_.end()) throw std::out_of_range("no control " + std::to_string(id));
  return *it;
}

// Shares the lookup and its exceptions with At. Casting const away is sound because this method is
// itself non-const.
Control& DialogModel::Mutable(int id) { return const_cast<Control&>(At(id)); }

// The lookup comes first, so an unknown id throws even after the dialog has ended.
bool DialogModel::Live(int id) const {
  const Control& c = At(id);
  return !ended_ && c.enabled && c.visible;
}

void DialogModel::Open() {
  // Cleared before OnOpen, so that a handler which ends the dialog at once is not overruled.
  // Control contents stay as they were.
  ended_ = accepted_ = false;
  OnOpen();
}

// The control changes before OnClicked, so the handler sees the new state. OK and Cancel go to
// their own handlers and never reach OnClicked.
void DialogModel::Click(int id) {
  if (!Live(id)) return;
  Control& c = Mutable(id);
  switch (c.kind) {
    case ControlKind::Check: c.checked = !c.checked; break;
    case ControlKind::Radio: c.checked = true; break;
    case ControlKind::Button:
      if (id == kIdOk) return OnOk();
      if (id == kIdCancel) return OnCancel();
      break;
    default: break;
  }
  OnClicked(id);
}

void DialogModel::Select(int id, int index) {
  if (!Live(id)) return;
  Control& c = Mutable(id);
  const size_t count = c.kind == ControlKind::List ? c.rows.size() : c.kind == ControlKind::Tree ? c.treeItems.size() : c.items.size();
  // An index outside the control's entries clears the selection: with 3 rows, index 3 becomes -1.
  // The handler is called either way.
  c.selection = index >= 0 && static_cast<size_t>(index) < count ? index : -1;
  OnSelected(id);
}

void DialogModel::HeaderClick(int id, int column) {
  if (!Live(id) || column < 0 || column >= static_cast<int>(At(id).columns.size())) return;
  OnHeaderClicked(id, column);
}

void DialogModel::DoubleClick(int id) {
  if (Live(id)) OnDoubleClicked(id);
}

void DialogModel::RightClick(int id) {
  if (Live(id)) OnRightClicked(id);
}

void DialogModel::SetRows(int id, std::vector<std::vector<std::string>> rows) {
  Control& c = Mutable(id);
  c.rows = std::move(rows);
  // Tips and selection refer to the old rows by position and would point at the wrong ones.
  c.cellTips.clear();
  c.selection = -1;
}

void DialogModel::SetSortIndicator(int id, int column, bool descending) {
  Control& c = Mutable(id);
  c.sortColumn = column;
  c.sortDescending = descending;
}

void DialogModel::SetTreeItems(int id, std::vector<TreeItem> items) {
  Control& c = Mutable(id);
  c.treeItems = std::move(items);
  c.selection = -1;
}

void DialogModel::Type(int id, const std::string& text) {
  if (!Live(id) || At(id).readOnly) return;
  Mutable(id).text = text;
}

void DialogModel::LeaveEdit(int id) {
  if (Live(id)) OnFocusLost(id);
}

void DialogModel::Close() {
  // Takes the Cancel path without asking Live, so closing works even if the Cancel button is
  // disabled or absent.
  if (!ended_) OnCancel();
}

void DialogModel::End(bool accepted) {
  ended_ = true;
  accepted_ = accepted;
}

// Reads a leading number and ignores what follows: "  -12abc" gives -12, while empty text or "--5"
// gives 0. Values too large for the type stop at its limits.
int64_t DialogModel::Number(int id) const {
  const std::string& s = Text(id);
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const int digit = s[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. For 922337203685477580, a
    // next digit 7 still fits and gives the maximum; 8 does not.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

bool DialogModel::Resizable() const {
  return std::any_of(controls_.begin(), controls_.end(),
                     [](const Control& c) { return c.followX != Follow::Fixed || c.followY != Follow::Fixed; });
}

void DialogModel::SetItems(int id, std::vector<ComboItem> items) {
  Control& c = Mutable(id);
  c.items = std::move(items);
  c.selection = -1;
}

std::optional<int64_t> DialogModel::SelectedData(int id) const {
  const Control& c = At(id);
  // Also covers lists and trees, whose selection counts rows or tree items: with no combo items
  // there is no data to return.
  if (c.selection < 0 || c.selection >= static_cast<int>(c.items.size())) return std::nullopt;
  return c.items[c.selection].data;
}

// Picks the first item with that data. If none has it, the old selection is lost too and the
// result is false.
bool DialogModel::SelectData(int id, int64_t data) {
  Control& c = Mutable(id);
  auto it = std::find_if(c.items.begin(), c.items.end(), [data](const ComboItem& i) { return i.data == data; });
  c.selection = it == c.items.end() ? -1 : static_cast<int>(it - c.items.begin());
  return c.selection >= 0;
}

namespace {

Control Make(int id, ControlKind kind, const char* text, Rect rect) {
  Control c;
  c.id = id;
  c.kind = kind;
  c.rect = rect;
  c.text = text;
  return c;
}

}  // namespace

Control Label(int id, const char* text, Rect rect) { return Make(id, ControlKind::Label, text, rect); }
Control Group(const char* text, Rect rect) { return Make(0, ControlKind::Group, text, rect); }
Control Check(int id, const char* text, Rect rect) { return Make(id, ControlKind::Check, text, rect); }
Control Radio(int id, const char* text, Rect rect) { return Make(id, ControlKind::Radio, text, rect); }
Control Combo(int id, Rect rect) { return Make(id, ControlKind::Combo, "", rect); }
Control Edit(int id, Rect rect) { return Make(id, ControlKind::Edit, "", rect); }
Control Button(int id, const char* text, Rect rect) { return Make(id, ControlKind::Button, text, rect); }

Control List(int id, Rect rect, std::vector<ListColumn> columns) {
  Control c = Make(id, ControlKind::List, "", rect);
  c.columns = std::move(columns);
  return c;
}

Control Tree(int id, Rect rect) { return Make(id, ControlKind::Tree, "", rect); }
Control Progress(int id, Rect rect) { return Make(id, ControlKind::Progress, "", rect); }
Control Painted(int id, Rect rect) { return Make(id, ControlKind::Painted, "", rect); }

std::vector<Control> OkCancel(int left, int top) {
  // The two ids matter more than the captions, as Click routes by them. With left at 100, Cancel
  // is placed at 186.
  return {Button(kIdOk, "OK", Place(left, top, 80, 26)), Button(kIdCancel, "Cancel", Place(left + 86, top, 80, 26))};
}

// Works on its own copy, so it can wrap a builder call directly inside a control list.
Control Following(Control control, Follow x, Follow y) {
  control.followX = x;
  control.followY = y;
  return control;
}

}  // namespace qv::dialogs
