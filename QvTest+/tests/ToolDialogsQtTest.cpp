// The tools' dialogs in Qt, without a display (offscreen platform): widgets found by their
// control ids, user input reaching the model, and the performance test's progress arriving as
// queued calls while the dialog runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "QvTestCommandIds.h"
#include "QvTestQtToolDialogs.h"
#include "ToolFixture.h"

namespace qv::qvtest::test {
namespace {

// Runs the real Qt dialog host over a fake two-board system, with no test doubles between the
// widgets and the tools. Commands sent to the program open the dialogs, simulated keys and clicks
// drive them, and the results are read from the widgets, the recorded parameter writes or the
// tool's own state.
class ToolDialogsQtTest : public ::testing::Test {
 protected:
  ToolDialogsQtTest() {
    // QApplication picks its platform plugin while it is constructed, so the variable has to be
    // set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
    fake_ = std::make_unique<FakeHardware>(std::vector<FakeSystem>{MakeSystem(0, "Qt", 64, 2, 2)});
    program_ = std::make_unique<Program>(fake_->hardware(), ui_, ParseCommandLine("/debug"), QuickTiming());
    EXPECT_EQ(program_->InitializeSystems(), 0);
    hw_ = std::make_unique<ToolHardware>(*fake_);
    host_ = std::make_unique<QtToolDialogHost>(nullptr);
    tools_ = std::make_unique<ToolSet>(*program_, fake_->hardware(), ui_, *host_);
  }
  ~ToolDialogsQtTest() override {
    tools_.reset();
    host_.reset();
  }

  template <typename T>
  static T* Child(QWidget* dialog, int id) {
    // The lookup matches both object name and widget type, so an id asked for with the wrong type
    // gives null.
    return dialog->findChild<T*>(QString::number(id));
  }

  // QApplication keeps references to argc and argv, so these members stand before app_ and outlive
  // it.
  int argc_ = 1;
  char arg0_[8] = "qvtest";
  char* argv_[2] = {arg0_, nullptr};
  std::unique_ptr<QApplication> app_;
  RecordingUi ui_;
  std::unique_ptr<FakeHardware> fake_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<ToolHardware> hw_;
  std::unique_ptr<QtToolDialogHost> host_;
  std::unique_ptr<ToolSet> tools_;
};

TEST_F(ToolDialogsQtTest, ModelessSendDacDialog) {
  program_->OnCommand(ID_SEND_DAC);
  QWidget* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == "Debug Send DAC" && w->isVisible()) dialog = w;
  }
  ASSERT_NE(dialog, nullptr);
  auto* cards = Child<QComboBox>(dialog, 1093);
  ASSERT_EQ(cards->count(), 2);
  EXPECT_EQ(cards->itemText(1), "Card #2");
  cards->setCurrentIndex(1);
  // setCurrentIndex emits no activated signal, which Qt reserves for user choices, so the test
  // emits it by hand.
  emit cards->activated(1);
  auto* value = Child<QLineEdit>(dialog, 1090);
  value->clear();
  QTest::keyClicks(value, "-2");
  QTest::mouseClick(Child<QPushButton>(dialog, kIdOk), Qt::LeftButton);
  // Read as little-endian 32-bit words, the record is 12, its own size in bytes, then 2 for the
  // second card, then -2 as FE FF FF FF.
  EXPECT_EQ(hw_->Sets(), (std::vector<ToolHardware::Sent>{{27, {12, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}}}));
  EXPECT_TRUE(dialog->isVisible());
  QTest::mouseClick(Child<QPushButton>(dialog, kIdCancel), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(tools_->Debug().SyncPulseOn());
}

// The dialog runs modally; the worker's progress reaches its widgets through the event loop.
TEST_F(ToolDialogsQtTest, PerformanceDialogShowsTheWorkersProgress) {
  int progress = -1;
  QString status;
  // Queued before the command because OnCommand blocks in the modal loop, and that loop is what
  // runs this lambda.
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->windowTitle(), "Performance test");
    auto* count = Child<QLineEdit>(dialog, PerformanceTest::kCount);
    count->clear();
    QTest::keyClicks(count, "250");
    QTest::mouseClick(Child<QPushButton>(dialog, kIdOk), Qt::LeftButton);
    auto* label = Child<QLabel>(dialog, PerformanceTest::kStatus);
    // qWaitFor keeps processing events, so the queued progress calls can arrive while it waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->text().contains("Hz"); }, 20000));
    // Both values are copied before Cancel, which replaces the status with "Cancelled".
    status = label->text();
    progress = Child<QProgressBar>(dialog, PerformanceTest::kProgress)->value();
    QTest::mouseClick(Child<QPushButton>(dialog, kIdCancel), Qt::LeftButton);
  });
  program_->OnCommand(ID_PERFORMANCE_TEST);
  EXPECT_TRUE(status.startsWith("250 Acquisitions in ")) << status.toStdString();
  EXPECT_EQ(progress, 200);
  EXPECT_EQ(tools_->Performance().StatusText(), "Cancelled");
}

}  // namespace
}  // namespace qv::qvtest::test
