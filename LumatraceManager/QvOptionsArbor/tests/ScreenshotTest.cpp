// The firmware page and its progress dialog on an X server (run under xvfb-run), over the fake
// libraries: a two-board chain with a slot image and a chosen one, then the log of its write. The
// pictures are kept as PNGs in the build folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeApi.h"
#include "QvFpgaProgress.h"
#include "QvPageTestSupport.h"
#include "QvQtDialog.h"

namespace qv::manager::arbor::testing {
namespace {

TEST(Screenshot, TheArborPageAndTheWriteOfAChain) {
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
  manager::testing::SaveScreenshot(pageView, "manager-arbor-page.png", QV_ARTIFACT_DIR);

  FpgaProgressDialog model(env, page);
  dialogs::QtDialog progress(model, nullptr);
  model.SetOnChange([&progress] { progress.Sync(); });
  env.failFlashCall = 10;  // board 2 fails: the dialog stays open with its log
  progress.show();
  model.StartWrite();
  model.BusyBar().SetPosition(25);
  progress.Sync();
  manager::testing::SaveScreenshot(progress, "manager-arbor-progress.png", QV_ARTIFACT_DIR);
  EXPECT_FALSE(model.Ended());
}

}  // namespace
}  // namespace qv::manager::arbor::testing
