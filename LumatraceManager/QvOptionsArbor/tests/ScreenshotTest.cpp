// The firmware page and its progress dialog on an X server (run under xvfb-run), over the fake
// libraries: a two-board chain with a slot image and a chosen one, then the log of its write. The
// pictures are kept as PNGs in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "FakeApi.h"
#include "QvFpgaProgress.h"
#include "QvQtDialog.h"

namespace qv::manager::arbor::testing {
namespace {

void Save(QWidget& window, const std::string& name) {
  QTest::qWait(200);  // the window manager maps the window
  const QImage image = window.grab().toImage();
  const std::filesystem::path dir = QV_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(image.save(QString::fromStdString((dir / name).string())));
}

TEST(Screenshot, TheArborPageAndTheWriteOfAChain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "LumatraceManager";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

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
  Save(pageView, "manager-arbor-page.png");

  FpgaProgressDialog model(env, page);
  dialogs::QtDialog progress(model, nullptr);
  model.SetOnChange([&progress] { progress.Sync(); });
  env.failFlashCall = 10;  // board 2 fails: the dialog stays open with its log
  progress.show();
  model.StartWrite();
  model.BusyBar().SetPosition(25);
  progress.Sync();
  Save(progress, "manager-arbor-progress.png");
  EXPECT_FALSE(model.Ended());
}

}  // namespace
}  // namespace qv::manager::arbor::testing
