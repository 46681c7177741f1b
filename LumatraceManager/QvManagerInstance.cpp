/*
 * Lets a second start hand over to a manager that is already running, through a one-byte exchange
 * on a local socket. The second start writes the byte, the running one activates its window and
 * writes it back. ActivateRunning has to fail before Listen is called, since Listen removes the
 * socket file at that path.
 */
#include "QvManagerInstance.h"

#include <unistd.h>

#include <QLocalSocket>

#include <string>
#include <system_error>

#include "QvRoot.h"

namespace qv::manager {

namespace {

constexpr char kActivate = 'A';
constexpr int kAnswerMs = 2000;

}  // namespace

std::optional<std::filesystem::path> InstanceSocketPath(std::string* why) {
  try {
    return os::RunSubdir("manager") / ("LumatraceManager-" + std::to_string(::getuid()));
  } catch (const std::filesystem::filesystem_error& e) {
    const bool refused = e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
    *why = (refused ? "permission was refused for " : "cannot make ") + e.path1().string() +
           (refused ? "" : ": " + e.code().message());
    return std::nullopt;
  }
}

bool SingleInstance::ActivateRunning(const std::filesystem::path& socket) {
  QLocalSocket peer;
  peer.connectToServer(QString::fromStdString(socket.string()));
  // Connecting, writing and waiting for the answer may each take 2000 ms, so a silent peer can
  // hold up this start for about six seconds.
  if (!peer.waitForConnected(kAnswerMs)) return false;
  peer.write(&kActivate, 1);
  if (!peer.waitForBytesWritten(kAnswerMs)) return false;
  // The running manager answers once it has activated its window.
  return peer.waitForReadyRead(kAnswerMs);
}

bool SingleInstance::Listen(const std::filesystem::path& socket, std::function<void()> activate) {
  // A socket file nobody answers on is left from a manager that ended without removing it.
  QLocalServer::removeServer(QString::fromStdString(socket.string()));
  server_ = std::make_unique<QLocalServer>();
  // Takes effect when the socket is created, so it must precede listen.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(socket.string()))) return false;
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, activate] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, activate] {
        if (peer->readAll().contains(kActivate)) {
          // Runs before the reply, which the other start takes as proof of activation.
          activate();
          peer->write(&kActivate, 1);
          peer->flush();
        }
      });
    }
  });
  return true;
}

}  // namespace qv::manager
