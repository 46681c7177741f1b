// The client side of device handles (see QvDeviceProtocol.h for the wire).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "HandleTable.h"
#include "QvDevice.h"
#include "QvDeviceProtocol.h"
#include "QvProcess.h"
#include "QvSync.h"

namespace qv::os {
namespace detail {

// A device handle's connection. It has a descriptor of its own (the handle is another one), so
// that a call still running on another thread when the handle is closed keeps talking to the
// same connection; the connection ends when the last of them lets go.
struct DeviceState {
  explicit DeviceState(int fd, bool overlapped) : fd(fd), overlapped(overlapped) {}
  ~DeviceState() { ::close(fd); }

  const int fd;
  const bool overlapped;
  const ProcessBound opener;  // a forked child's close must not end its parent's handle
  std::atomic<uint64_t> nextId{1};
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint64_t, wire::ReplyMessage> replies;  // replies not yet taken by their caller
  bool reading = false;  // one caller reads the connection for everybody
  bool broken = false;   // the host went away or sent something malformed
};

}  // namespace detail

namespace {

using detail::DeviceState;

constexpr const char kDevicePrefix[] = "\\\\.\\";

using detail::Fail;

std::shared_ptr<DeviceState> LookupDevice(HANDLE handle) {
  const auto entry = detail::LookupHandle(handle);
  if (!entry) return nullptr;
  if (entry->kind != detail::HandleKind::Device || !entry->device) {
    detail::SetError(ERROR_INVALID_HANDLE, "not a device handle");
    return nullptr;
  }
  return entry->device;
}

bool Send(int fd, const void* message, size_t size, int passFd = -1) {
  iovec iov{const_cast<void*>(message), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Reads one message for everybody and files it; the lock is released while reading. With a
// timeout, returns without reading when nothing arrives in time.
void ReadOne(DeviceState& s, std::unique_lock<std::mutex>& guard, int timeoutMs = -1) {
  s.reading = true;
  guard.unlock();
  alignas(8) char buffer[wire::kMaxMessageSize];
  ssize_t n = -1;
  int ready = 1;
  if (timeoutMs >= 0) {
    pollfd p{s.fd, POLLIN, 0};
    do {
      ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
  }
  if (ready > 0) {
    do {
      n = ::recv(s.fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
  }
  guard.lock();
  s.reading = false;
  if (ready > 0) {
    if (wire::IsMessage<wire::ReplyMessage>(buffer, static_cast<size_t>(n), wire::MessageType::Reply)) {
      wire::ReplyMessage m;
      std::memcpy(&m, buffer, sizeof m);
      s.replies[m.requestId] = m;
    } else if (!wire::IsMessage<wire::ReplyMessage>(buffer, static_cast<size_t>(n), wire::MessageType::Completion)) {
      s.broken = true;  // closed, failed, or not our protocol
    }
  } else if (ready < 0) {
    s.broken = true;
  }
  s.changed.notify_all();
}

std::optional<wire::ReplyMessage> WaitReply(DeviceState& s, uint64_t id) {
  std::unique_lock guard(s.lock);
  for (;;) {
    if (const auto it = s.replies.find(id); it != s.replies.end()) {
      const wire::ReplyMessage m = it->second;
      s.replies.erase(it);
      return m;
    }
    if (s.broken) return std::nullopt;
    if (s.reading) {
      s.changed.wait(guard);
    } else {
      ReadOne(s, guard);
    }
  }
}

uint32_t CallingThread() {
  thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
  return id;
}

NTSTATUS LoadStatus(OVERLAPPED* overlapped) {
  return static_cast<NTSTATUS>(std::atomic_ref<uintptr_t>(overlapped->Internal).load(std::memory_order_acquire));
}

// The probe the I/O manager makes of an output buffer: every page is read and written back, as
// the kernel's write probe touches them. Two system calls for up to 512 pages at a time.
bool ProbeWritable(void* address, uint32_t size) {
  constexpr size_t kBatch = 512;
  constexpr uintptr_t kPage = 4096;
  auto at = reinterpret_cast<uintptr_t>(address);
  uintptr_t end;
  if (!address || __builtin_add_overflow(at, size, &end)) return false;
  std::array<char, kBatch> bytes;
  std::array<iovec, kBatch> remote;
  while (at < end) {
    size_t count = 0;
    for (; at < end && count < kBatch; at = (at & ~(kPage - 1)) + kPage) remote[count++] = iovec{reinterpret_cast<void*>(at), 1};
    const iovec local{bytes.data(), count};
    if (::process_vm_readv(::getpid(), &local, 1, remote.data(), count, 0) != static_cast<ssize_t>(count) ||
        ::process_vm_writev(::getpid(), &local, 1, remote.data(), count, 0) != static_cast<ssize_t>(count)) {
      return false;
    }
  }
  return true;
}

// The end of a request: its byte count and the Windows result.
bool Finish(NTSTATUS status, uint64_t information, uint32_t* bytes) {
  if (bytes) *bytes = NT_ERROR(status) ? 0 : static_cast<uint32_t>(information);
  if (NT_SUCCESS(status)) return true;
  return Fail(Win32ErrorFromNtStatus(status));
}

}  // namespace

namespace detail {

void CloseDevice(DeviceState& device) {
  if (device.opener.Inherited()) return;
  // The host reads the end of the connection, closes the handle (pending requests cancelled,
  // their replies still sent, cleanup and close run) and then hangs up; a host that is gone has
  // hung up already.
  ::shutdown(device.fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kDeviceCloseWait;
  std::unique_lock guard(device.lock);
  while (!device.broken) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;  // a host that does not answer: the handle is closed all the same
    if (device.reading) {
      device.changed.wait_until(guard, deadline);
    } else {
      ReadOne(device, guard, static_cast<int>(left.count()));
    }
  }
}

}  // namespace detail

HANDLE CreateFile(const char* fileName, uint32_t desiredAccess, uint32_t shareMode, void*, uint32_t creationDisposition,
                  uint32_t flagsAndAttributes, HANDLE) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string_view name(fileName);
  const auto canonical = name.starts_with(kDevicePrefix) ? wire::CanonicalObjectName(name.substr(4)) : std::nullopt;
  if (!canonical) {
    detail::SetError(ERROR_INVALID_NAME, "only device names of the form \\\\.\\<name> are supported");
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = wire::LinkSocketPath(*canonical).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = detail::AdoptFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd < 0) {
    detail::SetErrnoError("socket", errno);
    return INVALID_HANDLE_VALUE;
  }
  auto refuse = [&](uint32_t error) {
    ::close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return refuse(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }
  const bool overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  auto open = wire::MakeMessage<wire::OpenMessage>(wire::MessageType::Open);
  open.desiredAccess = desiredAccess;
  open.shareMode = shareMode;
  open.flags = overlapped ? wire::kOpenOverlapped : 0;
  alignas(8) char buffer[wire::kMaxMessageSize];
  ssize_t n;
  // A host that refuses the connection answers before it hangs up: its reply may wait even when
  // the open message found the connection closed, and behind the reset that a hang-up with the
  // open message unread reports first (the reset is reported once).
  const bool sent = Send(fd, &open, sizeof open);
  do {
    n = ::recv(fd, buffer, sizeof buffer, sent ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ECONNRESET) n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (!wire::IsMessage<wire::OpenReplyMessage>(buffer, static_cast<size_t>(n), wire::MessageType::OpenReply)) {
    return refuse(ERROR_DEVICE_NOT_CONNECTED);
  }
  wire::OpenReplyMessage reply;
  std::memcpy(&reply, buffer, sizeof reply);
  if (!NT_SUCCESS(reply.status)) return refuse(Win32ErrorFromNtStatus(reply.status));
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return refuse(ERROR_TOO_MANY_OPEN_FILES);
  detail::HandleEntry entry;
  entry.kind = detail::HandleKind::Device;
  entry.device = std::make_shared<DeviceState>(own, overlapped);
  const HANDLE handle = detail::RegisterHandle(fd, std::move(entry));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

bool DeviceIoControl(HANDLE device, uint32_t ioControlCode, void* inBuffer, uint32_t inBufferSize, void* outBuffer,
                     uint32_t outBufferSize, uint32_t* bytesReturned, OVERLAPPED* overlapped) {
  const auto state = LookupDevice(device);
  if (!state) return false;
  // The I/O manager's write probe of a buffered output, in the caller's context, before the driver
  // runs. The host reads the input before the driver runs, and locks a direct output itself; both
  // fail the request with ERROR_NOACCESS as a probe would.
  if (outBufferSize && METHOD_FROM_CTL_CODE(ioControlCode) == METHOD_BUFFERED && !ProbeWritable(outBuffer, outBufferSize)) {
    return Fail(ERROR_NOACCESS);
  }
  if (state->overlapped && !overlapped) return Fail(ERROR_INVALID_PARAMETER);

  auto message = wire::MakeMessage<wire::ControlMessage>(wire::MessageType::Control);
  message.requestId = state->nextId.fetch_add(1);
  message.ioControlCode = ioControlCode;
  message.inputAddress = reinterpret_cast<uintptr_t>(inBuffer);
  message.inputLength = inBufferSize;
  message.outputAddress = reinterpret_cast<uintptr_t>(outBuffer);
  message.outputLength = outBufferSize;
  message.threadId = CallingThread();
  int eventFd = -1;
  if (overlapped) {
    message.overlappedAddress = reinterpret_cast<uintptr_t>(overlapped);
    std::atomic_ref<uintptr_t>(overlapped->InternalHigh).store(0, std::memory_order_relaxed);
    std::atomic_ref<uintptr_t>(overlapped->Internal).store(static_cast<uint32_t>(STATUS_PENDING), std::memory_order_release);
    if (overlapped->hEvent) {
      // The event is reset as the request starts and set when it completes.
      if (!ResetEvent(overlapped->hEvent)) return false;
      eventFd = static_cast<int>(overlapped->hEvent);
      message.flags |= wire::kControlEvent;
    }
  }
  if (state->overlapped) message.flags |= wire::kControlOverlapped;
  if (!Send(state->fd, &message, sizeof message, eventFd)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  const auto reply = WaitReply(*state, message.requestId);
  if (!reply) return Fail(ERROR_DEVICE_NOT_CONNECTED);
  if (reply->status == STATUS_PENDING) return Fail(ERROR_IO_PENDING);
  return Finish(reply->status, reply->information, bytesReturned);
}

bool GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, uint32_t* bytesTransferred, bool wait) {
  if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
  NTSTATUS status = LoadStatus(overlapped);
  if (status == STATUS_PENDING && !wait) return Fail(ERROR_IO_INCOMPLETE);
  if (status == STATUS_PENDING && overlapped->hEvent) {
    while ((status = LoadStatus(overlapped)) == STATUS_PENDING) {
      if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return false;
    }
  } else if (status == STATUS_PENDING) {
    // No event: the host sends a completion message on the handle; look again at least every
    // 50 ms in case it could not.
    const auto state = LookupDevice(device);
    if (!state) return false;
    std::unique_lock guard(state->lock);
    while ((status = LoadStatus(overlapped)) == STATUS_PENDING) {
      if (state->broken) return Fail(ERROR_DEVICE_NOT_CONNECTED);
      if (state->reading) {
        state->changed.wait_for(guard, std::chrono::milliseconds(50));
      } else {
        ReadOne(*state, guard, 50);
      }
    }
  }
  return Finish(status, std::atomic_ref<uintptr_t>(overlapped->InternalHigh).load(std::memory_order_acquire),
                bytesTransferred);
}

bool CancelIo(HANDLE device) {
  const auto state = LookupDevice(device);
  if (!state) return false;
  auto message = wire::MakeMessage<wire::CancelMessage>(wire::MessageType::Cancel);
  message.threadId = CallingThread();
  return Send(state->fd, &message, sizeof message) || Fail(ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace qv::os
