// The resource-manager page and the virtual-system dialog on an X server (run under xvfb-run):
// every text shows whole in the desktop's fonts, the longest each control can hold among them, and
// the page and its list grow with its window; ten systems with long names listed (the list
// scrolls down, and its last column shows whole beside the scroll bar), a system in use by another
// program selected, and the dialog over two virtual systems. The pictures are kept as PNGs in the build folder.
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

  // A root with ten systems: rows enough for the list's scroll bar, the resource manager's
  // handles, chains of two boards with their names and each board's serials (base and add-on
  // board, as the new generation reports them), and virtual systems.
  testing::FakeRmEnvironment computer;
  const std::vector<std::string> chain = {"20230011/30230011", "20230012/30230012"};
  computer.AddSystem(0x2000B, "QVKarst M/S - 2", 12, chain);
  computer.AddSystem(0x2000C, "QVKarst M/S - 2", 12, chain, testing::FakeRmEnvironment::kOtherProcess);
  computer.AddSystem(0x2000D, "QVIvrel M/S - 2", 14, {"I0200117", "I0200118"});
  computer.AddSystem(0x2000E, "QVQuenda M/S - 2", 8, chain);
  computer.AddSystem(0x2000F, "QVLorne M/S - 2", 12, chain);
  computer.AddSystem(0x60010, "QVVS8", 8, {"v0800001"});
  computer.AddSystem(0x60011, "QVVS14", 14, {"v1400001"});
  computer.AddSystem(0x60012, "QVVS16", 16, {"v1600001"});
  computer.AddSystem(0x60013, "QVVS12", 12, {"v1200001"});
  computer.AddSystem(0x20014, "QVMedra M/S - 2", 12, chain);
  computer.AdvanceClock(125000);
  RmSettingsPage page(computer);
  dialogs::QtDialog view(page, nullptr);
  page.Select(IDC_SYSTEM_LIST, 1);  // the system in use by another program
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
