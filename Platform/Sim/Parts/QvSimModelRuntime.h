// The lock of a board model and the work it has pending on the virtual clock, shared by the model
// and the parts it is composed of.
//
// Register handlers declared through Register, and every deferred action, run under the one
// (recursive) lock, so parts need no locks of their own and may call each other. Deferred actions
// run in the board's own clock domain, or in one a part names: the capture engines run their
// segments in their cable chain's (QvSimCable.h), so that a capture whose segments follow each
// other faster than the host can run them holds up neither the board's processor nor its bridge. Deferred actions
// run as clock events (on the clock's thread or a thread that drains it) and never after Stop: a model stops its runtime when it leaves the bus
// and when it is destroyed, and the lock outlives the model for as long as an action is pending,
// so an action that fires meanwhile finds it stopped and does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "QvSimClock.h"
#include "QvSimWindow.h"

namespace qv::sim {

// "0x" and the value in hexadecimal, as model events write numbers.
std::string Hex(uint64_t value);

// The model's lock: recursive, and one atomic exchange to take when nobody else holds it, since
// every register access takes it (a flash rewrite makes some 170 million accesses).
uint32_t ThreadToken();  // a number of the calling thread, never 0

class ModelLock {
 public:
  void lock();
  void unlock();

 private:
  std::atomic<uint32_t> owner_{0};  // the holder's thread token, 0 when free
  unsigned depth_ = 0;
};

class ModelRuntime {
 public:
  using Id = uint64_t;  // 0: nothing pending
  using Read = std::function<uint32_t(uint32_t offset, unsigned width)>;
  using Write = std::function<void(uint32_t offset, unsigned width, uint32_t value)>;

  explicit ModelRuntime(Clock& clock);
  ~ModelRuntime() { Stop(); }
  ModelRuntime(const ModelRuntime&) = delete;
  ModelRuntime& operator=(const ModelRuntime&) = delete;

  Clock& clock() const { return clock_; }
  // The board's own clock domain.
  Clock::Domain domain() const { return domain_; }
  // The virtual time; on the thread of a deferred action, the time it was due, so that work it
  // schedules follows it by the right delay even when the clock jumped past both at once.
  Time Now() const;

  template <class F>
  decltype(auto) Locked(F&& f) const {
    std::lock_guard guard(state_->lock);
    return f();
  }

  // Runs action under the lock at virtual time due (after delay), in the board's clock domain or
  // the one given; the id cancels it.
  Id At(Time due, std::function<void()> action) { return At(due, std::move(action), domain_); }
  Id At(Time due, std::function<void()> action, Clock::Domain domain);
  Id After(Time delay, std::function<void()> action) { return At(Now() + delay, std::move(action)); }
  Id After(Time delay, std::function<void()> action, Clock::Domain domain) {
    return At(Now() + delay, std::move(action), domain);
  }
  // Cancels a pending action and sets id to 0 (nothing when it is 0 or has run).
  void Cancel(Id& id);
  // Cancels everything; nothing scheduled runs any more, nothing new is scheduled.
  void Stop();

  // f wrapped to run under the lock, and not at all once the runtime has stopped: for callbacks
  // from outside the model (a cable's pulses) that may arrive while it is destroyed.
  template <class F>
  auto Guard(F f) const {
    return [state = state_, f = std::move(f)](auto&&... arguments) {
      std::lock_guard guard(state->lock);
      if (!state->stopped) f(std::forward<decltype(arguments)>(arguments)...);
    };
  }

  // Declares a register whose handlers run under the lock (a missing read handler reads 0); kind
  // as RegisterWindow::Register takes it (a status register's reads move a busy wait's clock on).
  void Register(RegisterWindow& window, uint32_t offset, uint8_t sizes, Read read, Write write,
                ReadKind kind = ReadKind::Status) const;

 private:
  struct State {
    ModelLock lock;
    bool stopped = false;
    std::atomic<uint32_t> actor{0};  // the thread token of a running action, 0 when none
    std::atomic<Time> due{0};        // its due time
    Id next = 1;
    std::map<Id, Clock::EventId> pending;  // our id -> the clock's
  };

  Clock& clock_;
  const Clock::Domain domain_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::sim
