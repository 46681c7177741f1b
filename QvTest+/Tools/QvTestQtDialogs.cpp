/*
 * Shows a dialog model as a Qt window and keeps the two in step. A user action goes to the model
 * first; Served then closes or hides the window if the model has ended, or else has Refresh copy
 * the model's state back into the widgets, so the model decides what is shown. Refresh finds
 * widgets by control id and casts them by kind, so the controls' ids and kinds must stay as they
 * were when Build ran. The host makes a window for the length of a modal run, and keeps one for
 * each modeless model.
 */
#include "QvTestQtDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <list>
#include <cstdint>

namespace qv::qvtest {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

QString Name(int id) { return QString::number(id); }

}  // namespace

ModelDialog::ModelDialog(DialogModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setWindowTitle(Text(model.Title()));
  setObjectName(Name(model.ResourceId()));
  // The order matters: Refresh needs the widgets Build makes, and the model may call back only
  // once both are done.
  Build();
  Refresh();
  model_.onChanged = [this] { Refresh(); };
}

// The callback captures this window, so it is cleared before the model could call a window that is
// gone.
ModelDialog::~ModelDialog() { model_.onChanged = nullptr; }

void ModelDialog::Build() {
  // Each column (the dialog, or a group box) is a grid: the controls of one row stand in its
  // cells from the left, so that rows alike line up; a control on a row of its own spans it.
  struct Column {
    QGridLayout* grid;
    // Starts before the first row, so that the column's first control opens row 0.
    int row = -1;
    int cell = 0;
  };
  auto* main = new QVBoxLayout(this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  // Controls outside group boxes after a group box go into a new grid below it.
  std::list<Column> tops;
  // The list and the map both keep their elements in place as they grow, so the column pointer
  // taken below stays valid.
  std::map<std::string, Column> groups;
  bool groupLast = true;
  int rowNumber = -1;
  std::string rowGroup;
  for (const Control& c : model_.Controls()) {
    Column* column = nullptr;
    if (!c.group.empty()) {
      auto group = groups.find(c.group);
      if (group == groups.end()) {
        auto* box = new QGroupBox(Text(c.group), this);
        main->addWidget(box);
        group = groups.emplace(c.group, Column{new QGridLayout(box)}).first;
        groupLast = true;
      }
      column = &group->second;
    } else {
      // A fresh grid starts only when a new group box has been added since the last ungrouped
      // control, which keeps the model's order from top to bottom. A control that joins an
      // existing box does not count as such a change.
      if (groupLast) {
        tops.push_back(Column{new QGridLayout});
        main->addLayout(tops.back().grid);
        groupLast = false;
      }
      column = &tops.back();
    }
    // OK and Cancel go to the button row at the bottom and leave the row tracking untouched,
    // wherever they stand among the controls.
    const bool dialogButton = c.kind == ControlKind::Button && (c.id == IDOK || c.id == IDCANCEL);
    const bool ownRow = c.row < 0;
    if (!dialogButton) {
      // Only a change of row number counts, not its value: controls of one column with rows 3, 3
      // and 5 land in grid rows 0, 0 and 1. A negative row opens a new one each time.
      if (ownRow || c.row != rowNumber || c.group != rowGroup || column->row < 0) {
        ++column->row;
        column->cell = 0;
      }
      rowNumber = c.row;
      rowGroup = c.group;
    }
    auto place = [&](QWidget* widget, bool last) {
      if (dialogButton) return buttons->addWidget(widget);
      // A column span of -1 reaches the grid's right edge. Labels are placed with last false, so
      // only the control itself stretches.
      column->grid->addWidget(widget, column->row, column->cell++, 1, last && ownRow ? -1 : 1);
    };
    // The handlers below run long after this loop, so they capture the id by value.
    const int id = c.id;
    if (!c.label.empty() && (c.kind == ControlKind::Edit || c.kind == ControlKind::SpinEdit || c.kind == ControlKind::Combo)) {
      auto* label = new QLabel(Text(c.label), this);
      place(label, false);
      labels_[id] = label;
    }
    QWidget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::Text: widget = new QLabel(Text(c.label), this); break;
      case ControlKind::Edit: {
        auto* edit = new QLineEdit(this);
        // textEdited reports typing only, not setText, so a redraw does not come back to the model
        // as an edit.
        connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& text) {
          model_.EditChanged(id, text.toStdString());
          Served();
        });
        widget = edit;
        break;
      }
      case ControlKind::SpinEdit: {
        // An edit with its up and down buttons, which step the value as the model says.
        widget = new QWidget(this);
        auto* layout = new QHBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* edit = new QLineEdit(widget);
        edit->setObjectName(Name(id) + ".edit");
        connect(edit, &QLineEdit::textEdited, this, [this, id](const QString& text) {
          model_.EditChanged(id, text.toStdString());
          Served();
        });
        layout->addWidget(edit);
        for (const auto& [arrow, delta] : {std::pair{Qt::UpArrow, 1}, {Qt::DownArrow, -1}}) {
          auto* button = new QToolButton(widget);
          button->setArrowType(arrow);
          button->setObjectName(Name(id) + (delta > 0 ? ".up" : ".down"));
          connect(button, &QToolButton::clicked, this, [this, id, delta = delta] {
            model_.UpDown(id, delta);
            Served();
          });
          layout->addWidget(button);
        }
        break;
      }
      case ControlKind::Check:
      case ControlKind::Radio: {
        QAbstractButton* box = c.kind == ControlKind::Check ? static_cast<QAbstractButton*>(new QCheckBox(Text(c.label), this))
                                                           : new QRadioButton(Text(c.label), this);
        // The model decides which radio button of a group is checked.
        box->setAutoExclusive(false);
        // Qt has already toggled the button when clicked arrives; the redraw in Served then sets
        // it to what the model says.
        connect(box, &QAbstractButton::clicked, this, [this, id] {
          model_.Click(id);
          Served();
        });
        widget = box;
        break;
      }
      case ControlKind::Combo: {
        auto* list = new QComboBox(this);
        // activated reports the user's choice only, so filling the list or setting its index in
        // Refresh does not reach the model.
        connect(list, &QComboBox::activated, this, [this, id](int index) {
          model_.Select(id, index);
          Served();
        });
        widget = list;
        break;
      }
      case ControlKind::Button: {
        auto* button = new QPushButton(Text(c.label), this);
        // Otherwise Enter would press whichever button has the focus instead of OK.
        button->setAutoDefault(false);
        button->setDefault(id == IDOK);
        connect(button, &QPushButton::clicked, this, [this, id] {
          model_.Click(id);
          Served();
        });
        widget = button;
        break;
      }
      case ControlKind::Progress: widget = new QProgressBar(this); break;
    }
    // Controls with id 0 share one entry in widgets_, so they cannot be found again; Refresh skips
    // them and they keep the look they were built with.
    if (id != 0) widget->setObjectName(Name(id));
    place(widget, true);
    widgets_[id] = widget;
  }
  main->addLayout(buttons);
}

void ModelDialog::Refresh() {
  for (const Control& c : model_.Controls()) {
    if (c.id == 0) continue;
    QWidget* widget = widgets_.at(c.id);
    const QSignalBlocker block(widget);
    switch (c.kind) {
      case ControlKind::Text: static_cast<QLabel*>(widget)->setText(Text(c.label)); break;
      case ControlKind::Edit:
      case ControlKind::SpinEdit: {
        // For a spin edit the stored widget is the container, so its only line edit is looked up
        // inside it.
        auto* edit = c.kind == ControlKind::Edit ? static_cast<QLineEdit*>(widget) : widget->findChild<QLineEdit*>();
        // Only a changed text is set, so that typing keeps its cursor.
        if (edit->text() != Text(c.text)) edit->setText(Text(c.text));
        break;
      }
      case ControlKind::Check:
      case ControlKind::Radio: static_cast<QAbstractButton*>(widget)->setChecked(c.checked); break;
      case ControlKind::Combo: {
        auto* list = static_cast<QComboBox*>(widget);
        QStringList items;
        for (const auto& item : c.items) items << Text(item);
        QStringList shown;
        for (int i = 0; i < list->count(); ++i) shown << list->itemText(i);
        // An unchanged list is left alone rather than rebuilt on every redraw. The index is set
        // afterwards because clear resets it.
        if (shown != items) {
          list->clear();
          list->addItems(items);
        }
        list->setCurrentIndex(c.selected);
        break;
      }
      case ControlKind::Button: break;
      case ControlKind::Progress: {
        auto* bar = static_cast<QProgressBar*>(widget);
        // The model counts in 64 bits and the bar in int, so 5000000000 becomes 2147483647. The
        // range goes first because the bar ignores a value outside it; a maximum of 0 shows Qt's
        // busy indicator.
        bar->setRange(0, static_cast<int>(std::clamp<int64_t>(c.progressMax, 0, INT32_MAX)));
        bar->setValue(static_cast<int>(std::clamp<int64_t>(c.progress, 0, INT32_MAX)));
        break;
      }
    }
    widget->setEnabled(c.enabled);
    widget->setVisible(c.visible);
    if (auto label = labels_.find(c.id); label != labels_.end()) label->second->setVisible(c.visible);
  }
  // The request is cleared once served, so that later redraws leave the focus where the user puts
  // it.
  if (const int focus = model_.FocusRequest()) {
    if (auto w = widgets_.find(focus); w != widgets_.end()) w->second->setFocus();
    model_.ClearFocusRequest();
  }
}

void ModelDialog::Served() {
  if (!model_.Ended()) return Refresh();
  if (isModal()) {
    done(model_.Result());
  } else {
    hide();
  }
}

// Does not call the base class: the model handles the cancel, and the window stays open unless the
// model has ended.
void ModelDialog::reject() {
  model_.Click(IDCANCEL);
  Served();
}

QtDialogHost::QtDialogHost(QWidget* parent) : parent_(parent) {}

QtDialogHost::~QtDialogHost() = default;

void QtDialogHost::RunModal(DialogModel& dialog) {
  ModelDialog window(dialog, parent_);
  window.setModal(true);
  window.exec();
}

// A window is made once for each model address and kept until the host ends. Its destructor still
// writes to the model, so the model must outlive the host.
void QtDialogHost::ShowModeless(DialogModel& dialog, bool show) {
  auto& window = modeless_[&dialog];
  if (!window) window = std::make_unique<ModelDialog>(dialog, parent_);
  dialog.SetVisible(show);
  if (!show) return window->hide();
  window->Refresh();
  window->show();
  window->raise();
}

void QtDialogHost::Post(std::function<void()> fn) {
  // A queued call waits for the event loop of the thread context_ lives in, even when posted from
  // that same thread.
  QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace qv::qvtest
