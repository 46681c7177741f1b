// Internal services of the runtime (not for drivers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QvCountedString.h"
#include "QvDeviceProtocol.h"
#include "QvDpc.h"
#include "QvKernelRuntime.h"
#include "QvUserMemory.h"

namespace qv::kernel {

class Interrupt;

class DpcQueue {
 public:
  DpcQueue();
  ~DpcQueue();
  bool Queue(Dpc& dpc, void* argument1, void* argument2);
  bool Remove(Dpc& dpc);
  // Waits while dpc runs (unless on the DPC thread).
  void WaitNotRunning(const Dpc& dpc);
  void Flush();
  // Nothing is queued or running (the calling DPC itself aside).
  bool Idle();
  // Waits until Idle, or until the deadline: false when the deadline came first.
  bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);
  bool OnDpcThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Dpc*> queue_;
  const Dpc* running_ = nullptr;
  // DPCs queued or running, kept with them under the lock: Idle is asked at every turn of a
  // busy wait and reads it alone.
  std::atomic<size_t> work_{0};
  bool stop_ = false;
  std::thread thread_;
};

// Interrupt lines as the processor sees them: one thread per line with connected interrupts
// calls their service routines while the line is asserted. A line without connected interrupts
// is masked; a storm (an asserted line nobody claims, or one that stays asserted however often it
// is claimed) is logged and the line masked until an interrupt is connected to it again.
class InterruptDispatcher {
 public:
  static constexpr unsigned kUnclaimedRounds = 100;
  static constexpr unsigned kClaimedRounds = 100000;

  explicit InterruptDispatcher(sim::Bus& bus);
  ~InterruptDispatcher();
  void Connect(Interrupt& interrupt);
  // Waits until the interrupt's routine is not running (unless called from it).
  void Disconnect(Interrupt& interrupt);
  uint64_t storms() const;
  // Waits (a bounded while) until no line is being served and no DPC waits, apart from the
  // calling thread's own: true once quiet, false when the bound ran out.
  bool Settle(DpcQueue& dpcs);

 private:
  struct Line {
    std::vector<Interrupt*> connected;
    bool pending = false;
    bool busy = false;  // routines of the line are running
    std::thread::id thread;
    std::unique_ptr<std::thread> worker;
  };
  void Asserted(unsigned line);
  void Serve(unsigned line);
  // Keeps the line's bit in active_ (under the lock).
  void Track(unsigned number, const Line& line);

  sim::Bus& bus_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<unsigned, Line> lines_;
  // Settle is asked at every turn of a busy wait; most find everything quiet from these alone.
  // Bits of the lines (of the bus's) that have a worker, and of those pending or being served.
  std::atomic<uint32_t> served_{0};
  std::atomic<uint32_t> active_{0};
  bool stop_ = false;
  uint64_t storms_ = 0;
};

// The object namespace: named devices and the symbolic links to them.
class ObjectNamespace {
 public:
  // "\Device\X" -> "x"; nullopt for another kind of name.
  static std::optional<std::string> DeviceName(const CountedString& name);
  // "\DosDevices\X", "\??\X", "\GLOBAL??\X" -> "x".
  static std::optional<std::string> LinkName(const CountedString& name);

  NTSTATUS AddDevice(const std::string& name, Device& device);
  void RemoveDevice(const std::string& name);
  NTSTATUS AddLink(const std::string& link, const std::string& device);
  NTSTATUS RemoveLink(const std::string& link);
  Device* FindDevice(const std::string& name) const;
  std::map<std::string, std::string> Links() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Device*> devices_;
  std::map<std::string, std::string> links_;
};

class ProcessTable {
 public:
  // The process object of a process (referenced for the caller); nullptr when it has ended.
  KernelProcess* Attach(uint32_t pid);

 private:
  friend class KernelProcess;
  void Forget(KernelProcess* process);
  mutable std::mutex lock_;
  std::map<std::pair<uint32_t, uint64_t>, KernelProcess*> processes_;
};

}  // namespace qv::kernel
