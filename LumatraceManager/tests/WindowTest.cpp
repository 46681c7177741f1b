// The host's Qt dialog offscreen: pages on tabs, the message control, one program per root and user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "FakeHost.h"
#include "QvChildProcess.h"
#include "QvManagerInstance.h"
#include "QvManagerWindow.h"
#include "QvPageTestSupport.h"
#include "QvRoot.h"

namespace qv::manager::testing {
namespace {

using ::testing::ElementsAre;

// Creates the one application on the first call and returns it afterwards. It is never deleted,
// and argc and argv are static because QApplication keeps using them for as long as it lives.
QApplication& App() {
  static int argc = 1;
  static char name[] = "ManagerWindowTests";
  static char* argv[] = {name, nullptr};
  // Has to be set before the constructor runs, which is when Qt chooses its platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

class WindowTest : public ::testing::Test {
 protected:
  // A QWidget can't be built without an application, so each test makes sure of it first.
  void SetUp() override { App(); }
};

TEST_F(WindowTest, TabOneShowsTheThirdFilesPage) {
  FakeEnvironment environment;
  environment.folders["/sys32"] = {"QvOptionsA.dll", "QvOptionsB.dll", "QvOptionsC.dll"};
  // Gives a page a real widget named after the page, so the test can tell by object name which one
  // a tab shows.
  const auto withWidget = [](FakePage& page) {
    page.widget = new QLabel(QString::fromStdString(page.Name()));
    page.widget->setObjectName(QString::fromStdString(page.Name()));
  };
  // Without GetPageName the first file gets no tab, so B has tab 0 and C, the third file, has tab
  // 1.
  environment.modules["QvOptionsA.dll"] = {.pageName = "A", .hasGetPageName = false};
  environment.modules["QvOptionsB.dll"] = {.pageName = "B", .onCreate = withWidget};
  environment.modules["QvOptionsC.dll"] = {.pageName = "C", .onCreate = withWidget};
  ManagerWindow window(environment);
  // The host is the main window as soon as the dialog is built, before it is shown or opened.
  EXPECT_EQ(MainWindow(), &window.Host());
  window.show();
  window.Open();

  QTabWidget& tabs = window.Tabs();
  ASSERT_EQ(tabs.count(), 2);
  EXPECT_EQ(tabs.tabText(1), "C");
  tabs.setCurrentIndex(1);
  EXPECT_EQ(tabs.currentWidget()->objectName(), "C");
  EXPECT_TRUE(tabs.currentWidget()->isVisible());
  // B is told first because Open selects tab 0, and here the real tab control passes that on to
  // the page.
  EXPECT_THAT(Journal(), ElementsAre("B SHOWN", "C SHOWN"));
  window.reject();  // Escape or the close box
  EXPECT_EQ(window.result(), QDialog::Rejected);
}

TEST_F(WindowTest, AStartupErrorHidesTheTabsAndShowsTheMessage) {
  FakeEnvironment environment;
  environment.apiPresent = false;
  ManagerWindow window(environment);
  // isVisible is true only when the whole parent chain is shown, so without this the checks below
  // would tell nothing about the message or the tabs.
  window.show();
  window.Open();
  // Controls carry their number, in decimal, as their object name.
  auto* message = window.findChild<QLabel*>("1002");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_FALSE(window.Tabs().isVisible());
  EXPECT_TRUE(message->text().endsWith("Missing Components:\nQvSSM.dll\n"));
  EXPECT_THAT(ClippedTexts(window), ::testing::IsEmpty());
  // This error does not arise in the test, so its text is put into the label for a moment to see
  // that it fits too.
  EXPECT_THAT(ClippedWith(window, IDC_MESSAGE, {HostString(IDS_COMPONENTS_NOT_LOADED)}), ::testing::IsEmpty());
}

TEST_F(WindowTest, TheWindowGrowsWithItsTabsAndKeepsItsButtonsInTheCorner) {
  FakeEnvironment environment;
  ManagerWindow window(environment);
  window.show();
  auto* exit = window.findChild<QPushButton*>(QString::number(IDOK));
  ASSERT_NE(exit, nullptr);
  // Taken before the resize, as the places to compare with afterwards.
  const QRect tabs = window.Tabs().geometry(), button = exit->geometry();
  // The dialog starts at its smallest size, so it can only grow from here.
  EXPECT_EQ(window.minimumSize(), window.size());
  window.resize(window.size() + QSize(120, 90));
  // The left and top edges stay while the right and bottom edges move by 120 and 90; the button
  // keeps its size and moves by the same amounts.
  EXPECT_EQ(window.Tabs().geometry(), tabs.adjusted(0, 0, 120, 90));
  EXPECT_EQ(exit->geometry(), button.translated(120, 90));
}

TEST_F(WindowTest, ASecondStartActivatesTheFirst) {
  std::string why;
  const auto found = InstanceSocketPath(&why);
  ASSERT_TRUE(found) << why;
  const std::filesystem::path socket = *found;
  // Nobody listens yet, so there is no instance to activate; this must come before Listen.
  EXPECT_FALSE(SingleInstance::ActivateRunning(socket));
  SingleInstance first;
  int activations = 0;
  ASSERT_TRUE(first.Listen(socket, [&] { ++activations; }));
  // -1 means no answer yet, which keeps the event loop below running until the thread stores 0 or
  // 1.
  std::atomic<int> answered = -1;
  // Runs on its own thread because this one must keep processing events while the second start
  // waits for its answer.
  std::thread second([&] { answered = SingleInstance::ActivateRunning(socket) ? 1 : 0; });
  while (answered < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  second.join();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(activations, 1);
}

// The program as a user outside the package's group, who may not enter run/: it says so, runs
// without its single-instance socket, and ends on SIGTERM as Cancel ends it.
TEST(ManagerProgram, AUserWhoMayNotEnterRunGetsAMessageNotAnAbort) {
  qv::test::UnprivilegedUser user;
  std::string why;
  if (!qv::test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  namespace fs = std::filesystem;
  // Mode 0755 lets the other user pass through the root directory, so that the refusal comes from
  // run/ and not from its parent.
  fs::permissions(os::RootDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  os::RunDir();
  const std::string program = qv::test::StageProgramFor(user, QV_MANAGER_PROGRAM, why);
  ASSERT_FALSE(program.empty()) << why;
  // Must outlive the array below, which holds a pointer to its characters.
  const std::string root = "QV_ROOT=" + os::RootDir().string();
  // The whole environment of the program: execle passes these three variables and none of the
  // test's own.
  char* const environment[] = {const_cast<char*>(root.c_str()), const_cast<char*>("QT_QPA_PLATFORM=offscreen"),
                               const_cast<char*>("HOME=/tmp"), nullptr};
  int output[2];
  // Both ends close at exec, but the copy that dup2 makes on descriptor 2 stays open. The program
  // then holds the one write end left, and reading meets the end of file when it exits.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  qv::test::ChildProcess manager([&](qv::test::ChildProcess&) {
    ::dup2(output[1], 2);
    // Comes before execle so that the program runs as that user from its start. The codes 98 and
    // 97 tell a failed change of user from a failed start.
    if (!qv::test::BecomeUser(user)) return 98;
    ::execle(program.c_str(), program.c_str(), nullptr, environment);
    return 97;
  });
  ::close(output[1]);
  // Its message comes before its window.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find("single-instance socket") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{output[0], POLLIN, 0};
    // Waits at most a second at a time, so that the deadline is looked at again even when nothing
    // arrives.
    if (::poll(&wait, 1, 1000) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(output[0], chunk, sizeof chunk);
    // Zero bytes mean the program has closed its end, so no more text can come.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(output[0]);
  EXPECT_NE(text.find("LumatraceManager: runs without its single-instance socket: permission was refused for " +
                      (os::RootDir() / "run").string()),
            std::string::npos)
      << text;
  ::kill(manager.pid(), SIGTERM);
  EXPECT_EQ(manager.Join(), 0) << text;
}

}  // namespace
}  // namespace qv::manager::testing
