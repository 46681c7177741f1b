/*
 * Reads the process's test root from the environment, polls a condition under a one-minute bound,
 * and gets loopback ports by binding a socket to port 0 and asking the kernel which number it
 * chose.
 */
#include "QvTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qv::test {

std::filesystem::path Root() {
  const char* root = std::getenv("QV_ROOT");
  if (!root) throw std::runtime_error("QV_ROOT is not set");
  return root;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds every) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

RefusingLoopbackPort::RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here or it would
    // leak.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

// The temporary's socket is closed before the caller sees the number.
int FreeLoopbackPort() { return RefusingLoopbackPort().port(); }

}  // namespace qv::test
