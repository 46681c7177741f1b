// QvTest+: opens an acquisition system, acquires and shows the waveforms.
#include <QApplication>

#include <string>

#include "QvTestLinks.h"
#include "QvTestMainWindow.h"
#include "QvTestProgram.h"
#include "QvTestQtToolDialogs.h"
#include "QvTestToolSet.h"

int main(int argc, char** argv) {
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
