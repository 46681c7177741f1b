#include "QvWizSyncSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "QvRm.h"
#include "QvThread.h"

namespace qv::rm {
namespace {

// A full backlog refuses a connection at once on Windows, so a backlog of 5 cost clients nothing
// there; Linux drops the attempt instead and the client retries a second later. The queue is
// therefore as long as the system allows.
constexpr int kBacklog = SOMAXCONN;

sockaddr_in Loopback(const char* address, uint16_t port, bool* valid) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  *valid = ::inet_pton(AF_INET, address, &addr.sin_addr) == 1;
  return addr;
}

}  // namespace

CWizSyncSocket::CWizSyncSocket(CWizSyncSocket&& other) noexcept : socket_(std::exchange(other.socket_, kInvalid)) {}

CWizSyncSocket& CWizSyncSocket::operator=(CWizSyncSocket&& other) noexcept {
  if (this != &other) {
    Close();
    socket_ = std::exchange(other.socket_, kInvalid);
  }
  return *this;
}

CWizSyncSocket CWizSyncSocket::Listener(uint16_t port) {
  CWizSyncSocket socket;
  if (!socket.Create(port)) throw XCannotCreate{};
  return socket;
}

void CWizSyncSocket::Close() {
  if (socket_ == kInvalid) return;
  ::shutdown(socket_, SHUT_WR);
  ::close(socket_);
  socket_ = kInvalid;
}

bool CWizSyncSocket::Create(uint16_t port) {
  Close();
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    socket_ = kInvalid;
    return false;
  }
  if (!Listen(port)) {
    Close();
    return false;
  }
  return true;
}

bool CWizSyncSocket::Listen(uint16_t port) {
  bool valid = false;
  const sockaddr_in addr = Loopback("127.0.0.1", port, &valid);
  SetSocketOption(SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, 1);
  return ::listen(socket_, kBacklog) == 0;
}

bool CWizSyncSocket::SetSocketOption(int level, int option, int value) {
  return ::setsockopt(socket_, level, option, &value, sizeof value) == 0;
}

int CWizSyncSocket::Accept() {
  const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return accepted < 0 ? kInvalid : accepted;
}

bool CWizSyncSocket::Connect(const char* address, uint16_t port, uint64_t deadlineMs) {
  bool valid = false;
  const sockaddr_in addr = Loopback(address, port, &valid);
  if (!valid) {
    errno = EINVAL;
    return false;
  }
  const uint64_t now = os::GetTickCount64();
  if (now >= deadlineMs) {
    errno = ETIMEDOUT;
    return false;
  }
  Close();
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    socket_ = kInvalid;
    return false;
  }
  // The kernel bounds the connect and the sends by the send limit. Receives have no limit: the
  // service answers when its work is done (an initialisation may update firmware first), and a
  // service that goes away closes the connection.
  const uint64_t left = deadlineMs - now;
  const timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000) * 1000};
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno == EINPROGRESS) errno = ETIMEDOUT;  // the send limit struck
  return false;
}

uint32_t CWizSyncSocket::ReadSome(void* buffer, uint32_t n) {
  for (;;) {
    const ssize_t got = ::recv(socket_, buffer, n, 0);
    if (got > 0) return static_cast<uint32_t>(got);
    if (got < 0 && errno == EINTR) continue;
    return 0;  // closed or failed
  }
}

uint32_t CWizSyncSocket::Write(const void* buffer, uint32_t n) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL: a peer that went away is a failed write, not a signal that ends the process.
    const ssize_t sent = ::send(socket_, bytes + done, n - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return 0;
    done += static_cast<uint32_t>(sent);
  }
  return n;
}

uint32_t CWizSyncSocket::ReadMessage(void* buffer, uint32_t capacity) {
  std::array<uint8_t, QVRM_FRAME_HEADER_SIZE + QVRM_MAX_REQUEST_PAYLOAD> frame;
  if (capacity > QVRM_MAX_REQUEST_PAYLOAD) return 0;
  const uint32_t whole = QVRM_FRAME_HEADER_SIZE + capacity;
  uint32_t have = 0;
  uint32_t length = 0;
  for (;;) {
    const uint32_t got = ReadSome(frame.data() + have, whole - have);
    if (got == 0) return 0;
    have += got;
    if (have < QVRM_FRAME_HEADER_SIZE) continue;
    std::memcpy(&length, frame.data(), sizeof length);
    length = ntohl(length);
    if (length == 0 || length > capacity) return 0;
    if (have >= QVRM_FRAME_HEADER_SIZE + length) break;
  }
  std::memcpy(buffer, frame.data() + QVRM_FRAME_HEADER_SIZE, length);
  if (length < capacity) static_cast<uint8_t*>(buffer)[length] = 0;
  return length;
}

uint32_t CWizSyncSocket::WriteMessage(const void* payload, uint32_t n) {
  std::array<uint8_t, QVRM_FRAME_HEADER_SIZE + QVRM_MAX_REQUEST_PAYLOAD> frame;
  if (n > QVRM_MAX_REQUEST_PAYLOAD) return 0;
  const uint32_t length = htonl(n);
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + sizeof length, payload, n);
  return Write(frame.data(), static_cast<uint32_t>(sizeof length) + n);
}

}  // namespace qv::rm
