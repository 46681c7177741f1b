// The program's window on an X server (run under xvfb-run): it opens a virtual sine system,
// acquires on F1 and draws the waveform; it shows each configuration dialog of that system; it
// draws two histograms. The pictures are kept as PNGs in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <QCheckBox>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "FakeHardware.h"
#include "QvTestCommandIds.h"
#include "QvTestLinks.h"
#include "QvTestMainWindow.h"
#include "QvTestProgram.h"
#include "VirtualSine.h"

namespace qv::qvtest::test {
namespace {

void Save(const QImage& image, const std::string& name) {
  const std::filesystem::path dir = QVTEST_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(image.save(QString::fromStdString((dir / name).string())));
}

// Pixels of an image that pass a test.
template <typename Test>
int Pixels(const QImage& image, Test test) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y));
  }
  return n;
}

// One connection to the X server for all the pictures, closed before the program ends.
class XApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[8] = "QvTest+";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] const auto* const kXApplication = ::testing::AddGlobalTestEnvironment(new XApplication);

TEST(Screenshot, VirtualSineSystemAcquiresAndShowsItsWaveform) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ImportVirtualSine();
  ProgramLinks links;
  MainWindow window;
  Program program(links.hardware(), window, ParseCommandLine("/disp /event"));
  window.Attach(program);
  // The user answers the "Board found" box of bypass mode.
  QStringList boxes;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&boxes] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      boxes << modal->windowTitle();
      modal->close();
    }
  });
  answer.start(20);
  ASSERT_EQ(program.InitializeSystems(), 0);
  EXPECT_EQ(boxes, QStringList{"Board found"});

  window.setGeometry(0, 0, 1024, 600);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_F1);
  ASSERT_TRUE(program.State().acquiring);
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.State().displayCounter == 1; }, 10000));
  QTest::qWait(300);

  const QImage shot = window.screen()->grabWindow(0).toImage();
  Save(shot, "QvTest+-screenshot.png");

  // The waveform: black pixels in the drawing area, spread over many rows and columns.
  const QRect area = window.centralWidget()->geometry().translated(window.geometry().topLeft());
  std::set<int> rows, columns;
  for (int y = area.top(); y < area.bottom() - 16; ++y) {
    for (int x = area.left(); x < area.right(); ++x) {
      if (shot.pixelColor(x, y) == Qt::black) {
        rows.insert(y);
        columns.insert(x);
      }
    }
  }
  EXPECT_GT(rows.size(), 100u);
  EXPECT_GT(columns.size(), 900u);
  window.close();
}

// Each configuration dialog as a virtual system fills it; the trigger dialog also with its list of
// engines.
TEST(Screenshot, ConfigurationDialogsOfAVirtualSystem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ImportVirtualSine();
  ProgramLinks links;
  MainWindow window;
  Program program(links.hardware(), window, ParseCommandLine("/disp /event"));
  window.Attach(program);
  QTimer boardFound;
  QObject::connect(&boardFound, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  boardFound.start(20);
  ASSERT_EQ(program.InitializeSystems(), 0);
  boardFound.stop();
  window.setGeometry(0, 0, 1024, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  const struct {
    int command;
    const char* file;
    const char* title;
  } dialogs[] = {
      {ID_ACQUISITION_CONFIG, "QvTest+-acquisition-dialog.png", "Acquisition Config"},
      {ID_CHANNEL_CONFIG, "QvTest+-channel-dialog.png", "Channel Config"},
      {ID_TRIGGER_CONFIG, "QvTest+-trigger-dialog.png", "Trigger configuration"},
      {ID_AUX_OUTPUTS, "QvTest+-auxiliary-outputs-dialog.png", "Auxiliary Outputs"},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.title);
    bool shown = false;
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog) return;
      shown = true;
      EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
      QTest::qWait(100);
      EXPECT_EQ(dialog->windowTitle(), d.title);
      const QImage shot = dialog->grab().toImage();
      EXPECT_GT(Pixels(shot, [](QColor c) { return c.lightness() < 80; }), 100) << "text";
      Save(shot, d.file);
      if (d.command == ID_TRIGGER_CONFIG) {
        auto* advance = dialog->findChild<QCheckBox*>("1176");
        QTest::mouseClick(advance, Qt::LeftButton, {}, QPoint(6, advance->height() / 2));
        QTest::qWait(100);
        EXPECT_EQ(dialog->width(), 423);
        Save(dialog->grab().toImage(), "QvTest+-trigger-dialog-advanced.png");
      }
      dialog->close();
    });
    program.OnCommand(d.command);
    EXPECT_TRUE(shown);
  }
  window.close();
}

// Histogram mode: the 4096 bins of two channels as crosses, from the most negative value on the
// left, with their statistics in magenta.
TEST(Screenshot, HistogramDisplay) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  FakeHardware fake({MakeSystem(0, "Histogram demo", 64, 2)});
  fake.hardware().QvTransfer = [](QV_SYSTEM_HANDLE, const IN_PARAMS_TRANSFERDATA* request,
                                  OUT_PARAMS_TRANSFERDATA* result) -> QV_STATUS {
    // Bins 0 to 2047 count the values 0 to 2047, bins 2048 to 4095 the values -2048 to -1.
    const double centre = request->Channel == 1 ? 300 : -700, width = request->Channel == 1 ? 350 : 200;
    auto* bins = static_cast<uint32_t*>(request->Buffer);
    for (int bin = 0; bin < 4096; ++bin) {
      const double value = bin < 2048 ? bin : bin - 4096;
      bins[bin] = static_cast<uint32_t>(20000 * std::exp(-(value - centre) * (value - centre) / (2 * width * width)));
    }
    result->ActualStart = 0;
    result->ActualLength = 4096;
    return QV_STATUS_SUCCESS;
  };
  MainWindow window;
  Program program(fake.hardware(), window, ParseCommandLine(""));
  window.Attach(program);
  ASSERT_EQ(program.InitializeSystems(), 0);
  window.setGeometry(0, 0, 1024, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  program.State().histogramMode = true;
  window.Display().Settings().samplesPerPixel = 4;  // all 4096 bins across the window
  ASSERT_EQ(program.TransferAndDisplay(true), QV_STATUS_SUCCESS);
  QTest::qWait(300);
  const QImage shot = window.screen()->grabWindow(0).toImage();
  Save(shot, "QvTest+-histogram.png");
  EXPECT_GT(Pixels(shot, [](QColor c) { return c == Qt::black; }), 1000);
  EXPECT_GT(Pixels(shot, [](QColor c) { return c == QColor(255, 0, 255); }), 100);  // the statistics
  window.close();
}

}  // namespace
}  // namespace qv::qvtest::test
