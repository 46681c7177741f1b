// The resource-manager page and the virtual-system dialog on an X server (run under xvfb-run): a
// system in use by another program selected, and the dialog over two virtual systems. The pictures
// are kept as PNGs in the build folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeRmEnvironment.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"
#include "QvRegKey.h"

namespace qv::manager::rm {
namespace {

TEST(Screenshot, TheResourceManagerPageAndTheVirtualSystemDialog) {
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
  manager::testing::SaveScreenshot(view, "manager-resource-manager-page.png", QV_ARTIFACT_DIR);
  EXPECT_TRUE(page.At(IDC_OWNER).visible);

  DemoDialog demo(computer, {{0x40001, 8, "QVVS8"}, {0x40003, 16, "QVVS16"}});
  dialogs::QtDialog demoView(demo, nullptr);
  demo.Click(IDC_ADD_14_BIT);
  demoView.Sync();
  manager::testing::SaveScreenshot(demoView, "manager-virtual-system-dialog.png", QV_ARTIFACT_DIR);
  EXPECT_EQ(demo.Lines().size(), 3u);
}

}  // namespace
}  // namespace qv::manager::rm
