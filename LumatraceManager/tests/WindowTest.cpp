// The host's Qt dialog offscreen: pages on tabs, the message control, one program per root and user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include <atomic>
#include <thread>

#include "FakeHost.h"
#include "QvManagerInstance.h"
#include "QvManagerWindow.h"

namespace qv::manager::testing {
namespace {

using ::testing::ElementsAre;

QApplication& App() {
  static int argc = 1;
  static char name[] = "ManagerWindowTests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
};

TEST_F(WindowTest, TabOneShowsTheThirdFilesPage) {
  FakeEnvironment environment;
  environment.folders["/sys32"] = {"QvOptionsA.dll", "QvOptionsB.dll", "QvOptionsC.dll"};
  const auto withWidget = [](FakePage& page) {
    page.widget = new QLabel(QString::fromStdString(page.Name()));
    page.widget->setObjectName(QString::fromStdString(page.Name()));
  };
  environment.modules["QvOptionsA.dll"] = {.pageName = "A", .hasGetPageName = false};
  environment.modules["QvOptionsB.dll"] = {.pageName = "B", .onCreate = withWidget};
  environment.modules["QvOptionsC.dll"] = {.pageName = "C", .onCreate = withWidget};
  ManagerWindow window(environment);
  EXPECT_EQ(MainWindow(), &window.Host());
  window.show();
  window.Open();

  QTabWidget& tabs = window.Tabs();
  ASSERT_EQ(tabs.count(), 2);
  EXPECT_EQ(tabs.tabText(1), "C");
  tabs.setCurrentIndex(1);
  EXPECT_EQ(tabs.currentWidget()->objectName(), "C");
  EXPECT_TRUE(tabs.currentWidget()->isVisible());
  EXPECT_THAT(Journal(), ElementsAre("B SHOWN", "C SHOWN"));
  window.reject();  // Escape or the close box
  EXPECT_EQ(window.result(), QDialog::Rejected);
}

TEST_F(WindowTest, AStartupErrorHidesTheTabsAndShowsTheMessage) {
  FakeEnvironment environment;
  environment.apiPresent = false;
  ManagerWindow window(environment);
  window.show();
  window.Open();
  auto* message = window.findChild<QLabel*>("1002");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_FALSE(window.Tabs().isVisible());
  EXPECT_TRUE(message->text().endsWith("Missing Components:\nQvSSM.dll\n"));
}

TEST_F(WindowTest, ASecondStartActivatesTheFirst) {
  const auto socket = InstanceSocketPath();
  EXPECT_FALSE(SingleInstance::ActivateRunning(socket));
  SingleInstance first;
  int activations = 0;
  ASSERT_TRUE(first.Listen(socket, [&] { ++activations; }));
  std::atomic<int> answered = -1;
  std::thread second([&] { answered = SingleInstance::ActivateRunning(socket) ? 1 : 0; });
  while (answered < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  second.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace qv::manager::testing
