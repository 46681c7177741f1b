/*
 * Carries text commands to the kernel host over a Unix packet socket and brings the answers back.
 * One send is one message, so neither side needs a length or an end mark. Command connects on
 * first use and keeps the descriptor; SendReply is the host's end of the exchange.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "QvDeviceProtocol.h"
#include "QvKernelHostControl.h"

namespace qv::kernelhost {

bool SendReply(int fd, const std::string& reply) {
  if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) return true;
  // A packet that is too large is not sent even in part, so a short error can take its place and
  // the client is not left waiting.
  if (errno != EMSGSIZE) return false;
  const std::string error =
      "error the reply of " + std::to_string(reply.size()) + " bytes is larger than the control socket carries";
  return ::send(fd, error.data(), error.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(error.size());
}

HostControl::~HostControl() {
  if (fd_ >= 0) ::close(fd_);
}

bool HostControl::Connect(std::chrono::milliseconds timeout) {
  const std::string path = qv::os::wire::ControlSocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // The old connection is closed once a new one stands, so a failed attempt leaves it as it
      // was.
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      return true;
    }
    ::close(fd);
    // Checked after an attempt, so even a timeout of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HostControl::Command(const std::string& command) {
  if (fd_ < 0 && !Connect()) return {};
  if (::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) return {};
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  do {
    n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Empty means that no answer came, which Ok counts as failure.
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

bool HostControl::Ok(const std::string& command, std::string* reply) {
  const std::string answer = Command(command);
  if (reply) *reply = answer;
  return answer.rfind("ok", 0) == 0;
}

}  // namespace qv::kernelhost
