// A dialog without its toolkit: its controls (values, enabled and visible flags, item lists, list
// rows) and a handler per control notification. The Qt dialog builds its widgets from the controls,
// forwards what the user does and shows the controls' state again after each notification; tests
// drive the same model directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QvDialogGeometry.h"

namespace qv::dialogs {

// Painted: a control the dialog draws itself, as a paint plan (PaintPlan).
enum class ControlKind { Label, Group, Check, Radio, Combo, Edit, List, Tree, Button, Progress, Painted };

// One step of a painted control's drawing: the rectangle filled, then framed when it has a border.
struct PaintStep {
  Rect rect;
  Rgb fill;
  std::optional<Rgb> border;
  bool operator==(const PaintStep&) const = default;
};

// The buttons every dialog has.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

struct ComboItem {
  std::string text;
  int64_t data = 0;
  bool operator==(const ComboItem&) const = default;
};

// An item of a pop-up menu: the command it answers, greyed when not enabled.
struct MenuItem {
  int command = 0;
  std::string text;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

// An item of a tree: its text, its parent (an earlier item's index, -1 at the root) and the data
// the dialog keeps with it.
struct TreeItem {
  std::string text;
  int parent = -1;
  int64_t data = -1;
  bool operator==(const TreeItem&) const = default;
};

struct ListColumn {
  std::string title;
  int width = 0;  // the least width; the column widens to show its title and cells whole (a
                  // list box's one untitled column is as wide as its longest item)
};

// How a control follows its dialog when the dialog is made larger than its size: along each axis it
// keeps its place (Fixed), moves with the far edge (Move), or grows with it (Grow).
enum class Follow : uint8_t { Fixed, Move, Grow };

struct Control {
  int id = 0;  // 0: a static text or frame the dialog never addresses
  ControlKind kind = ControlKind::Label;
  Rect rect;         // in the dialog's client area, pixels
  std::string text;  // the caption, or an edit's contents
  std::string toolTip;  // shown while the pointer rests on the control
  Follow followX = Follow::Fixed, followY = Follow::Fixed;
  bool sunken = false;   // labels: in a sunken frame
  bool centred = false;  // labels: each line centred
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  bool readOnly = false;          // edits
  bool multiLine = false;         // edits: several lines ("\r\n" or "\n" between them), wrapped
  std::vector<ComboItem> items;   // combos
  int selection = -1;             // combos, lists and trees: the selected item or row, -1 none
  std::vector<ListColumn> columns;                  // lists
  std::vector<std::vector<std::string>> rows;       // lists: one text per column
  std::vector<std::vector<std::string>> cellTips;   // lists: a tool tip per cell, as rows (may be shorter)
  std::vector<TreeItem> treeItems;                  // trees: each item after its parent
  int sortColumn = -1;                              // lists: the header's sort arrow (-1 none)
  bool sortDescending = false;
  int64_t progress = 0, progressMax = 100;          // progress bars
};

class DialogModel {
 public:
  DialogModel(std::string title, int width, int height, std::vector<Control> controls);
  virtual ~DialogModel() = default;
  DialogModel(const DialogModel&) = delete;
  DialogModel& operator=(const DialogModel&) = delete;

  const std::string& Title() const { return title_; }
  // The dialog's size; one with a control that follows its edges may be made larger.
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Resizable() const;
  const std::vector<Control>& Controls() const { return controls_; }
  const Control& At(int id) const;
  bool Ended() const { return ended_; }
  bool Accepted() const { return accepted_; }

  // The dialog opens (again: a model may be kept between showings): its controls take their values.
  void Open();
  // What the user does, as the toolkit reports it. Each changes the control as the toolkit does,
  // then notifies the dialog; disabled and hidden controls take nothing.
  void Click(int id);                          // check boxes toggle, radio buttons check, buttons
  void Select(int id, int index);              // a combo item, a list row or a tree item (-1: none)
  void Type(int id, const std::string& text);  // an edit's new contents
  void LeaveEdit(int id);                      // an edit lost the focus
  void HeaderClick(int id, int column);        // a list's column header
  void DoubleClick(int id);                    // a list's selected row, a tree's selected item
  void RightClick(int id);                     // a list's selected row: its context menu
  void Close();                                // the window's close box or Escape: Cancel
  // How a painted control looks now, in its own coordinates.
  virtual std::vector<PaintStep> PaintPlan(int) const { return {}; }
  // A painted control's size changed (the toolkit lays the dialog out).
  virtual void OnResized(int, int /*width*/, int /*height*/) {}
  // The control that is to take the focus, once (0: none).
  int TakeFocus() { return std::exchange(focus_, 0); }

 protected:
  virtual void OnOpen() = 0;
  virtual void OnClicked(int) {}
  virtual void OnSelected(int) {}
  virtual void OnFocusLost(int) {}
  virtual void OnHeaderClicked(int /*id*/, int /*column*/) {}
  virtual void OnDoubleClicked(int) {}
  virtual void OnRightClicked(int) {}
  virtual void OnOk() = 0;
  virtual void OnCancel() = 0;
  void End(bool accepted);
  void Focus(int id) { focus_ = id; }

  Control& Mutable(int id);
  void SetText(int id, std::string text) { Mutable(id).text = std::move(text); }
  void SetNumber(int id, int64_t value) { SetText(id, std::to_string(value)); }
  const std::string& Text(int id) const { return At(id).text; }
  // An edit's contents read as a signed decimal number: leading blanks, a sign, digits; 0 when
  // there is none, saturated when it does not fit.
  int64_t Number(int id) const;
  bool Checked(int id) const { return At(id).checked; }
  void SetChecked(int id, bool checked) { Mutable(id).checked = checked; }
  void Enable(int id, bool enabled) { Mutable(id).enabled = enabled; }
  void Show(int id, bool visible) { Mutable(id).visible = visible; }
  void SetItems(int id, std::vector<ComboItem> items);
  // A list's rows (the selection cleared) and the arrow its header shows.
  void SetRows(int id, std::vector<std::vector<std::string>> rows);
  void SetSortIndicator(int id, int column, bool descending);
  // A tree's items (the selection cleared).
  void SetTreeItems(int id, std::vector<TreeItem> items);
  // A list's cell tool tips, row by row as its rows.
  void SetCellToolTips(int id, std::vector<std::vector<std::string>> tips) { Mutable(id).cellTips = std::move(tips); }
  void SetToolTip(int id, std::string tip) { Mutable(id).toolTip = std::move(tip); }
  // The data of the selected item, if any.
  std::optional<int64_t> SelectedData(int id) const;
  // Selects the first item with that data; none when there is no such item. False when none.
  bool SelectData(int id, int64_t data);
  void Resize(int width, int height) {
    width_ = width;
    height_ = height;
  }

 private:
  bool Live(int id) const;

  std::string title_;
  int width_, height_;
  std::vector<Control> controls_;
  bool ended_ = false;
  bool accepted_ = false;
  int focus_ = 0;
};

// Short builders for the control tables of the dialogs. A label's text wraps at blanks and line
// breaks, as a dialog's static texts do.
Control Label(int id, const char* text, Rect rect);
Control Group(const char* text, Rect rect);
Control Check(int id, const char* text, Rect rect);
Control Radio(int id, const char* text, Rect rect);
Control Combo(int id, Rect rect);
Control Edit(int id, Rect rect);
Control Button(int id, const char* text, Rect rect);
Control List(int id, Rect rect, std::vector<ListColumn> columns);
Control Tree(int id, Rect rect);
Control Progress(int id, Rect rect);
Control Painted(int id, Rect rect);
// OK and Cancel side by side from the point given.
std::vector<Control> OkCancel(int left, int top);
// The control, following the dialog's far edges as given.
Control Following(Control control, Follow x, Follow y);

// A rectangle from its position and size.
inline Rect Place(int x, int y, int width, int height) { return Rect{x, y, x + width, y + height}; }
// A rectangle of a dialog template, given in dialog units, in pixels (the units of an 8-point
// dialog font: 1.75 pixels across, 1.875 down).
inline Rect Units(int x, int y, int width, int height) {
  const auto across = [](int units) { return units * 7 / 4; };
  const auto down = [](int units) { return units * 15 / 8; };
  return Place(across(x), down(y), across(width), down(height));
}

}  // namespace qv::dialogs
