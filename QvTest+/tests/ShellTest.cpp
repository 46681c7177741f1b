// The Qt shell over the fake hardware, without a display (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FakeHardware.h"
#include "QvSync.h"
#include "QvTestCommandIds.h"
#include "QvTestMainWindow.h"
#include "QvTestWaveformView.h"
#include "QvTestProgram.h"

namespace qv::qvtest::test {
namespace {

// Drives a Program over the fake hardware through a real MainWindow, with key presses, clicks and
// signals in place of a user. Each test builds its own QApplication, and Open has to run before
// the window, program or fake hardware is used.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    // Qt picks its platform when the QApplication is constructed, so the variable must be set
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

  // Opens a two-channel system and returns once the window is active, which the simulated keys
  // need. The calls made while opening are cleared, so the counts in the tests cover only what
  // follows.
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

  // Runs a command that opens a modal dialog; act runs on the dialog once it is shown and active.
  void WithDialog(int command, const std::function<void(QWidget&)>& act) {
    bool acted = false;
    // Queued before the command, because OnCommand does not return while the modal dialog is open;
    // the timer fires in the dialog's own event loop. act must end the dialog, as no modal widget
    // may be left afterwards.
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      if (!dialog) return;
      dialog->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
      acted = true;
      act(*dialog);
    });
    program_->OnCommand(command);
    EXPECT_TRUE(acted);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the dialog is still open";
  }

  // Clicks a check box on its box, as a user does.
  static void Tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

  // Titles and texts must match exactly, including the ampersands and the tab before a shortcut.
  // Returns null when nothing matches, which the tests also use to show that an item is absent.
  QAction* MenuAction(const QString& menuTitle, const QString& text) {
    for (QAction* menu : window_->menuBar()->actions()) {
      if (menu->text() != menuTitle) continue;
      for (QAction* action : menu->menu()->actions()) {
        if (action->text() == text) return action;
      }
    }
    return nullptr;
  }

  // QApplication keeps references to argc and argv, so they are members declared before app_ and
  // outlive it.
  int argc_ = 1;
  char name_[16] = "QvTestShell";
  char* argv_[2] = {name_, nullptr};
  // Members are destroyed in reverse order: the program goes first, while the window and hardware
  // it uses still exist, and the application last, after its widgets.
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
  // The expected titles come from the program's own menu model, so this compares order and count
  // as well as text.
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

// The acquisition stays pending after F1 until the test sets the end event; nothing in the fake
// ends it earlier.
TEST_F(ShellTest, AcceleratorsStartAndThePollTimerFinishesTheAcquisition) {
  Program& p = Open("");
  QTest::keyClick(window_.get(), Qt::Key_F1);
  ASSERT_EQ(fake_->Named("QvDo").size(), 1u);
  EXPECT_EQ(fake_->Named("QvDo")[0].args[1], QV_ACTION_START);
  EXPECT_TRUE(p.State().acquiring);
  // The driver's end of acquisition: the next ticks transfer and display it.
  qv::os::SetEvent(fake_->apiEndEvent);
  // Waiting runs the event loop, which lets the poll timer fire. The two transfers counted below
  // are one for each of the system's two channels.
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
  // Must be in place before the signal is raised, since the default action of SIGTERM would end
  // the test process. The window closes later, from the event loop, hence the wait.
  CloseOnTermination(*window_);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->isVisible(); }, 2000));
  EXPECT_EQ(fake_->Count("QvFreeSystem"), 1u);
}

TEST_F(ShellTest, DialogControlsCarryTheirIdsAndFollowTheModel) {
  Program& p = Open("");
  WithDialog(ID_TRIGGER_CONFIG, [&](QWidget& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Trigger configuration");
    // Controls are found by object name, which is their id in decimal.
    auto* level = dialog.findChild<QLineEdit*>("1174");
    auto* advance = dialog.findChild<QCheckBox*>("1176");
    ASSERT_TRUE(level && advance);
    EXPECT_EQ(dialog.width(), 180);
    Tick(advance);
    EXPECT_EQ(dialog.width(), 423);
    // The level is limited when the field loses the focus.
    level->selectAll();
    // Typing replaces the selected text, and 250 is accepted as it stands; only the loss of focus
    // brings it down to 100.
    QTest::keyClicks(level, "250");
    EXPECT_EQ(level->text(), "250");
    // The event is sent straight to the field, so the check does not depend on another widget
    // taking the focus.
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(level, &focusOut);
    EXPECT_EQ(level->text(), "100");
    QTest::mouseClick(dialog.findChild<QPushButton*>("1"), Qt::LeftButton);
  });
  EXPECT_EQ(p.State().triggers[0].Level, 100);
  EXPECT_EQ(fake_->Count("QvDo"), 1u);  // the commit
}

TEST_F(ShellTest, SelectSystemListTakesTheKeys) {
  Open("");
  const struct {
    std::vector<int> keys;
    std::optional<size_t> chosen;
  } cases[] = {
      {{Qt::Key_Return}, 0},
      {{Qt::Key_Down, Qt::Key_Return}, 1},
      {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Enter}, 2},  // the last line holds
      {{Qt::Key_Down, Qt::Key_Escape}, std::nullopt},
  };
  for (const auto& c : cases) {
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      ASSERT_TRUE(dialog);
      dialog->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
      // Without this a key that ends nothing would leave SelectSystem waiting forever. The dialog
      // is the timer's context, so the call is dropped if the dialog is destroyed first.
      QTimer::singleShot(5000, dialog, [dialog] { dialog->close(); });  // keys that end nothing
      // The keys go to the focus widget, so one must exist before the first is sent.
      ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }));
      EXPECT_TRUE(qobject_cast<QListWidget*>(QApplication::focusWidget()));
      for (int key : c.keys) QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key));
    });
    EXPECT_EQ(window_->SelectSystem({"Alpha", "Beta", "Gamma"}), c.chosen) << c.keys.size() << " keys";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

TEST_F(ShellTest, AcquisitionDialogSwitchesItsRateControlsAndEscapeCancels) {
  Program& p = Open("");
  WithDialog(ID_ACQUISITION_CONFIG, [&](QWidget& dialog) {
    auto* rates = dialog.findChild<QComboBox*>("1375");
    auto* external = dialog.findChild<QLineEdit*>("1475");
    ASSERT_TRUE(rates && external);
    EXPECT_TRUE(rates->isVisible());
    EXPECT_FALSE(external->isVisible());
    EXPECT_EQ(rates->currentText(), "100 MS/s");
    Tick(dialog.findChild<QCheckBox*>("1400"));
    EXPECT_FALSE(rates->isVisible());
    EXPECT_TRUE(external->isVisible());
    // The external field takes over the rate chosen in the list: 100 MS/s becomes 100000000.
    EXPECT_EQ(external->text(), "100000000");
    QTest::keyClick(&dialog, Qt::Key_Escape);
  });
  // The box was ticked in the dialog, but Escape must keep that out of the program's state.
  EXPECT_EQ(p.State().acquisition.ExtClock, 0u);
  // Cancel in API mode sends the configuration again and commits it.
  const auto names = fake_->Names();
  // Only the last two calls are compared, so calls made earlier in the dialog do not matter.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"QvSet", "QvDo"}));
}

TEST_F(ShellTest, ZoomKeysAndPersistenceDrawIntoTheKeptImage) {
  Program& p = Open("");
  MainWindow& w = *window_;
  QTest::keyClick(window_.get(), Qt::Key_Plus);
  EXPECT_EQ(w.Display().Settings().pixelsPerSample, 2);
  QTest::keyClick(window_.get(), Qt::Key_Asterisk);
  EXPECT_EQ(w.Display().Settings().gain, 2);
  // A status-strip repaint keeps the drawing area as it was.
  QImage& image = w.View().Image();
  image.setPixelColor(5, 5, Qt::blue);
  w.RequestRepaint(true);
  EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::blue));
  w.RequestRepaint(false);
  EXPECT_NE(image.pixelColor(5, 5), QColor(Qt::blue));
  // Alt+B: successive paints overlay.
  QTest::keyClick(window_.get(), Qt::Key_B, Qt::AltModifier);
  // The full repaint wiped the marker, so it is set again; with persistence on, the same repaint
  // must now keep it.
  image.setPixelColor(5, 5, Qt::blue);
  w.RequestRepaint(false);
  EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::blue));
  // None of these repaints counts as displaying an acquisition.
  EXPECT_EQ(p.State().displayCounter, 0u);
}

}  // namespace
}  // namespace qv::qvtest::test
