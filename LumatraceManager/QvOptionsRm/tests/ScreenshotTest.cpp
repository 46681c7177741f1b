// The resource-manager page and the virtual-system dialog on an X server (run under xvfb-run):
// every text shows whole in the desktop's fonts, the longest each control can hold among them, and
// the page and its list grow with its window; a system in use by another program selected, and
// the dialog over two virtual systems. The pictures are kept as PNGs in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cstdlib>

#include "FakeRmEnvironment.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"
#include "QvRegKey.h"

namespace qv::manager::rm {
namespace {

using ::testing::IsEmpty;

TEST(Screenshot, TheResourceManagerPageAndTheVirtualSystemDialogShowEveryTextWhole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  manager::testing::TestApplication app("xcb");
  os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
  drivers.WriteDword("QvDemo.dll", 0);

  testing::FakeRmEnvironment computer;
  computer.AddSystem(0x40001, "QVVS8", 8);
  computer.AddSystem(0x10002, "Karst", 12, {"K100", "K101"}, testing::FakeRmEnvironment::kOtherProcess);
  computer.AddSystem(0x40003, "QVVS16", 16);
  computer.AdvanceClock(125000);
  RmSettingsPage page(computer);
  dialogs::QtDialog view(page, nullptr);
  page.Select(IDC_SYSTEM_LIST, 2);  // "65538" sorts after "262145" and "262147"
  view.Sync();
  view.show();
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());
  EXPECT_THAT(manager::testing::HiddenLastColumns(view), IsEmpty());
  EXPECT_THAT(manager::testing::ClippedWith(view, IDC_OWNER,
                                            {kStringNotAdministrator, kStringEmulationMissing, kStringEmulationNotRegistered,
                                             "Owner: /usr/local/lumatrace/bin/QvAcquisitionMonitor   Process ID:  4194304"}),
              IsEmpty());
  EXPECT_THAT(manager::testing::ClippedWith(view, IDC_TIME_IN_USE, {"Active for: 99999 hrs 59 minutes 59 seconds 999 ms"}), IsEmpty());
  EXPECT_THAT(manager::testing::ClippedWith(view, IDC_PAGE_MESSAGE,
                                            {std::string(kStringMissingLibraries) + "\n\nMissing Components:\nQvRmDLL.dll\nQvSSM.dll\n",
                                             kStringNoSystemInformation}),
              IsEmpty());
  manager::testing::SaveScreenshot(view, "manager-resource-manager-page.png", QV_ARTIFACT_DIR);
  EXPECT_TRUE(page.At(IDC_OWNER).visible);

  // A larger page: the list takes the room.
  auto* list = view.findChild<QTreeWidget*>(QString::number(IDC_SYSTEM_LIST));
  const QSize listSize = list->size();
  view.resize(view.size() + QSize(100, 80));
  EXPECT_EQ(list->size(), listSize + QSize(100, 80));
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());

  DemoDialog demo(computer, {{0x40001, 8, "QVVS8"}, {0x40003, 16, "QVVS16"}});
  dialogs::QtDialog demoView(demo, nullptr);
  demo.Click(IDC_ADD_14_BIT);
  demoView.Sync();
  demoView.show();
  EXPECT_THAT(manager::testing::ClippedTexts(demoView), IsEmpty());
  manager::testing::SaveScreenshot(demoView, "manager-virtual-system-dialog.png", QV_ARTIFACT_DIR);
  EXPECT_EQ(demo.Lines().size(), 3u);
}

}  // namespace
}  // namespace qv::manager::rm
