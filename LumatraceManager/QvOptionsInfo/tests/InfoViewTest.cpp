// The page library as the manager loads it, offscreen: the tree of the package's own files with
// the version records the build wrote, a file's fields shown on selection, the driver version of
// the shipped registry entries.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "QvInfoPage.h"
#include "QvPageTestSupport.h"
#include "RoadSupport.h"

namespace qv::manager::info {
namespace {

QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == text) return parent->child(i);
  }
  return nullptr;
}

TEST(InfoView, TheTreeShowsThePackagesFilesWithTheirVersionRecords) {
  // The shipped entries, and the service running: the page's resource-manager calls are answered
  // rather than waiting out their time-out.
  road::PrepareRoot();
  road::DebugService service;

  testing::TestApplication app("offscreen");
  testing::HostWindow host;
  QWidget* page = host.SelectPage(kInfoPageName);
  ASSERT_NE(page, nullptr);
  auto* tree = page->findChild<QTreeWidget*>(QString::number(IDC_MODULE_TREE));
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 9);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Lumatrace Manager");
  EXPECT_EQ(tree->topLevelItem(8)->text(0), "Hardware");
  const auto field = [&](int id) { return page->findChild<QLineEdit*>(QString::number(id))->text(); };
  EXPECT_EQ(field(IDC_DRIVER_VERSION), "1.0.1");
  EXPECT_FALSE(page->findChild<QPushButton*>(QString::number(IDC_DRIVER_UPDATES))->isVisible());

  QTreeWidgetItem* api = Child(tree->topLevelItem(2), "libQvSsm.so");
  ASSERT_NE(api, nullptr);
  ASSERT_NE(Child(tree->topLevelItem(0), "libQvOptionsInfo.so"), nullptr);
  tree->setCurrentItem(api);
  EXPECT_EQ(field(IDC_VERSION), "1.00.00");
  EXPECT_EQ(field(IDC_BUILD), "1");
  EXPECT_TRUE(field(IDC_LOCATION).endsWith("/libQvSsm.so"));
  EXPECT_EQ(page->findChild<QPlainTextEdit*>(QString::number(IDC_DESCRIPTION))->toPlainText(), "Lumatrace application interface");
  tree->setCurrentItem(tree->topLevelItem(2));
  EXPECT_EQ(field(IDC_VERSION), "");
  host.Window().reject();
}

}  // namespace
}  // namespace qv::manager::info
