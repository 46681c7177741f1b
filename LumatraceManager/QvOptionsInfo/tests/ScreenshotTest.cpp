// The information page and its System Information dialog on an X server (run under xvfb-run):
// every text shows whole in the desktop's fonts, the page grows with its window; files of the
// package folders, a system's firmware and hardware, a file selected. The pictures are kept as
// PNGs in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cstdlib>

#include "FakeInfoEnvironment.h"
#include "QvInfoPage.h"
#include "QvModule.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"
#include "QvRegKey.h"
#include "QvTestSupport.h"

namespace qv::manager::info {
namespace {

using ::testing::IsEmpty;

TEST(Screenshot, TheInformationPageAndItsSystemInformationShowEveryTextWhole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  manager::testing::TestApplication app("xcb");
  os::RegKey version;
  ASSERT_EQ(version.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers\\Version"), os::ERROR_SUCCESS);
  version.WriteString("Major", "1");
  version.WriteString("Minor", "0");
  version.WriteString("Build", "1");
  version.WriteString("Patch1", "QvKarstWdm.sys");
  os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers"), os::ERROR_SUCCESS);
  drivers.WriteDword("QvDemo.dll", 0);
  drivers.WriteDword("QvKarst.dll", 3);

  testing::FakeInfoEnvironment env(test::Root() / "package");
  env.missingModules = {"QvVersionDB.dll"};
  std::filesystem::copy_file(*os::ModuleFilePath("QvInfoVersionTestModule.dll"), env.folders.library / "libQvKarst.so");
  env.AddFile(SearchFolder::System, "LumatraceManager.exe");
  env.AddFile(SearchFolder::Drivers, "QvKarstWdm.sys");
  env.AddSystem(131083, 0x201, "QV8-KARST", {"K1001", "K1002"});
  InfoPage page(env);
  dialogs::QtDialog view(page, nullptr);
  page.Select(IDC_MODULE_TREE, page.FindItem({"Board-level", "libQvKarst.so"}));
  view.Sync();
  auto* tree = view.findChild<QTreeWidget*>(QString::number(IDC_MODULE_TREE));
  ASSERT_NE(tree, nullptr);
  tree->expandAll();
  view.show();
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());
  EXPECT_THAT(manager::testing::HiddenLastColumns(view), IsEmpty());
  EXPECT_THAT(manager::testing::ClippedWith(view, IDC_NOTICE, {kVersionDatabaseMissing}), IsEmpty());
  manager::testing::SaveScreenshot(view, "manager-information-page.png", QV_ARTIFACT_DIR);

  // A larger page: the tree and the detail texts take the room.
  const QSize treeSize = tree->size();
  view.resize(view.size() + QSize(100, 80));
  EXPECT_EQ(tree->size(), treeSize + QSize(0, 80));
  EXPECT_THAT(manager::testing::ClippedTexts(view), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(view), IsEmpty());

  SystemInfoDialog dialog(env);
  dialogs::QtDialog dialogView(dialog, nullptr);
  dialogView.show();
  EXPECT_THAT(manager::testing::ClippedTexts(dialogView), IsEmpty());
  manager::testing::SaveScreenshot(dialogView, "manager-system-information.png", QV_ARTIFACT_DIR);
  EXPECT_EQ(page.At(IDC_VERSION).text, "4.20.00");
}

}  // namespace
}  // namespace qv::manager::info
