// The firmware page and its progress dialog on an X server (run under xvfb-run), over the fake
// libraries: every text shows whole in the desktop's fonts, the longest each control can hold
// among them; the page grows with its window. Pictures of a two-board chain with a slot image and
// a chosen one, then of the log of its write, are kept as PNGs in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <cstdlib>

#include "FakeApi.h"
#include "QvFpgaProgress.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"

namespace qv::manager::arbor::testing {
namespace {

using ::testing::IsEmpty;

TEST(Screenshot, TheArborPageAndItsWriteShowEveryTextWhole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  manager::testing::TestApplication app("xcb");

  FakeArborEnvironment env;
  env.imageTable = {Row(0x201, "QvKarst")};
  env.optionNames = {{0, "FIR Filter"}, {1, "Averaging"}};
  WriteLibrary(env.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 0x00400201, 3000), Entry("Averaging", 2, 0x00800401, 2000)});
  env.AddSystem(0x2000B, 15, "Karst-2", 0x201, {"K1", "K2"});
  ArborPage page(env, {});
  dialogs::QtDialog pageView(page, nullptr);
  page.Select(IDC_IMAGE_LIST, 1);
  page.Click(IDC_ADD2);
  pageView.Sync();
  pageView.show();
  EXPECT_THAT(manager::testing::ClippedTexts(pageView), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(pageView), IsEmpty());
  EXPECT_THAT(manager::testing::HiddenLastColumns(pageView), IsEmpty());
  const std::string library = "/var/lib/lumatrace/drivers/QvFerrox.fwl";
  EXPECT_THAT(manager::testing::ClippedWith(pageView, IDC_STATUS,
                                            {ArborString(IDS_SYSTEMS_ACTIVE), ArborString(IDS_NOT_ADMINISTRATOR),
                                             FormatText(ArborString(IDS_LIBRARY_MISSING).c_str(), library.c_str()),
                                             "Could not determine number of arbor images. Using 2 as the default value",
                                             "Error reading file\nThe file is shorter than its header.",
                                             "Could not retrieve number of systems. Error code: -2147483648"}),
              IsEmpty());
  for (const int version : {IDC_IMAGE1_VERSION, IDC_IMAGE2_VERSION}) {
    EXPECT_THAT(manager::testing::ClippedWith(pageView, version, {LibraryVersionText(0xFFFFFFFF), SlotVersionText(0xFFFFFFFF)}),
                IsEmpty());
  }
  manager::testing::SaveScreenshot(pageView, "manager-arbor-page.png", QV_ARTIFACT_DIR);

  // A larger page: the image list and the slot names take the room.
  auto* images = pageView.findChild<QTreeWidget*>(QString::number(IDC_IMAGE_LIST));
  const QSize list = images->size();
  pageView.resize(pageView.size() + QSize(100, 80));
  EXPECT_EQ(images->size(), list + QSize(0, 80));
  EXPECT_THAT(manager::testing::ClippedTexts(pageView), IsEmpty());
  EXPECT_THAT(manager::testing::OverlappingControls(pageView), IsEmpty());

  FpgaProgressDialog model(env, page);
  dialogs::QtDialog progress(model, nullptr);
  model.SetOnChange([&progress] { progress.Sync(); });
  env.failFlashCall = 10;  // board 2 fails: the dialog stays open with its log
  // Over the enlarged page, covering it: the log takes the room.
  progress.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  progress.Cover(pageView);
  progress.show();
  EXPECT_EQ(progress.geometry(), QRect(pageView.mapToGlobal(QPoint(0, 0)), pageView.size()));
  EXPECT_THAT(manager::testing::OverlappingControls(progress), IsEmpty());
  model.StartWrite();
  model.BusyBar().SetPosition(25);
  progress.Sync();
  EXPECT_THAT(manager::testing::ClippedTexts(progress), IsEmpty());
  manager::testing::SaveScreenshot(progress, "manager-arbor-progress.png", QV_ARTIFACT_DIR);
  EXPECT_FALSE(model.Ended());
}

}  // namespace
}  // namespace qv::manager::arbor::testing
