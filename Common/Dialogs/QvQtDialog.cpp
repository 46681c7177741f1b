/*
 * Shows a dialog model in Qt widgets and keeps the two in step. A user action arrives as a widget
 * signal, goes through Forward to the model's handler, and Sync then writes the model's state back
 * to the widgets. Text typed into an edit goes to the model alone, with no Sync after it. Sync
 * sets syncing_ while it writes, so signals raised by its own changes are not taken for user
 * actions. The constructor builds the widgets before it opens the model, because the first Sync
 * looks them up by control id.
 */
#include "QvQtDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qv::dialogs {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A text's lines end in CR LF as the system writes them; the toolkit breaks at LF alone.
QString LineText(const std::string& s) { return Text(s).replace("\r\n", "\n"); }

// Goes by width and height because QRect counts its right edge as inside: Place(10, 0, 20, 5) has
// right 30, while the last column of the QRect is 29.
QRect Geometry(const Rect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

QColor Colour(const Rgb& c) { return QColor(c.r, c.g, c.b); }

// A control the model draws: its paint plan on every paint, its size back to the model.
class PaintedControl : public QWidget {
 public:
  PaintedControl(DialogModel& model, int id, QWidget* parent) : QWidget(parent), model_(model), id_(id) {}

 protected:
  // Steps are painted in the plan's order, so a later one covers an earlier one where they
  // overlap.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    for (const PaintStep& step : model_.PaintPlan(id_)) {
      const QRect area = Geometry(step.rect);
      painter.fillRect(area, Colour(step.fill));
      if (step.border) {
        painter.setPen(Colour(*step.border));
        // A one-pixel outline reaches one pixel beyond the rectangle's width and height. Shrunk by
        // one, it stays inside the fill: an area 20 wide fills columns 0 to 19 and is framed on 0
        // and 19.
        painter.drawRect(area.adjusted(0, 0, -1, -1));
      }
    }
  }
  // Calls the model directly, since Forward would drop a size change that happens while Sync is
  // resizing the dialog.
  void resizeEvent(QResizeEvent*) override { model_.OnResized(id_, width(), height()); }

 private:
  DialogModel& model_;
  int id_;
};

}  // namespace

QtDialog::QtDialog(DialogModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setWindowTitle(Text(model.Title()));
  // Frames first, so that the controls inside them lie above.
  const std::vector<Control>& controls = model.Controls();
  // Sized beforehand because the two passes fill it out of order. Entry i must belong to control
  // i, as PlaceControls pairs them by index.
  placed_.resize(controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].kind == ControlKind::Group) placed_[i] = Build(controls[i]);
  }
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].kind != ControlKind::Group) placed_[i] = Build(controls[i]);
  }
  model_.Open();
  Sync();
}

// Creates the widget and connects its signals. Checked states, combo items, rows and edit contents
// are left to Sync, which runs once the model is open.
QWidget* QtDialog::Build(const Control& c) {
  QWidget* w = nullptr;
  const int id = c.id;
  switch (c.kind) {
    case ControlKind::Label: {
      auto* label = new QLabel(Text(c.text), this);
      label->setWordWrap(true);
      label->setAlignment(c.centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
      if (c.sunken) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      w = label;
      break;
    }
    case ControlKind::Group: w = new QGroupBox(Text(c.text), this); break;
    case ControlKind::Check: {
      auto* box = new QCheckBox(Text(c.text), this);
      // Qt emits clicked for the user's clicks but not for setChecked. The box has already toggled
      // itself by then; the Sync after Click shows whatever the model decided.
      connect(box, &QCheckBox::clicked, this, [this, id] { Forward([&] { model_.Click(id); }); });
      w = box;
      break;
    }
    case ControlKind::Radio: {
      auto* radio = new QRadioButton(Text(c.text), this);
      radio->setAutoExclusive(false);  // the dialog decides which buttons are checked
      // Without exclusivity, Qt unchecks a checked button that is clicked again. The Sync in
      // Forward restores the model's state.
      connect(radio, &QRadioButton::clicked, this, [this, id] { Forward([&] { model_.Click(id); }); });
      w = radio;
      break;
    }
    case ControlKind::Combo: {
      auto* combo = new QComboBox(this);
      // Qt emits activated only for a user's choice, also when the same item is chosen again, and
      // not for Sync's setCurrentIndex.
      connect(combo, &QComboBox::activated, this, [this, id](int index) { Forward([&] { model_.Select(id, index); }); });
      w = combo;
      break;
    }
    case ControlKind::Edit: {
      if (c.multiLine) {
        auto* text = new QPlainTextEdit(this);
        // Unlike a line edit's textEdited, textChanged also fires for setPlainText, so the
        // syncing_ test keeps Sync's own text from coming back as typing. The model receives LF
        // line ends here.
        connect(text, &QPlainTextEdit::textChanged, this, [this, id, text] {
          if (!syncing_) model_.Type(id, text->toPlainText().toStdString());
        });
        text->installEventFilter(this);
        w = text;
        break;
      }
      auto* edit = new QLineEdit(this);
      connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& text) {
        if (!syncing_) model_.Type(id, text.toStdString());
      });
      edit->installEventFilter(this);
      w = edit;
      break;
    }
    case ControlKind::List: {
      auto* list = new QTreeWidget(this);
      list->setRootIsDecorated(false);
      list->setSelectionBehavior(QAbstractItemView::SelectRows);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      QStringList titles;
      for (const ListColumn& column : c.columns) titles << Text(column.title);
      list->setHeaderLabels(titles);
      // A list box: one column without a title, as wide as its longest item or the list.
      const bool listBox = c.columns.size() == 1 && c.columns[0].title.empty();
      list->setHeaderHidden(listBox);
      for (size_t i = 0; i < c.columns.size(); ++i) list->setColumnWidth(static_cast<int>(i), listBox ? 0 : c.columns[i].width);
      // Fires for mouse and keyboard alike, and for Sync's own setCurrentItem, which Forward
      // drops. With no current item the model gets -1.
      connect(list, &QTreeWidget::currentItemChanged, this, [this, id, list](QTreeWidgetItem* item) {
        Forward([&] { model_.Select(id, item ? list->indexOfTopLevelItem(item) : -1); });
      });
      // The model sorts; the header only reports clicks and shows the model's arrow.
      connect(list, &QTreeWidget::itemDoubleClicked, this, [this, id] { Forward([&] { model_.DoubleClick(id); }); });
      // A right click selects the row under the pointer, then asks the model for its menu.
      list->setContextMenuPolicy(Qt::CustomContextMenu);
      connect(list, &QWidget::customContextMenuRequested, this, [this, id, list](const QPoint& at) {
        // Making another row current raises currentItemChanged, so the model has the new selection
        // before RightClick reaches it. A click below the rows leaves the selection as it was.
        if (QTreeWidgetItem* item = list->itemAt(at)) list->setCurrentItem(item);
        Forward([&] { model_.RightClick(id); });
      });
      // The header emits sectionClicked only when its sections are clickable. Qt's own sorting
      // stays off, so that a row's position remains its index in the model.
      list->header()->setSectionsClickable(true);
      connect(list->header(), &QHeaderView::sectionClicked, this,
              [this, id](int column) { Forward([&] { model_.HeaderClick(id, column); }); });
      w = list;
      break;
    }
    case ControlKind::Tree: {
      auto* tree = new QTreeWidget(this);
      tree->setHeaderHidden(true);
      tree->setSelectionMode(QAbstractItemView::SingleSelection);
      // An item's index in the model rides with it.
      connect(tree, &QTreeWidget::currentItemChanged, this, [this, id](QTreeWidgetItem* item) {
        Forward([&] { model_.Select(id, item ? item->data(0, Qt::UserRole).toInt() : -1); });
      });
      connect(tree, &QTreeWidget::itemDoubleClicked, this, [this, id] { Forward([&] { model_.DoubleClick(id); }); });
      w = tree;
      break;
    }
    case ControlKind::Progress: w = new QProgressBar(this); break;
    case ControlKind::Painted: w = new PaintedControl(model_, id, this); break;
    case ControlKind::Button: {
      auto* button = new QPushButton(Text(c.text), this);
      if (id == kIdOk) button->setDefault(true);
      connect(button, &QPushButton::clicked, this, [this, id] { Forward([&] { model_.Click(id); }); });
      w = button;
      break;
    }
  }
  w->setGeometry(Geometry(c.rect));
  // A control with id 0 gets no entry in widgets_, so Sync passes it over; only placed_ knows it.
  // The object name is how eventFilter gets from an edit back to its id.
  if (id != 0) {
    w->setObjectName(QString::number(id));
    widgets_[id] = w;
  }
  return w;
}

QWidget* QtDialog::Widget(int id) const {
  const auto it = widgets_.find(id);
  return it == widgets_.end() ? nullptr : it->second;
}

// Runs one notification and shows its result. What arrives during a Sync is an effect of that
// Sync's writes and is dropped; otherwise it would change the model halfway through being shown.
template <typename Action>
void QtDialog::Forward(Action action) {
  if (syncing_) return;
  action();
  Sync();
}

// Watches the edits on which Build installed it. The event is passed on, so the edit still handles
// its loss of focus. Qt also sends FocusOut when the whole window is deactivated, and LeaveEdit is
// called then too.
bool QtDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    const int id = watched->objectName().toInt();
    Forward([&] { model_.LeaveEdit(id); });
  }
  return QDialog::eventFilter(watched, event);
}

// Does not call QDialog::reject, which would hide the dialog at once. The model decides, and Sync
// ends the dialog only if the model has ended.
void QtDialog::reject() {
  Forward([&] { model_.Close(); });
}

void QtDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  PlaceControls();
}

void QtDialog::PlaceControls() {
  // With a model 400 wide and a dialog 460 wide, dx is 60: a control from 300 to 380 goes to 360
  // to 440 with Move and to 300 to 440 with Grow. Positions start from the model's rectangles, not
  // the widgets' present ones, so repeated resizing does not add up.
  const int dx = std::max(0, width() - model_.Width()), dy = std::max(0, height() - model_.Height());
  const auto along = [](Follow follow, int start, int end, int delta) {
    return follow == Follow::Move ? std::pair{start + delta, end + delta}
           : follow == Follow::Grow ? std::pair{start, end + delta}
                                    : std::pair{start, end};
  };
  // Every control, also a static text or frame without an id: a label left behind would lie over
  // the controls that moved.
  const std::vector<Control>& controls = model_.Controls();
  for (size_t i = 0; i < controls.size(); ++i) {
    const Control& c = controls[i];
    if (c.followX == Follow::Fixed && c.followY == Follow::Fixed) continue;
    const auto [left, right] = along(c.followX, c.rect.left, c.rect.right, dx);
    const auto [top, bottom] = along(c.followY, c.rect.top, c.rect.bottom, dy);
    placed_[i]->setGeometry(Geometry(Rect{left, top, right, bottom}));
  }
}

void QtDialog::Cover(const QWidget& other) {
  move(other.mapToGlobal(QPoint(0, 0)));
  // Sync has set the minimum to the model's size, so covering a smaller window does not squeeze
  // the controls.
  if (model_.Resizable()) resize(other.size().expandedTo(minimumSize()));
}

void QtDialog::Sync() {
  syncing_ = true;
  if (model_.Resizable()) {
    setMinimumSize(model_.Width(), model_.Height());
  } else {
    setFixedSize(model_.Width(), model_.Height());
  }
  for (const Control& c : model_.Controls()) {
    auto it = widgets_.find(c.id);
    if (it == widgets_.end()) continue;
    QWidget* w = it->second;
    w->setVisible(c.visible);
    w->setEnabled(c.enabled);
    if (w->toolTip() != LineText(c.toolTip)) w->setToolTip(LineText(c.toolTip));
    if (auto* label = qobject_cast<QLabel*>(w)) {
      label->setText(LineText(c.text));
    } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      radio->setText(Text(c.text));
      radio->setChecked(c.checked);
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
      box->setText(Text(c.text));
      box->setChecked(c.checked);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      QStringList items;
      for (const ComboItem& item : c.items) items << Text(item.text);
      QStringList shown;
      for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
      // Only texts are compared, as the widget holds nothing else of an item; a change in an
      // item's data alone needs no refill.
      if (shown != items) {
        combo->clear();
        combo->addItems(items);
      }
      combo->setCurrentIndex(c.selection);
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Setting the text moves the cursor and clears the undo history, so it is done only when the
      // contents differ.
      if (edit->text() != Text(c.text)) edit->setText(Text(c.text));
      edit->setReadOnly(c.readOnly);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(w)) {
      // The widget returns LF line ends. Compared with the model's raw "a\r\nb", its "a\nb" would
      // differ at every Sync and be rewritten each time.
      if (text->toPlainText() != LineText(c.text)) text->setPlainText(LineText(c.text));
      text->setReadOnly(c.readOnly);
    } else if (c.kind == ControlKind::Tree) {
      // Told apart by kind ahead of the cast below, because lists and trees are both QTreeWidgets.
      SyncTree(c, *static_cast<QTreeWidget*>(w));
    } else if (auto* list = qobject_cast<QTreeWidget*>(w)) {
      SyncList(c, *list);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      button->setText(Text(c.text));
    } else if (c.kind == ControlKind::Painted) {
      w->update();
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
      // Qt takes int, so 5000000000 is cut to 2147483647 and a negative maximum to 0. With a
      // maximum of 0, Qt shows a busy indicator.
      bar->setRange(0, static_cast<int>(std::clamp<int64_t>(c.progressMax, 0, INT32_MAX)));
      bar->setValue(static_cast<int>(std::clamp<int64_t>(c.progress, 0, INT32_MAX)));
    }
  }
  // Id 0 is never in widgets_, so no request means no change. TakeFocus clears the request, and
  // later Syncs leave the focus alone. As syncing_ is still set, an edit that loses the focus here
  // does not report it to the model.
  if (auto focus = widgets_.find(model_.TakeFocus()); focus != widgets_.end()) focus->second->setFocus();
  syncing_ = false;
  // The visibility test keeps the constructor's Sync from ending a dialog that has not been shown.
  if (model_.Ended() && isVisible()) done(model_.Accepted() ? QDialog::Accepted : QDialog::Rejected);
}

void QtDialog::SyncList(const Control& c, QTreeWidget& list) {
  bool changed = false;
  // Which rows go does not matter, since the loop below rewrites the remaining texts. A taken item
  // belongs to the caller, hence the delete.
  while (list.topLevelItemCount() > static_cast<int>(c.rows.size())) {
    delete list.takeTopLevelItem(0);
    changed = true;
  }
  while (list.topLevelItemCount() < static_cast<int>(c.rows.size())) {
    list.addTopLevelItem(new QTreeWidgetItem);
    changed = true;
  }
  for (size_t i = 0; i < c.rows.size(); ++i) {
    QTreeWidgetItem* item = list.topLevelItem(static_cast<int>(i));
    for (size_t col = 0; col < c.rows[i].size(); ++col) {
      const QString text = Text(c.rows[i][col]);
      if (item->text(static_cast<int>(col)) != text) {
        item->setText(static_cast<int>(col), text);
        changed = true;
      }
      const bool tipped = i < c.cellTips.size() && col < c.cellTips[i].size();
      item->setToolTip(static_cast<int>(col), tipped ? LineText(c.cellTips[i][col]) : QString());
    }
  }
  // A column is never narrower than its title and cells (nor than the dialog's width for it, nor
  // than the user made it), a list box's as wide as its longest item: the list scrolls sideways
  // to what does not fit.
  const bool listBox = list.isHeaderHidden();
  for (int col = 0; changed && col < list.columnCount(); ++col) {
    // Starting from the present width lets a column only widen: with 80 now, 60 in the dialog, a
    // title needing 70 and a widest cell of 95, it becomes 95. A list box starts from 0 and can
    // narrow again.
    int needed = listBox ? 0
                         : std::max({list.columnWidth(col), c.columns[static_cast<size_t>(col)].width,
                                     list.header()->sectionSizeHint(col)});
    for (int row = 0; row < list.topLevelItemCount(); ++row) {
      needed = std::max(needed, list.sizeHintForIndex(list.model()->index(row, col)).width());
    }
    list.setColumnWidth(col, needed);
  }
  list.setCurrentItem(c.selection >= 0 ? list.topLevelItem(c.selection) : nullptr);
  list.header()->setSortIndicatorShown(c.sortColumn >= 0);
  if (c.sortColumn >= 0) list.header()->setSortIndicator(c.sortColumn, c.sortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void QtDialog::SyncTree(const Control& c, QTreeWidget& tree) {
  std::vector<QTreeWidgetItem*>& items = treeWidgets_[c.id];
  // Rebuilding would collapse the branches the user has opened, so it happens only when the items
  // differ from the copy last shown.
  if (shownTrees_[c.id] != c.treeItems) {
    tree.clear();
    items.clear();
    for (size_t i = 0; i < c.treeItems.size(); ++i) {
      const TreeItem& source = c.treeItems[i];
      // A parent must come earlier in the list, where its widget item already exists; with any
      // other value, such as parent 5 for item 3, the item goes to the root.
      const bool nested = source.parent >= 0 && static_cast<size_t>(source.parent) < i;
      auto* item = nested ? new QTreeWidgetItem(items[static_cast<size_t>(source.parent)]) : new QTreeWidgetItem(&tree);
      item->setText(0, Text(source.text));
      item->setData(0, Qt::UserRole, static_cast<int>(i));
      items.push_back(item);
    }
    shownTrees_[c.id] = c.treeItems;
  }
  const bool selected = c.selection >= 0 && static_cast<size_t>(c.selection) < items.size();
  tree.setCurrentItem(selected ? items[static_cast<size_t>(c.selection)] : nullptr);
}

int RunPopupMenu(const std::vector<MenuItem>& items, QWidget* parent) {
  QMenu menu(parent);
  for (const MenuItem& item : items) {
    QAction* action = menu.addAction(Text(item.text));
    action->setData(item.command);
    action->setEnabled(item.enabled);
  }
  // The chosen action belongs to the menu, so its command is read before the menu is destroyed. A
  // command of 0 could not be told from no choice.
  const QAction* chosen = menu.exec(QCursor::pos());
  return chosen ? chosen->data().toInt() : 0;
}

}  // namespace qv::dialogs
