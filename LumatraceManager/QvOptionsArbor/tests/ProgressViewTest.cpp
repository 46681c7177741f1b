// The progress dialog on Qt, offscreen: the busy bar's paint plan on the screen, the write's log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTreeWidget>

#include "FakeApi.h"
#include "QvFpgaProgress.h"
#include "QvQtDialog.h"

namespace qv::manager::arbor::testing {
namespace {

// QApplication keeps references to argc and argv, so they must live as long as it does, hence the
// statics. The platform is chosen at construction, so the variable has to be set before it.
QApplication& App() {
  static int argc = 1;
  static char name[] = "ProgressViewTests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

TEST(ProgressView, TheBusyBarShowsAHalfFilledBlockAndTheLogFollowsTheWrite) {
  App();
  FakeArborEnvironment env;
  env.imageTable = {Row(0x201, "QvKarst")};
  env.optionNames = {{0, "FIR Filter"}};
  // The library carries the name given in the image table's row for product code 0x201, the code
  // of the system added below.
  WriteLibrary(env.DriverFile("QvKarst.fwl"), {Entry("FIR Filter", 1, 1, 100)});
  env.AddSystem(0x2000B, 15, "Karst", 0x201, {"K1"});
  ArborPage page(env, {});
  page.Open();
  page.Select(IDC_IMAGE_LIST, 0);
  page.Click(IDC_ADD1);

  FpgaProgressDialog model(env, page);
  dialogs::QtDialog view(model, nullptr);
  view.show();
  QWidget* bar = view.Widget(IDC_BUSY_BAR);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  // A change to the model reaches the widget only through Sync.
  model.BusyBar().SetPosition(25);  // of 50 steps: half the block
  view.Sync();
  const QImage image = bar->grab().toImage();
  // The pixel a quarter of the way across lies in the filled half, the one at three quarters in
  // the rest.
  EXPECT_EQ(image.pixelColor(image.width() / 4, image.height() / 2), QColor(190, 220, 255));
  EXPECT_EQ(image.pixelColor(image.width() * 3 / 4, image.height() / 2), QColor(160, 190, 220));

  // Lets the view follow while the write runs.
  model.SetOnChange([&view] { view.Sync(); });
  model.StartWrite();
  view.Sync();
  auto* log = view.findChild<QTreeWidget*>(QString::number(IDC_LOG));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->topLevelItemCount(), static_cast<int>(model.Log().size()));
  // The outcome is the log's last row.
  EXPECT_EQ(log->topLevelItem(log->topLevelItemCount() - 1)->text(0), "All firmware images written successfully");
  EXPECT_TRUE(model.Ended());
}

}  // namespace
}  // namespace qv::manager::arbor::testing
