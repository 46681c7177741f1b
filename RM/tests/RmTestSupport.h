// What the resource manager's tests share: a fake dispatcher with a few systems, a request server
// running in the test process, raw protocol connections, and child processes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QvRm.h"
#include "QvRmDispatcherLink.h"
#include "QvRmPeer.h"
#include "QvRmWorker.h"
#include "QvTestSupport.h"
#include "QvWizThreadDispatcher.h"

namespace qv::rm::test {

// Writes a DWORD value under the resource manager's settings key.
void SetServiceSetting(const char* name, uint32_t value);
// A free loopback port, made the service's port for this root.
uint16_t UseFreePort();

struct FakeSystem {
  uint32_t driverHandle = 0;
  QVSYSTEMINFO info{};
  std::vector<std::string> serials;
  bool openFails = false;
};
// A system of `boards` boards with serial numbers "SN<driverHandle>-<board>".
FakeSystem MakeSystem(uint32_t driverHandle, uint32_t boardType, uint32_t channels, uint32_t sampleBits,
                      uint32_t boards = 1);

// The dispatcher's part, with counters of what the table asked. Like the dispatcher's table, each
// place of the list keeps the system handle registered for it, also when another system takes the
// place; a system handle routes to the first place that holds it.
class FakeDispatcher final : public DispatcherLink {
 public:
  explicit FakeDispatcher(std::vector<FakeSystem> systems)
      : systems_(std::move(systems)), routes_(systems_.size(), 0) {}

  bool Bind() override;
  void Unbind() override;
  QV_STATUS GetSystemCount(uint16_t mode, uint16_t* count) override;
  QV_STATUS GetSystemHandles(uint32_t* handles, uint32_t bytes) override;
  QV_STATUS UpdateLookupTable(uint32_t driverHandle, uint32_t systemHandle) override;
  QV_STATUS OpenSystem(uint32_t systemHandle) override;
  QV_STATUS GetSystemInfo(uint32_t systemHandle, QVSYSTEMINFO* info) override;
  QV_STATUS GetBoardsInfo(uint32_t systemHandle, QVBOARDINFO_ARRAY* boards) override;
  QV_STATUS GetParams(uint32_t systemHandle, uint32_t paramId, void* record) override;
  QV_STATUS CloseSystem(uint32_t systemHandle) override;
  int32_t RunFirmwareUpdate(uint16_t mode, bool tableInitialised) override;
  // The process set by HoldTableAlone holds the dispatcher's table beside the service.
  uint32_t SoleHolderBeside(const Requester& sender) override {
    return holder_ != 0 && sender.IsProcess(holder_) ? holder_.load() : 0;
  }
  void HoldTableAlone(uint32_t pid) { holder_ = pid; }

  // Changes what the next enumeration finds.
  void SetSystems(std::vector<FakeSystem> systems);
  // The count answers this status instead (0: the number of systems).
  void SetCountStatus(QV_STATUS status) { countStatus_ = status; }
  // Called (without the fake's lock) when the table asks for the count in mode 1.
  void OnReload(std::function<void()> hook) { onReload_ = std::move(hook); }
  // The driver handle a system handle routes to; 0 when none.
  uint32_t RouteOf(uint32_t systemHandle);

  std::atomic<bool> bound{false};
  std::atomic<int> binds{0};
  std::atomic<int> counts{0};
  std::atomic<uint16_t> lastMode{0};
  std::atomic<int> opened{0};  // systems open now
  std::atomic<uint32_t> handleBytes{0};  // the room offered by the last handles call
  std::atomic<int> callsUnbound{0};  // calls while the dispatcher was not bound

 private:
  std::atomic<uint32_t> holder_{0};
  const FakeSystem* Find(uint32_t systemHandle);

  std::mutex lock_;
  void Call();

  std::vector<FakeSystem> systems_;
  std::vector<uint32_t> routes_;  // the system handle registered at each place
  std::atomic<QV_STATUS> countStatus_{0};
  std::function<void()> onReload_;
};

// A request server with six pool threads and a fake dispatcher, on a free port that it makes the
// service's port; stopped by the destructor.
class TestServer {
 public:
  explicit TestServer(std::vector<FakeSystem> systems, uint32_t idleMs = kConnectionIdleMs);
  ~TestServer();

  uint16_t port() const { return port_; }
  FakeDispatcher& dispatcher() { return *fake_; }
  CWizThreadDispatcher& threads() { return *threads_; }

 private:
  uint16_t port_;
  FakeDispatcher* fake_;
  std::unique_ptr<CWorker> worker_;
  std::unique_ptr<CWizThreadDispatcher> threads_;
};

// A request payload: the command word in its 10-byte field, then the arguments.
class Payload {
 public:
  explicit Payload(const char* word);
  Payload& U16(uint16_t value);
  Payload& U32(uint32_t value);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The frame of a payload: its big-endian length, then the payload.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload);

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  int fd() const { return fd_; }
  void Send(const std::vector<uint8_t>& bytes);
  // One reply frame's payload; nullopt when the connection closed or nothing came in time.
  std::optional<std::vector<uint8_t>> ReadPayload(int timeoutMs = 5000);
  // The peer closed the connection without sending anything.
  bool ClosedWithoutReply(int timeoutMs = 5000);
  // Sends one request and reads its reply.
  std::optional<std::vector<uint8_t>> Call(const Payload& request);

 private:
  int fd_;
};

int32_t ResultOf(const std::vector<uint8_t>& payload);

// A child process running a program of the test directory, with its stdin and stdout piped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // One line of the child's output, without its line break; empty at its end or after timeoutMs.
  std::string ReadLine(int timeoutMs = 10000);
  // One line to the child's stdin.
  void WriteLine(const std::string& line);
  // Closes the child's stdin (a waiting child then ends) and waits: its exit code.
  int Finish();
  // SIGKILL, and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// Waits for a state with a minute's hang guard; the refresh tests' default period is five
// minutes, so a refresh seen within it came from the request or the configured period.
using qv::test::WaitUntil;

// Answers for one process id, for the table's own tests.
class SameProcess final : public Requester {
 public:
  explicit SameProcess(uint32_t pid) : pid_(pid) {}
  bool IsProcess(uint32_t pid) const override { return pid == pid_; }

 private:
  uint32_t pid_;
};

}  // namespace qv::rm::test
