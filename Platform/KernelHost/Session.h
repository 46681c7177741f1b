// One client handle: a connection to a published device. It opens a file object on the device
// for the connecting process (known by the socket's peer credentials) and turns the messages of
// the wire into requests; completions go back into the caller's memory (output, OVERLAPPED), to
// its event, and onto the wire.
#pragma once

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

  enum class Next { Rearm, Hold, End };

  Session(KernelHost& host, int fd, kernel::KernelProcess& process, kernel::Device& device, std::optional<unsigned> slot);
  ~Session();

  int fd() const { return fd_; }
  std::optional<unsigned> slot() const { return slot_; }
  uint32_t pid() const { return process_.id(); }

  // Reads and handles one message (the epoll thread).
  Next Receive(uint64_t key);
  // Closes the handle as CloseHandle or the caller's death does: cancel, cleanup, close. Blocks
  // until done; later calls return at once.
  void Close();

 private:
  struct Request;
  void Open(const os::wire::OpenMessage& message, uint64_t key);
  void Submit(const os::wire::ControlMessage& message, int eventFd);
  void Dispatched(Request& request, kernel::NTSTATUS status);
  void Completed(Request& request, kernel::NTSTATUS status, uint64_t information);
  void Reply(os::wire::MessageType type, uint64_t requestId, kernel::NTSTATUS status, uint64_t information);
  std::shared_ptr<kernel::io::File> file();

  KernelHost& host_;
  const int fd_;
  kernel::KernelProcess& process_;
  kernel::Device& device_;
  const std::optional<unsigned> slot_;
  std::atomic<uint32_t> inFlight_{0};

  std::mutex lock_;
  std::condition_variable closed_;
  enum class State { AwaitOpen, Opening, Open, Closing, Closed } state_ = State::AwaitOpen;
  std::shared_ptr<kernel::io::File> file_;
  bool fileGone_ = false;  // the file object has been closed
};

}  // namespace qv::kernelhost
