// What the pages' Qt tests share: the application on a platform of the toolkit, the manager's
// real host with its pages, and a window's picture kept as an artifact.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "QvManagerEnvironment.h"
#include "QvManagerWindow.h"

namespace qv::manager::testing {

// The application on "offscreen" or "xcb" (an X server, under xvfb-run).
class TestApplication {
 public:
  explicit TestApplication(const char* platform) : platformSet_(qputenv("QT_QPA_PLATFORM", platform)) {}

 private:
  bool platformSet_;  // before the application starts
  int argc_ = 1;
  char name_[17] = "LumatraceManager";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
};

// The manager's dialog on the computer, with the pages of the package library directory, shown
// and opened.
class HostWindow {
 public:
  HostWindow() : window_(environment_) {
    window_.show();
    window_.Open();
  }
  ManagerWindow& Window() { return window_; }
  // The page on the tab of that caption, selected; null when there is none.
  QWidget* SelectPage(const QString& caption) {
    for (int i = 0; i < window_.Tabs().count(); ++i) {
      if (window_.Tabs().tabText(i) == caption) {
        window_.Tabs().setCurrentIndex(i);
        return window_.Tabs().widget(i);
      }
    }
    return nullptr;
  }

 private:
  ComputerEnvironment environment_;
  ManagerWindow window_;
};

// The texts of a window that its controls do not show whole in the window's fonts: a label's
// text (wrapped at blanks, as it is shown) taller or wider than the label, a button's, check
// box's or frame's caption wider than the control, a list's title or cell wider than its column.
// Each as "<kind> <object name>: <text>".
inline std::vector<std::string> ClippedTexts(const QWidget& window) {
  std::vector<std::string> clipped;
  const auto report = [&clipped](const char* kind, const QWidget& w, const QString& text) {
    clipped.push_back(std::string(kind) + " " + w.objectName().toStdString() + ": " + text.toStdString());
  };
  // The room a caption takes besides its text: the button's frame and margins.
  constexpr int kCaptionPadding = 8;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
    const QRect room = label->contentsRect();
    const QRect needed = label->fontMetrics().boundingRect(room, Qt::TextWordWrap | int(label->alignment()), label->text());
    if (needed.width() > room.width() || needed.height() > room.height()) report("label", *label, label->text());
  }
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(&window) || button->text().isEmpty()) continue;
    const int needed = qobject_cast<const QCheckBox*>(button) || qobject_cast<const QRadioButton*>(button)
                           ? button->sizeHint().width()
                           : button->fontMetrics().horizontalAdvance(button->text()) + kCaptionPadding;
    if (needed > button->width()) report("button", *button, button->text());
  }
  for (const QGroupBox* group : window.findChildren<QGroupBox*>()) {
    if (group->isVisibleTo(&window) && group->fontMetrics().horizontalAdvance(group->title()) + 2 * kCaptionPadding > group->width()) {
      report("frame", *group, group->title());
    }
  }
  for (const QTreeWidget* list : window.findChildren<QTreeWidget*>()) {
    if (!list->isVisibleTo(&window)) continue;
    const int columns = list->columnCount();
    for (int column = 0; column < columns; ++column) {
      // The last column reaches to the list's edge, and further only by the scroll bar.
      const int width = column + 1 == columns ? std::max(list->columnWidth(column), list->viewport()->width()) : list->columnWidth(column);
      if (!list->isHeaderHidden() && list->header()->sectionSizeHint(column) > width) {
        report("column title", *list, list->headerItem()->text(column));
      }
      // A cell's text stands inside the item's focus frame margins.
      const int cellMargins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
      for (int row = 0; row < list->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = list->topLevelItem(row);
        if (list->fontMetrics().horizontalAdvance(item->text(column)) + cellMargins > width) {
          report("cell", *list, item->text(column));
        }
      }
    }
  }
  return clipped;
}

// The visible controls of a window (its own widgets, frames aside: they hold controls) that lie
// over one another, each pair as "<control> over <control>", a control named by its object name
// or, without one, by its text.
inline std::vector<std::string> OverlappingControls(const QWidget& window) {
  const auto name = [](const QWidget& w) {
    if (!w.objectName().isEmpty()) return w.objectName().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(&w)) return "\"" + label->text().toStdString() + "\"";
    if (const auto* button = qobject_cast<const QAbstractButton*>(&w)) return "\"" + button->text().toStdString() + "\"";
    return std::string(w.metaObject()->className());
  };
  std::vector<const QWidget*> controls;
  for (const QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisibleTo(&window) && !w->isWindow() && !qobject_cast<const QGroupBox*>(w)) controls.push_back(w);
  }
  std::vector<std::string> overlaps;
  for (size_t i = 0; i < controls.size(); ++i) {
    for (size_t j = i + 1; j < controls.size(); ++j) {
      if (controls[i]->geometry().intersects(controls[j]->geometry())) {
        overlaps.push_back(name(*controls[i]) + " over " + name(*controls[j]));
      }
    }
  }
  return overlaps;
}

// The lists with titled columns whose last column does not show whole in the list's viewport,
// scrolled to its left edge, once the list has rows enough for its vertical scroll bar: the
// column, or part of its title or of a cell, lies behind that scroll bar or beyond. Each as
// "<object name>: <title>".
inline std::vector<std::string> HiddenLastColumns(const QWidget& window) {
  std::vector<std::string> hidden;
  for (const QTreeWidget* list : window.findChildren<QTreeWidget*>()) {
    if (!list->isVisibleTo(&window) || list->isHeaderHidden() || list->columnCount() == 0) continue;
    const int last = list->columnCount() - 1;
    const int cellMargins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
    int needed = list->header()->sectionSizeHint(last);
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
      needed = std::max(needed, list->fontMetrics().horizontalAdvance(list->topLevelItem(row)->text(last)) + cellMargins);
    }
    // Where the column begins with the list scrolled to the left, and the room beside the
    // scroll bar.
    const int start = list->header()->sectionPosition(last);
    const int scrollBar = list->verticalScrollBar()->isVisibleTo(list) ? 0 : list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    if (start + needed > list->viewport()->width() - scrollBar) {
      hidden.push_back(list->objectName().toStdString() + ": " + list->headerItem()->text(last).toStdString());
    }
  }
  return hidden;
}

// The texts of ClippedTexts while the label of the view whose object name is the id shows each of
// the texts in turn (shown for the check, as it is when it holds them).
inline std::vector<std::string> ClippedWith(QWidget& view, int id, const std::vector<std::string>& texts) {
  auto* label = view.findChild<QLabel*>(QString::number(id));
  if (!label) return {"no label " + std::to_string(id)};
  const QString kept = label->text();
  const bool visible = label->isVisibleTo(&view);
  label->setVisible(true);
  std::vector<std::string> clipped;
  for (const std::string& text : texts) {
    label->setText(QString::fromStdString(text));
    for (std::string& c : ClippedTexts(view)) clipped.push_back(std::move(c));
  }
  label->setText(kept);
  label->setVisible(visible);
  return clipped;
}

// The window's picture as <artifacts>/<file>, once the window manager has mapped it.
inline void SaveScreenshot(QWidget& window, const std::string& file, const std::filesystem::path& artifacts) {
  window.show();
  QTest::qWait(200);
  const QImage image = window.grab().toImage();
  std::filesystem::create_directories(artifacts);
  ASSERT_TRUE(image.save(QString::fromStdString((artifacts / file).string())));
}

}  // namespace qv::manager::testing
