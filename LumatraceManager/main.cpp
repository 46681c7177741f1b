// LumatraceManager: the administrator's program; every feature is a page library on a tab.
#include <csignal>
#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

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
  QApplication app(argc, argv);
  const auto socket = qv::manager::InstanceSocketPath();
  if (qv::manager::SingleInstance::ActivateRunning(socket)) return 0;

  qv::manager::SetGuiThread([] {
    QMetaObject::invokeMethod(qApp, [] { qv::manager::DeliverPendingMessages(); }, Qt::QueuedConnection);
  });
  qv::manager::SetEventPump([] { QCoreApplication::processEvents(); });
  qv::manager::ComputerEnvironment environment;
  qv::manager::ManagerWindow window(environment);
  qv::manager::SingleInstance instance;
  instance.Listen(socket, [&window] { window.Activate(); });

  // SIGTERM ends the program as Cancel does, on the GUI thread once it takes its events again.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termPipe) == 0) {
    auto* notifier = new QSocketNotifier(termPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] { window.reject(); });
    std::signal(SIGTERM, OnTerminate);
  }
  window.show();
  window.Open();
  window.exec();
  return 0;
}
