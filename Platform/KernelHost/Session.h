// One client handle: a connection to a published device, served by a thread of its own. It opens a
// file object on the device for the connecting process (known by the socket's peer credentials)
// and turns the messages of the wire into requests; completions go back into the caller's memory
// (output, OVERLAPPED), to its event, and onto the wire. Requests of a handle opened for
// synchronous I/O are dispatched one after another on the session's thread, as the I/O manager
// serialises a synchronous file object; those of an overlapped handle each get a worker thread,
// since a dispatch routine may block for seconds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "QvDeviceProtocol.h"
#include "QvIoManager.h"

namespace qv::kernelhost {

class KernelHost;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // At most this many requests of one handle in flight; more are refused.
  static constexpr uint32_t kMaxInFlight = 256;

  Session(KernelHost& host, int fd, kernel::KernelProcess& process, uid_t uid, kernel::Device& device,
          std::optional<unsigned> slot);
  ~Session();

  int fd() const { return fd_; }
  std::optional<unsigned> slot() const { return slot_; }
  uint32_t pid() const { return process_.id(); }
  uid_t uid() const { return uid_; }
  kernel::Device& device() const { return device_; }

  // Serves the connection on a thread of its own until it ends; then the handle is closed and the
  // host told.
  void Start();
  // Closes the handle as CloseHandle or the caller's death does: cancel, cleanup, close; the
  // session's thread stops reading. Blocks until done; later calls return once it is.
  void Close();
  // Ends the connection once the handle is closed and the host has let the session go: the
  // caller's CloseHandle waits for this.
  void HangUp();

 private:
  struct Request;
  // Reads and handles one message; false ends the session (closed by the caller or by Close, or a
  // message that breaks the protocol).
  bool Receive();
  void Open(const os::wire::OpenMessage& message);
  void Submit(const os::wire::ControlMessage& message, kernel::UserEvent* event);
  void Dispatched(Request& request, kernel::NTSTATUS status);
  void Completed(Request& request, kernel::NTSTATUS status, uint64_t information);
  void Reply(os::wire::MessageType type, uint64_t requestId, kernel::NTSTATUS status, uint64_t information);
  std::shared_ptr<kernel::io::File> file();

  KernelHost& host_;
  const int fd_;
  const uid_t uid_;  // the connecting process's user (its socket's peer credentials)
  kernel::KernelProcess& process_;
  kernel::Device& device_;
  const std::optional<unsigned> slot_;
  std::atomic<uint32_t> inFlight_{0};

  std::mutex lock_;
  std::condition_variable closed_;
  enum class State { AwaitOpen, Open, Closing, Closed } state_ = State::AwaitOpen;
  std::shared_ptr<kernel::io::File> file_;
  bool fileGone_ = false;  // the file object has been closed
};

}  // namespace qv::kernelhost
