#include "QvWizRawSocketListener.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "QvRm.h"
#include "QvThread.h"

namespace qv::rm {
namespace {

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kShutdownId = 1;
constexpr uint64_t kFirstConnectionId = 2;
// How often the idle connections are looked for; also the longest epoll wait.
constexpr int kReapEveryMs = 100;
// A connection's turn ends after this many requests; the rest waits for its next turn.
constexpr int kFramesPerTurn = 8;
constexpr size_t kFrameCapacity = QVRM_FRAME_HEADER_SIZE + QVRM_MAX_REQUEST_PAYLOAD;

bool Arm(int epoll, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, op, fd, &event) == 0;
}

// Bytes the peer sent that no turn has read yet.
bool BytesWaiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

struct CWizRawSocketListener::Connection {
  uint64_t id = 0;
  CWizSyncSocket socket;
  uint64_t deadline = 0;  // GetTickCount64 ms: the idle limit
  bool armed = false;     // waiting in the epoll set; no thread serves it
  bool registered = false;
  size_t have = 0;
  std::array<uint8_t, kFrameCapacity> bytes;

  // The length of the complete frame at the front of the buffer; 0 when it is not complete yet;
  // nullopt when its length is invalid.
  std::optional<uint32_t> FrontFrame() const {
    if (have < QVRM_FRAME_HEADER_SIZE) return 0;
    uint32_t length = 0;
    std::memcpy(&length, bytes.data(), sizeof length);
    length = ntohl(length);
    if (length == 0 || length > QVRM_MAX_REQUEST_PAYLOAD) return std::nullopt;
    return have >= QVRM_FRAME_HEADER_SIZE + length ? length : 0;
  }
};

CWizRawSocketListener::CWizRawSocketListener(uint16_t port, uint32_t idleMs)
    : port_(port), idleMs_(idleMs), nextId_(kFirstConnectionId) {}

CWizRawSocketListener::~CWizRawSocketListener() { EndWork(); }

void CWizRawSocketListener::StartWork(HANDLE shutdown) {
  EndWork();
  listener_.emplace(CWizSyncSocket::Listener(port_));
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  // The shutdown stays signalled: once set, every thread's wait returns it.
  if (epoll_ < 0 || !Arm(epoll_, EPOLL_CTL_ADD, static_cast<int>(shutdown), EPOLLIN, kShutdownId) ||
      !Arm(epoll_, EPOLL_CTL_ADD, listener_->Handle(), EPOLLIN | EPOLLONESHOT, kListenerId)) {
    EndWork();
    throw CWizSyncSocket::XCannotCreate{};
  }
}

bool CWizRawSocketListener::DoWork() {
  epoll_event event{};
  const int woken = ::epoll_wait(epoll_, &event, 1, kReapEveryMs);
  Reap();
  if (woken <= 0) return true;  // the reap interval, or a signal
  if (event.data.u64 == kShutdownId) return false;
  if (event.data.u64 == kListenerId) {
    AcceptOne();
  } else {
    Serve(event.data.u64);
  }
  return true;
}

void CWizRawSocketListener::EndWork() {
  std::lock_guard lock(lock_);
  connections_.clear();
  listener_.reset();
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

void CWizRawSocketListener::ArmListener() {
  listenerPaused_ = connections_.size() >= kMaxConnections ||
                    !Arm(epoll_, EPOLL_CTL_MOD, listener_->Handle(), EPOLLIN | EPOLLONESHOT, kListenerId);
}

void CWizRawSocketListener::AcceptOne() {
  Connection* connection = nullptr;
  {
    std::lock_guard lock(lock_);
    const int accepted = listener_->Accept();
    if (accepted != CWizSyncSocket::kInvalid) {
      auto made = std::make_unique<Connection>();
      made->id = nextId_++;
      made->socket = CWizSyncSocket(accepted);
      made->deadline = os::GetTickCount64() + idleMs_;
      connection = made.get();
      connections_.emplace(made->id, std::move(made));
    }
    // Out of descriptors: the reaper arms the listener again once connections have gone.
    if (accepted != CWizSyncSocket::kInvalid || errno != EMFILE) {
      ArmListener();
    } else {
      listenerPaused_ = true;
    }
  }
  // Its request is usually there already.
  if (connection) ServeTurn(*connection);
}

void CWizRawSocketListener::Serve(uint64_t id) {
  Connection* connection = nullptr;
  {
    std::lock_guard lock(lock_);
    const auto it = connections_.find(id);
    if (it == connections_.end() || !it->second->armed) return;  // reaped meanwhile
    connection = it->second.get();
    connection->armed = false;
  }
  ServeTurn(*connection);
}

void CWizRawSocketListener::ServeTurn(Connection& connection) {
  const int fd = connection.socket.Handle();
  bool open = true;
  const ssize_t got = ::recv(fd, connection.bytes.data() + connection.have, connection.bytes.size() - connection.have,
                             MSG_DONTWAIT);
  if (got > 0) {
    connection.have += static_cast<size_t>(got);
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    open = false;  // the peer closed, or the connection failed
  }
  int served = 0;
  std::optional<uint32_t> frame;
  while (open && (frame = connection.FrontFrame()) && *frame != 0 && served < kFramesPerTurn) {
    // Zeros follow the payload: a request shorter than its record reads zeros, never old bytes.
    uint8_t payload[QVRM_MAX_REQUEST_PAYLOAD + 1] = {};
    std::memcpy(payload, connection.bytes.data() + QVRM_FRAME_HEADER_SIZE, *frame);
    const size_t used = QVRM_FRAME_HEADER_SIZE + *frame;
    connection.have -= used;
    std::memmove(connection.bytes.data(), connection.bytes.data() + used, connection.have);
    open = HandleRequest(connection.socket, payload, *frame);
    ++served;
  }
  if (!frame) open = false;  // an invalid length: the connection is finished
  const uint64_t id = connection.id;
  std::lock_guard lock(lock_);
  if (!open) {
    Close(id);
    return;
  }
  if (served > 0) connection.deadline = os::GetTickCount64() + idleMs_;
  // A complete frame left in the buffer wakes the next thread at once (the socket is writable);
  // otherwise the connection waits for more bytes.
  const bool pending = frame && *frame != 0;
  const uint32_t events = (pending ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  connection.armed = true;
  if (!Arm(epoll_, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, events, id)) {
    Close(id);
    return;
  }
  connection.registered = true;
}

void CWizRawSocketListener::Close(uint64_t id) {
  connections_.erase(id);  // closing the descriptor takes it out of the epoll set
  if (listenerPaused_) ArmListener();
}

void CWizRawSocketListener::Reap() {
  const uint64_t now = os::GetTickCount64();
  uint64_t due = nextReap_.load();
  if (now < due || !nextReap_.compare_exchange_strong(due, now + kReapEveryMs)) return;
  std::lock_guard lock(lock_);
  // A connection whose bytes arrived before its limit has not been idle: its wake-up is only late
  // (a loaded machine), and the turn that takes them refreshes the limit when they complete a frame.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->armed && it->second->deadline <= now && !BytesWaiting(it->second->socket.Handle())) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  if (listenerPaused_ && listener_) ArmListener();
}

}  // namespace qv::rm
