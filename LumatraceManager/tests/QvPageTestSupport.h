// What the pages' Qt tests share: the application on a platform of the toolkit, the manager's
// real host with its pages, and a window's picture kept as an artifact.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTabWidget>
#include <QTest>

#include <filesystem>
#include <string>

#include "QvManagerEnvironment.h"
#include "QvManagerWindow.h"

namespace qv::manager::testing {

// The application on "offscreen" or "xcb" (an X server, under xvfb-run).
class TestApplication {
 public:
  explicit TestApplication(const char* platform) : platformSet_(qputenv("QT_QPA_PLATFORM", platform)) {}

 private:
  bool platformSet_;  // before the application starts
  int argc_ = 1;
  char name_[17] = "LumatraceManager";
  char* argv_[2] = {name_, nullptr};
  QApplication app_{argc_, argv_};
};

// The manager's dialog on the computer, with the pages of the package library directory, shown
// and opened.
class HostWindow {
 public:
  HostWindow() : window_(environment_) {
    window_.show();
    window_.Open();
  }
  ManagerWindow& Window() { return window_; }
  // The page on the tab of that caption, selected; null when there is none.
  QWidget* SelectPage(const QString& caption) {
    for (int i = 0; i < window_.Tabs().count(); ++i) {
      if (window_.Tabs().tabText(i) == caption) {
        window_.Tabs().setCurrentIndex(i);
        return window_.Tabs().widget(i);
      }
    }
    return nullptr;
  }

 private:
  ComputerEnvironment environment_;
  ManagerWindow window_;
};

// The window's picture as <artifacts>/<file>, once the window manager has mapped it.
inline void SaveScreenshot(QWidget& window, const std::string& file, const std::filesystem::path& artifacts) {
  window.show();
  QTest::qWait(200);
  const QImage image = window.grab().toImage();
  std::filesystem::create_directories(artifacts);
  ASSERT_TRUE(image.save(QString::fromStdString((artifacts / file).string())));
}

}  // namespace qv::manager::testing
