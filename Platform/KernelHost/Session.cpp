#include "Session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "KernelHost.h"
#include "QvSync.h"

namespace qv::kernelhost {

namespace wire = os::wire;
using kernel::NTSTATUS;

// One request between its arrival and its last message.
struct Session::Request {
  uint64_t id = 0;
  bool overlapped = false;       // the caller learns of the dispatch at once
  uint64_t overlappedAddress = 0;
  kernel::UserEvent* event = nullptr;  // the OVERLAPPED's event, set at the completion
  std::mutex lock;
  bool dispatched = false;
  bool completed = false;
  NTSTATUS status = kernel::STATUS_PENDING;
  uint64_t information = 0;
};

Session::Session(KernelHost& host, int fd, kernel::KernelProcess& process, uid_t uid, kernel::Device& device,
                 std::optional<unsigned> slot)
    : host_(host), fd_(fd), uid_(uid), process_(process), device_(device), slot_(slot) {}

Session::~Session() {
  ::close(fd_);
  process_.Dereference();
}

std::shared_ptr<kernel::io::File> Session::file() {
  std::lock_guard guard(lock_);
  return file_;
}

void Session::Reply(wire::MessageType type, uint64_t requestId, NTSTATUS status, uint64_t information) {
  auto message = wire::MakeMessage<wire::ReplyMessage>(type);
  message.requestId = requestId;
  message.status = status;
  message.information = information;
  // A caller that does not read its replies must not hold the host up: a full socket drops the
  // message (the OVERLAPPED and the event still tell the outcome).
  ::send(fd_, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Session::Start() {
  std::thread([self = shared_from_this()]() mutable {
    while (self->Receive()) {
    }
    self->Close();
    KernelHost& host = self->host_;
    host.SessionEnded(std::move(self));
  }).detach();
}

bool Session::Receive() {
  alignas(8) char buffer[wire::kMaxMessageSize + 1];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  // Descriptors that came along: at most one, and only with a request that announces it.
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(received);
    }
  }
  auto refuse = [&] {
    for (int received : fds) ::close(received);
    std::fprintf(stderr, "kernel host: process %u broke the device protocol; its handle is closed\n", process_.id());
    return false;
  };
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return refuse();
  const size_t size = static_cast<size_t>(n);
  State state;
  {
    std::lock_guard guard(lock_);
    state = state_;
  }
  if (state == State::AwaitOpen) {
    if (!fds.empty() || !wire::IsMessage<wire::OpenMessage>(buffer, size, wire::MessageType::Open)) return refuse();
    wire::OpenMessage open;
    std::memcpy(&open, buffer, sizeof open);
    Open(open);
    return true;
  }
  if (state != State::Open) return refuse();
  if (wire::IsMessage<wire::ControlMessage>(buffer, size, wire::MessageType::Control)) {
    wire::ControlMessage control;
    std::memcpy(&control, buffer, sizeof control);
    const bool hasEvent = (control.flags & wire::kControlEvent) != 0;
    if (fds.size() != (hasEvent ? 1u : 0u)) return refuse();
    // The event is the caller's object: the host sets it only through a copy that never blocks.
    kernel::UserEvent* event = nullptr;
    if (hasEvent) {
      const NTSTATUS adopted = kernel::UserEvent::Adopt(fds[0], &event);
      if (!kernel::NT_SUCCESS(adopted)) {
        Reply(wire::MessageType::Reply, control.requestId, kernel::STATUS_INVALID_HANDLE, 0);
        return true;
      }
    }
    if (inFlight_.fetch_add(1) >= kMaxInFlight) {
      --inFlight_;
      if (event) event->Dereference();
      Reply(wire::MessageType::Reply, control.requestId, kernel::STATUS_INSUFFICIENT_RESOURCES, 0);
      return true;
    }
    if (control.flags & wire::kControlOverlapped) {
      host_.workers().Post([self = shared_from_this(), control, event] { self->Submit(control, event); });
    } else {
      Submit(control, event);
    }
    return true;
  }
  if (wire::IsMessage<wire::CancelMessage>(buffer, size, wire::MessageType::Cancel) && fds.empty()) {
    wire::CancelMessage cancel;
    std::memcpy(&cancel, buffer, sizeof cancel);
    if (auto f = file()) f->Cancel(cancel.threadId);
    return true;
  }
  return refuse();
}

void Session::Open(const wire::OpenMessage& message) {
  NTSTATUS status;
  auto opened = kernel::io::File::Open(device_, process_, (message.flags & wire::kOpenOverlapped) != 0, &status);
  auto reply = wire::MakeMessage<wire::OpenReplyMessage>(wire::MessageType::OpenReply);
  reply.status = status;
  {
    std::lock_guard guard(lock_);
    if (opened && state_ == State::AwaitOpen) {
      // The file is closed by whoever drops the last reference; Close waits for that, so the
      // session outlives it.
      file_ = std::shared_ptr<kernel::io::File>(opened.release(), [this](kernel::io::File* f) {
        delete f;
        std::lock_guard g(lock_);
        fileGone_ = true;
        closed_.notify_all();
      });
      state_ = State::Open;
    } else if (opened) {
      opened.reset();  // closed while opening
      reply.status = kernel::STATUS_DELETE_PENDING;
    }
  }
  ::send(fd_, &reply, sizeof reply, MSG_NOSIGNAL);
  if (!kernel::NT_SUCCESS(reply.status)) ::shutdown(fd_, SHUT_RDWR);  // the handle never opened
}

void Session::Submit(const wire::ControlMessage& message, kernel::UserEvent* event) {
  auto request = std::make_shared<Request>();
  request->id = message.requestId;
  request->overlapped = (message.flags & wire::kControlOverlapped) != 0;
  request->overlappedAddress = message.overlappedAddress;
  request->event = event;
  const auto f = file();
  if (!f) {
    Completed(*request, kernel::STATUS_DELETE_PENDING, 0);
    Dispatched(*request, kernel::STATUS_DELETE_PENDING);
    return;
  }
  kernel::io::File::Control control;
  control.code = message.ioControlCode;
  control.input = message.inputAddress;
  control.inputLength = message.inputLength;
  control.output = message.outputAddress;
  control.outputLength = message.outputLength;
  control.threadId = message.threadId;
  const NTSTATUS status = f->DeviceControl(control, [self = shared_from_this(), request](NTSTATUS s, uint64_t information) {
    self->Completed(*request, s, information);
  });
  Dispatched(*request, status);
}

void Session::Completed(Request& request, NTSTATUS status, uint64_t information) {
  // The output is in the caller's buffer already; then the OVERLAPPED (byte count, then status),
  // then the event, then the wire.
  if (request.overlappedAddress) {
    const uint64_t internal = static_cast<uint32_t>(status);
    process_.Write(request.overlappedAddress + 8, &information, sizeof information);
    process_.Write(request.overlappedAddress, &internal, sizeof internal);
  }
  if (request.event) {
    request.event->Set();
    request.event->Dereference();
  }
  bool replyNow;
  bool wakeHandle;
  {
    std::lock_guard guard(request.lock);
    request.completed = true;
    request.status = status;
    request.information = information;
    replyNow = !request.overlapped;
    wakeHandle = request.overlapped && request.dispatched && !request.event;
  }
  if (replyNow) Reply(wire::MessageType::Reply, request.id, status, information);
  if (wakeHandle) Reply(wire::MessageType::Completion, request.id, status, information);
  --inFlight_;
}

void Session::Dispatched(Request& request, NTSTATUS status) {
  NTSTATUS final;
  uint64_t information;
  {
    std::lock_guard guard(request.lock);
    request.dispatched = true;
    if (!request.overlapped) return;  // the caller waits for the completion
    final = status == kernel::STATUS_PENDING ? kernel::STATUS_PENDING : request.status;
    information = request.information;
  }
  Reply(wire::MessageType::Reply, request.id, final, information);
}

void Session::Close() {
  // The session's thread stops reading; replies of the requests that the close cancels still go
  // out, and the caller learns that the close is done when HangUp ends the connection.
  ::shutdown(fd_, SHUT_RD);
  std::shared_ptr<kernel::io::File> f;
  {
    std::unique_lock guard(lock_);
    if (state_ == State::Closing || state_ == State::Closed) {
      closed_.wait(guard, [&] { return state_ == State::Closed; });
      return;
    }
    const bool hadFile = file_ != nullptr;
    state_ = State::Closing;
    f = std::move(file_);
    if (!hadFile) fileGone_ = true;
  }
  if (f) {
    f->Cancel();  // lets dispatch routines that wait for cancellation return
    f.reset();
  }
  std::unique_lock guard(lock_);
  closed_.wait(guard, [&] { return fileGone_; });
  state_ = State::Closed;
  closed_.notify_all();
}

void Session::HangUp() { ::shutdown(fd_, SHUT_WR); }

}  // namespace qv::kernelhost
