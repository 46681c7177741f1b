// QvTest+: opens an acquisition system, acquires and shows the waveforms.
#include <QApplication>
#include <QMessageBox>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvTestLinks.h"
#include "QvTestMainWindow.h"
#include "QvTestProgram.h"
#include "QvTestQtToolDialogs.h"
#include "QvTestToolSet.h"

namespace {

// The diagnostics library's crash notice (QvDbgUtil.h): the failing process starts the program it
// names with "--crash-notice <caption> <text>", and the notice waits for the user there.
constexpr const char* kCrashNoticeProgram = "QV_CRASH_NOTICE_PROGRAM";
constexpr const char* kCrashNoticeOption = "--crash-notice";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kCrashNoticeOption) == 0) {
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
    return 0;
  }
  char self[PATH_MAX];
  if (::realpath("/proc/self/exe", self)) ::setenv(kCrashNoticeProgram, self, 1);
  QApplication app(argc, argv);  // takes its own options out of argv
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);

  qv::qvtest::ProgramLinks links;
  qv::qvtest::MainWindow window;
  qv::qvtest::CloseOnTermination(window);
  qv::qvtest::Program program(links.hardware(), window, qv::qvtest::ParseCommandLine(commandLine));
  qv::qvtest::QtToolDialogHost toolDialogs(&window);
  qv::qvtest::ToolSet tools(program, links.hardware(), window, toolDialogs, [&window](bool enabled, uint32_t count) {
    window.Display().Settings().envelopeMode = enabled;
    window.Display().Settings().envelopeCount = count;
  });
  window.Attach(program);
  if (program.InitializeSystems() != 0 || program.Closed()) return 0;
  window.showMaximized();
  const int exitCode = app.exec();
  program.OnClose();
  program.RelaunchIfRequested();
  return exitCode;
}
