// LumatraceManager: the administrator's program; every feature is a page library on a tab.
#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "QvDbgUtil.h"  // this program's crash and deadlock reports
#include "QvManagerEnvironment.h"
#include "QvManagerInstance.h"
#include "QvManagerWindow.h"

namespace {

int termPipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(termPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM ends the program as Cancel does, on the GUI thread once it takes its events again; one
  // that comes before the window is there waits in the pipe.
  const bool terminable = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termPipe) == 0;
  if (terminable) std::signal(SIGTERM, OnTerminate);
  QApplication app(argc, argv);
  std::string why;
  const auto socket = qv::manager::InstanceSocketPath(&why);
  if (!socket) {
    std::fprintf(stderr, "LumatraceManager: runs without its single-instance socket: %s\n", why.c_str());
  } else if (qv::manager::SingleInstance::ActivateRunning(*socket)) {
    return 0;
  }

  qv::manager::SetGuiThread([] {
    QMetaObject::invokeMethod(qApp, [] { qv::manager::DeliverPendingMessages(); }, Qt::QueuedConnection);
  });
  qv::manager::SetEventPump([] { QCoreApplication::processEvents(); });
  qv::manager::ComputerEnvironment environment;
  qv::manager::ManagerWindow window(environment);
  qv::manager::SingleInstance instance;
  if (socket) instance.Listen(*socket, [&window] { window.Activate(); });

  if (terminable) {
    auto* notifier = new QSocketNotifier(termPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] { window.reject(); });
  }
  window.show();
  window.Open();
  window.exec();
  return 0;
}
