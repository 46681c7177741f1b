// The program's window on an X server (run under xvfb-run): it opens a virtual sine system,
// acquires on F1 and draws the waveform; the screen is kept as a PNG in the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "QvTestCommandIds.h"
#include "QvTestLinks.h"
#include "QvTestMainWindow.h"
#include "QvTestProgram.h"
#include "VirtualSine.h"

namespace qv::qvtest::test {
namespace {

TEST(Screenshot, VirtualSineSystemAcquiresAndShowsItsWaveform) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  ImportVirtualSine();
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "QvTest+";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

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
  const std::filesystem::path dir = QVTEST_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(shot.save(QString::fromStdString((dir / "QvTest+-screenshot.png").string())));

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

}  // namespace
}  // namespace qv::qvtest::test
