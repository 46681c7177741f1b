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
#include "QvPageTestSupport.h"
#include "RoadSupport.h"

namespace qv::manager::diag {
namespace {

TEST(DiagView, TheDiagnosticsTabListsTheEventsAndItsHeaderSortsThroughThePage) {
  testing::TestApplication app("offscreen");
  // The service running: the other pages' resource-manager calls are answered rather than waiting
  // out their time-out. On its console, it adds no event of its own.
  road::PrepareRoot();
  road::DebugService service;
  ASSERT_EQ(os::InstallEventSource("Application", "VeskResourceManager", "../bin/QvRm"), os::ERROR_SUCCESS);
  const HANDLE source = os::RegisterEventSource(nullptr, "VeskResourceManager");
  for (uint32_t id : {0x00020001u, 0xC0020004u}) os::ReportEvent(source, id >> 30 == 3 ? 1 : 4, 0, id, nullptr, 0, 0, nullptr, nullptr);
  os::DeregisterEventSource(source);

  testing::HostWindow host;
  ManagerWindow& window = host.Window();
  QWidget* page = host.SelectPage(kDiagPageName);
  ASSERT_NE(page, nullptr);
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
