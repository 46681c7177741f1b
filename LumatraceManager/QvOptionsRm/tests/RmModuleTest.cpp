// The page library as the manager loads it, offscreen, with the resource manager and the emulation
// library of the shipped registry entries: the virtual-system dialog adds a 16-bit system and
// removes another; after OK the page lists the new set, and an application acquires from the new
// system the sine the dialog wrote.
#include <gtest/gtest.h>

#include "QvPageTestSupport.h"
#include "QvRmPage.h"
#include "VirtualSystemRun.h"

namespace qv::manager::rm {
namespace {

TEST(RmModule, TheDialogsNewSystemIsListedAndAcquiresItsSine) {
  road::PrepareRoot();
  road::DebugService service;
  manager::testing::TestApplication app("offscreen");
  manager::testing::HostWindow host;
  QWidget* page = host.SelectPage(kRmPageName);
  ASSERT_NE(page, nullptr);
  auto* list = page->findChild<QTreeWidget*>(QString::number(IDC_SYSTEM_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(testing::BoardNames(list), (QStringList{"Demo 12-bit A", "Demo 12-bit B", "Demo 14-bit", "Demo 16-bit", "Demo 8-bit"}));
  EXPECT_FALSE(list->topLevelItem(0)->toolTip(kColumnHandle).isEmpty());

  ASSERT_TRUE(testing::AddSixteenBitSystemRemoving(page, "Demo 8-bit"));
  EXPECT_EQ(testing::BoardNames(list), (QStringList{"QV8VS14", "QVVS12", "QVVS12", "QVVS16", "QVVS16"}));
  host.Window().reject();
  EXPECT_NEAR(testing::AcquiredFrequency(QVROAD_CLIENT, 16), 13372, 13372 * 0.01);
}

}  // namespace
}  // namespace qv::manager::rm
