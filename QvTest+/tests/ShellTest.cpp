// The Qt shell over the fake hardware, without a display (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QTest>

#include <csignal>
#include <memory>

#include "FakeHardware.h"
#include "QvSync.h"
#include "QvTestCommandIds.h"
#include "QvTestMainWindow.h"
#include "QvTestProgram.h"

namespace qv::qvtest::test {
namespace {

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

  Program& Open(const char* commandLine) {
    fake_ = std::make_unique<FakeHardware>(std::vector<FakeSystem>{MakeSystem(0, "Shell", 64, 2)});
    window_ = std::make_unique<MainWindow>();
    program_ = std::make_unique<Program>(fake_->hardware(), *window_, ParseCommandLine(commandLine), Timing{0, 50, 200});
    window_->Attach(*program_);
    EXPECT_EQ(program_->InitializeSystems(), 0);
    window_->resize(800, 600);
    window_->show();
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    fake_->ClearCalls();
    return *program_;
  }

  QAction* MenuAction(const QString& menuTitle, const QString& text) {
    for (QAction* menu : window_->menuBar()->actions()) {
      if (menu->text() != menuTitle) continue;
      for (QAction* action : menu->menu()->actions()) {
        if (action->text() == text) return action;
      }
    }
    return nullptr;
  }

  int argc_ = 1;
  char name_[16] = "QvTestShell";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<FakeHardware> fake_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Program> program_;
};

TEST_F(ShellTest, MenuBarIsBuiltFromTheMenuModel) {
  Program& p = Open("/debug");
  QStringList titles;
  for (QAction* menu : window_->menuBar()->actions()) titles << menu->text();
  QStringList expected;
  for (const Menu& menu : p.Menus().Menus()) expected << QString::fromStdString(menu.title);
  EXPECT_EQ(titles, expected);
  EXPECT_TRUE(titles.contains("&Debug"));
  EXPECT_FALSE(titles.contains("&Arbor"));
  EXPECT_EQ(MenuAction("&File", "Launch QvTest64"), nullptr);
  ASSERT_NE(MenuAction("&Controls", "&Acquire\tF1"), nullptr);
  EXPECT_TRUE(MenuAction("&Controls", "&Acquire\tF1")->isEnabled());
  EXPECT_TRUE(MenuAction("&Parameters", "&Acquisition Config ...")->isEnabled());
  EXPECT_FALSE(MenuAction("&Tools", "&Performance test ...")->isEnabled());
  EXPECT_TRUE(MenuAction("&Data Transfer", "Busmaster -  &Synchronous")->isChecked());
  // A menu item reaches the command table, and the bar follows the model's new state.
  MenuAction("&Data Transfer", "S&lave - Synchronous")->trigger();
  EXPECT_EQ(p.State().transferType, TRANSFER_SLAVE_SYNC);
  EXPECT_TRUE(MenuAction("&Data Transfer", "S&lave - Synchronous")->isChecked());
  EXPECT_FALSE(MenuAction("&Data Transfer", "Busmaster -  &Synchronous")->isChecked());
}

TEST_F(ShellTest, AcceleratorsStartAndThePollTimerFinishesTheAcquisition) {
  Program& p = Open("");
  QTest::keyClick(window_.get(), Qt::Key_F1);
  ASSERT_EQ(fake_->Named("QvDo").size(), 1u);
  EXPECT_EQ(fake_->Named("QvDo")[0].args[1], QV_ACTION_START);
  EXPECT_TRUE(p.State().acquiring);
  // The driver's end of acquisition: the next ticks transfer and display it.
  qv::os::SetEvent(fake_->apiEndEvent);
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.State().displayCounter == 1; }, 2000));
  EXPECT_FALSE(p.State().acquiring);
  EXPECT_EQ(fake_->Count("QvTransfer"), 2u);
  // F3 while idle: only the stop request.
  QTest::keyClick(window_.get(), Qt::Key_F3);
  EXPECT_TRUE(p.State().stopRequest);
  EXPECT_FALSE(p.State().abortRequest);
}

TEST_F(ShellTest, ClosingTheWindowReleasesTheSystem) {
  Open("");
  window_->close();
  EXPECT_EQ(fake_->Count("QvFreeSystem"), 1u);
}

TEST_F(ShellTest, TerminationSignalClosesTheWindow) {
  Open("");
  CloseOnTermination(*window_);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->isVisible(); }, 2000));
  EXPECT_EQ(fake_->Count("QvFreeSystem"), 1u);
}

}  // namespace
}  // namespace qv::qvtest::test
