// A dialog model shown as a Qt dialog: one widget per control, named by its control id, placed
// where the model says; what the user does goes to the model, and after each notification the
// widgets show the model's state again.
#pragma once

#include <QDialog>
#include <QTreeWidget>
#include <map>
#include <vector>

#include "QvDialogModel.h"

namespace qv::dialogs {

class QtDialog : public QDialog {
 public:
  // Builds the widgets and opens the model.
  QtDialog(DialogModel& model, QWidget* parent);

  // The widget of a control, or null.
  QWidget* Widget(int id) const;

  // Shows the model's state in the widgets (and ends the dialog when the model has ended).
  void Sync();

  // Moves and sizes the dialog (a window of its own) to the window rectangle of another, so that
  // it covers it; a dialog that cannot be made larger keeps its size.
  void Cover(const QWidget& other);

  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The control's widget, placed where the model says.
  QWidget* Build(const Control& control);
  // Every control where its dialog's size puts it (the controls that follow its edges).
  void PlaceControls();
  // A list's rows; its columns widen to show what changed whole.
  void SyncList(const Control& control, QTreeWidget& list);
  // A tree's items again when the model's differ from those shown; its selection.
  void SyncTree(const Control& control, QTreeWidget& tree);
  // Forwards a user action to the model, then shows the result.
  template <typename Action>
  void Forward(Action action);

  DialogModel& model_;
  std::map<int, QWidget*> widgets_;  // control id -> widget
  std::vector<QWidget*> placed_;     // the model's controls' widgets, in the model's order
  std::map<int, std::vector<TreeItem>> shownTrees_;  // control id -> the items a tree shows
  std::map<int, std::vector<QTreeWidgetItem*>> treeWidgets_;  // control id -> its items by index
  bool syncing_ = false;
};

// A pop-up menu at the pointer, modal: the command of the item chosen, 0 when none was.
int RunPopupMenu(const std::vector<MenuItem>& items, QWidget* parent);

}  // namespace qv::dialogs
