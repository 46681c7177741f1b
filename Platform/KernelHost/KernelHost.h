// The kernel host: the process that plays the operating-system kernel. It reads the machine
// description, loads the drivers the registry names for the boards it finds, starts every board
// through Plug and Play, publishes devices and symbolic links as sockets below RunDir()/kernel,
// and serves any number of client processes, one connection per handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QvIoManager.h"
#include "QvKernelRuntime.h"
#include "QvSimMachine.h"
#include "QvWorkerPool.h"

namespace qv::kernelhost {

class Session;

struct HostOptions {
  std::vector<std::string> modelModules;  // board-model modules to load (system module names)
  bool checked = false;                   // a broken kernel rule ends the host (tests)
  bool manualClock = false;               // the virtual clock moves only when moved (tests)
  kernel::RuntimeLimits limits;
};

class KernelHost final : public kernel::ObjectPublisher {
 public:
  explicit KernelHost(HostOptions options);
  ~KernelHost() override;

  // Claims the run directory, loads the models, the machine and its drivers, and opens the
  // control socket; false (with the reason on stderr) when the host cannot run.
  bool Start();
  // Serves until SIGTERM, SIGINT or the shutdown command, then removes every device and unloads
  // the drivers. Returns the exit code.
  int Run();

  // ObjectPublisher.
  void DeviceCreated(const std::string& canonical, kernel::Device& device) override;
  void DeviceDeleted(const std::string& canonical) override;
  void LinkChanged(const std::string& canonicalLink, const std::string& canonicalTarget) override;

  // For sessions.
  kernel::WorkerPool& workers() { return *workers_; }
  // A session's connection has ended and its handle is closed; the session's thread hands its
  // reference over and touches nothing of the host afterwards.
  void SessionEnded(std::shared_ptr<Session> session);

 private:
  struct Slot {
    kernel::PhysicalDevice* pdo = nullptr;
    std::string service;
    std::vector<std::string> hardwareIds;  // most specific first
    bool started = false;                  // its driver added and started a device for it
    bool removing = false;
    std::set<std::shared_ptr<Session>> sessions;
  };
  struct Watch {
    // Opening: a connection to a device that has not sent its open message yet; it has no
    // thread until it does, and is closed when it has sent nothing within kOpenTimeLimit.
    enum class Kind { Signal, ControlListener, ControlClient, DeviceListener, Opening } kind;
    int fd;
    std::string device;                          // device listeners and openings: the device's canonical name
    kernel::KernelProcess* process = nullptr;    // openings: the connecting process (a reference)
    uid_t uid = 0;                               // openings: its user
  };
  struct Service {
    kernel::io::LoadedDriver loaded;
  };

  uint64_t AddWatch(Watch watch, uint32_t events);
  void RemoveWatch(int fd);
  void Dispatch(uint64_t key);
  void Rearm(int fd, uint64_t key);
  void Accept(const Watch& listener);
  // An opening connection whose first message has come (or that has hung up) gets its session and
  // thread; Drop closes one that gets none.
  void StartSession(const Watch& opening);
  void Drop(const Watch& opening);
  void ConnectionEnded(uint32_t pid, uid_t uid);  // under lock_
  // Closes the openings past their time limit; the milliseconds until the next one is due.
  int ExpireOpenings();

  void ReadControl(int fd, uint64_t key);

  // The control socket's commands (HostCommands.cpp): a handler answers "ok ..." or "error ...",
  // or nothing when its arguments do not parse (the command's usage is answered then).
  using CommandHandler = std::string (KernelHost::*)(std::istream& args);
  struct ControlCommand {
    const char* name;
    const char* usage;
    CommandHandler run;
  };
  static const std::vector<ControlCommand>& Commands();
  std::string Execute(const std::string& command);
  std::string Ping(std::istream& args);
  std::string Status(std::istream& args);
  std::string AddDeviceCommand(std::istream& args);
  std::string RemoveDeviceCommand(std::istream& args);
  std::string PowerCommand(std::istream& args);
  std::string StopDeviceCommand(std::istream& args);
  std::string QueryStopCommand(std::istream& args);
  std::string SurpriseRemoveCommand(std::istream& args);
  std::string ClockCommand(std::istream& args);
  std::string ClockAdvance(std::istream& args);
  std::string ClockUptime(std::istream& args);
  std::string LockLimit(std::istream& args);
  std::string MapRegisters(std::istream& args);
  std::string PoolFail(std::istream& args);
  std::string PoolUsage(std::istream& args);
  std::string AccessLogCommand(std::istream& args);
  std::string PlatformLog(std::istream& args);
  std::string PortDeviceCommand(std::istream& args);
  std::string ModelCommand(std::istream& args);
  std::string ShutdownCommand(std::istream& args);

  // Plug and Play.
  enum class Removal {
    Orderly,   // query-remove (the driver may refuse), then remove
    Surprise,  // the board is gone, then surprise removal, then remove
    Shutdown,  // remove, as the host stops
  };
  bool PlugIn(const sim::SlotDescription& description, std::string* error);
  bool Unplug(unsigned slot, Removal removal, std::string* error);
  // A driver whose last board has gone is unloaded (loaded again by the next board it serves).
  void UnloadIfUnused(const std::string& service);
  // Runs a Plug and Play operation on a slot's stack; false with the reason.
  bool WithStack(unsigned slot, const std::function<kernel::NTSTATUS(kernel::PhysicalDevice&)>& operation,
                 std::string* error);
  std::optional<std::string> ServiceFor(const sim::PciDevice& device);
  kernel::Driver* DriverFor(const std::string& service);
  void Shutdown();

  HostOptions options_;
  int epoll_ = -1;
  int lockFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<kernel::Runtime> runtime_;
  std::unique_ptr<kernel::WorkerPool> workers_;

  std::mutex lock_;  // watches_, listeners_, slots_, sessions_
  std::map<uint64_t, Watch> watches_;  // by key: fd | generation << 32
  std::map<int, uint64_t> keyOf_;
  uint32_t generation_ = 0;
  std::map<std::string, int> listeners_;  // device -> listening socket
  std::map<unsigned, Slot> slots_;
  std::map<std::string, Service> services_;
  std::set<std::shared_ptr<Session>> sessions_;
  size_t sessionThreads_ = 0;  // threads of sessions still running
  size_t connections_ = 0;     // device connections, opening or open
  std::map<uid_t, size_t> connectionsOfUser_;  // the same by user
  std::map<uint32_t, size_t> connectionsOf_;   // the same by process id
  // Openings by their deadline (the event loop's alone): the time limit is one, so this is their
  // order of arrival.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> openingDeadlines_;
  std::condition_variable sessionsEnded_;
  std::mutex pnpLock_;  // one Plug and Play operation at a time; services_ (taken before lock_)
};

}  // namespace qv::kernelhost
