// The page library as the manager loads it, offscreen: the real host puts it on its tab; showing
// the tab reads the logs, the list's header clicks sort through the page and show its arrow.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTabWidget>
#include <QTreeWidget>

#include "QvDiagPage.h"
#include "QvEventLog.h"
#include "QvManagerEnvironment.h"
#include "QvManagerWindow.h"

namespace qv::manager::diag {
namespace {

TEST(DiagView, TheDiagnosticsTabListsTheEventsAndItsHeaderSortsThroughThePage) {
  int argc = 1;
  char name[] = "DiagViewTests";
  char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ASSERT_EQ(os::InstallEventSource("Application", "VeskResourceManager", "../bin/QvRm"), os::ERROR_SUCCESS);
  const HANDLE source = os::RegisterEventSource(nullptr, "VeskResourceManager");
  for (uint32_t id : {0x00020001u, 0xC0020004u}) os::ReportEvent(source, id >> 30 == 3 ? 1 : 4, 0, id, nullptr, 0, 0, nullptr, nullptr);
  os::DeregisterEventSource(source);

  ComputerEnvironment environment;
  ManagerWindow window(environment);
  window.show();
  window.Open();
  int tab = -1;
  for (int i = 0; i < window.Tabs().count(); ++i) {
    if (window.Tabs().tabText(i) == "Diagnostics") tab = i;
  }
  ASSERT_GE(tab, 0);
  window.Tabs().setCurrentIndex(tab);
  QWidget* page = window.Tabs().widget(tab);
  auto* list = page->findChild<QTreeWidget*>(QString::number(IDC_EVENT_LIST));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->headerItem()->text(kColumnEventId), "Event ID");
  EXPECT_TRUE(list->header()->isSortIndicatorShown());
  EXPECT_EQ(list->header()->sortIndicatorSection(), kColumnTime);
  EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);

  emit list->header()->sectionClicked(kColumnType);
  EXPECT_EQ(list->header()->sortIndicatorSection(), kColumnType);
  EXPECT_EQ(list->topLevelItem(0)->text(kColumnType), "Information");  // descending: 4 before 1
  emit list->header()->sectionClicked(kColumnType);
  EXPECT_EQ(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
  EXPECT_EQ(list->topLevelItem(0)->text(kColumnType), "Error");
  list->setCurrentItem(list->topLevelItem(0));
  EXPECT_FALSE(page->findChild<QLabel*>(QString::number(IDC_MESSAGE))->text().isEmpty());
  window.reject();
}

}  // namespace
}  // namespace qv::manager::diag
