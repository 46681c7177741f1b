// The machine's one clock: virtual time in 100 ns units since the machine started (its uptime).
//
// It follows real time, and jumps forward when a thread busy-waits on it or sleeps, so that a
// simulated four-second time-out or a 200-second flash erase costs microseconds. It never goes
// back. Events scheduled on it (a board model finishing an operation, a kernel timer expiring) run
// one at a time in the order of their due times, on the clock's own thread once virtual time
// reaches them; a busy wait or a sleep that reaches an event runs it itself (or waits while
// another thread runs one), so the waiter sees its effect without waiting for the clock's thread
// to be scheduled.
//
// An event can be due and not have run yet: the clock's thread is late on a loaded host, or busy
// with an earlier event. A thread that is about to look at the board (the kernel's register, port
// and configuration reads) calls Drain first, which runs what is due by now, so that it sees what
// a real board would show by now and never takes a finished operation for a running one when its
// deadline passes. So an event takes only the simulated hardware's locks and the kernel's short
// internal ones (the interrupt dispatcher's, the DPC queue's, a kernel timer's), and nobody calls
// Drain holding one of those; a driver's spin locks, an interrupt's lock and the IRQL do not
// matter to it, nor does the thread it runs on.
//
// Drain waits for a bounded number of the events that the due ones schedule for times already
// passed: a board whose work follows itself without end at one instant (a capture of millions of
// segments of no length) would otherwise keep every reader, and the locks it holds, waiting for
// ever. Events belong to domains: a board's own, its cable chain's captures, or the shared one
// (kernel timers, tests). Different domains do not see each other's work, so when the actions of
// one domain have run many in a row while another domain had one due, the other's comes next: a
// board whose work falls behind real time, however much of it there is, stops neither the other
// boards nor its own processor and bridge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace qv::sim {

// Virtual time: 100 ns units.
using Time = int64_t;
inline constexpr Time kMicrosecond = 10;
inline constexpr Time kMillisecond = 10'000;
inline constexpr Time kSecond = 10'000'000;

class Clock {
 public:
  using EventId = uint64_t;
  // The events of one domain run in the order of their due times; see the header's comment.
  using Domain = uint64_t;
  static constexpr Domain kSharedDomain = 0;
  // A clock that follows real time, or one that moves only when moved (tests that measure
  // virtual time exactly, whatever real time their own code takes).
  enum class Mode { RealTime, Manual };

  explicit Clock(Mode mode = Mode::RealTime);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The current virtual time.
  Time Now() const;

  // Moves the clock forward to t when it is behind t; returns the time afterwards. Every event
  // due by then has run when this returns (unless called from an event), and of those they
  // schedule for times passed meanwhile some thousands at most.
  Time AdvanceTo(Time t);
  Time Advance(Time delta) { return AdvanceTo(Now() + delta); }
  // Sets the uptime; refused (false) when it lies before the current time.
  bool SetUptime(Time t);

  // One turn of a busy wait by the calling thread, which has just read value at location (any
  // number naming what it polls). The clock moves on by a step that doubles while the thread keeps
  // seeing the same values (from 1 us up to 1 ms) and starts small again when a value changes; a
  // value that only goes back and forth between two (a toggle bit) counts as the same. A step
  // never passes the next scheduled event (of the domains given: a board's poller waits for its
  // board's work only).
  void BusyWaitStep(uintptr_t location, uint64_t value, std::span<const Domain> domains = {});
  // The calling thread did something other than spin (a write): its next step starts small.
  static void NoteProgress();

  // Runs action once the clock reaches due, on the clock's thread or on a thread that drains it.
  // Actions must be short and must not block on anything a busy-waiting thread may hold. Without
  // an action the event is a mark: a busy wait's step stops at it as at any event, and nothing
  // runs (a part that tells a short operation's end from the time, such as a flash program, so
  // that its poller sees the end at that very time without a thread woken for it).
  EventId Schedule(Time due, std::function<void()> action, Domain domain = kSharedDomain);
  // Removes a scheduled event; false when it has run or is running.
  bool Cancel(EventId id);
  // A domain of its own for a board or a chain of boards.
  Domain NewDomain();
  // Returns once every event due by now (the time at the call) has run, including one that runs
  // already: it runs those not yet taken itself and waits for one another thread runs. Of the
  // events that those schedule for times already passed it waits for a few dozen at most.
  // Returns at once inside an event (one that reads the board) and, at the cost of two atomic
  // reads and the time, when nothing is due or running. With domains, only their events count
  // (a board's: what a read of it needs).
  void Drain() { Drain({}); }
  void Drain(std::span<const Domain> domains);
  // Threads waiting in Drain for due events (a test holds an event back until a reader waits).
  unsigned Draining() const;
  // Called when a thread moves time on (a jump that ran scheduled events, or a turn of a busy wait
  // that saw nothing change): the kernel waits there until pending interrupts and deferred calls
  // have run, so that a waiting thread sees their effects before its time-out runs out, as it
  // would after waiting that long.
  void SetSettleHook(std::function<void()> hook);

 private:
  struct Event {
    EventId id;
    Domain domain;
    std::function<void()> action;
  };
  using Queue = std::multimap<Time, Event>;

  Time RealElapsed() const;
  // AdvanceTo with the real elapsed time already read, running the due work of the domains and at
  // most followUps actions more.
  Time AdvanceFrom(Time real, Time t, std::span<const Domain> domains, uint64_t followUps);
  void DrainWithin(std::span<const Domain> domains, uint64_t followUps);
  // The due time of the first event of the domains (kNoEvent when none).
  Time FirstDue(std::span<const Domain> domains) const;
  // Wakes the clock's thread when, after a jump, it would run the first action late by more than
  // a slack.
  void WakeIfLate();
  Time FirstActionLocked() const;
  // Whether the clock's thread, asleep, would look at the queue only after due.
  bool SleepsPastLocked(Time due) const;
  void Settle();
  void Run();
  // The event to run next of those of the domains (all when none given) due by now (end when
  // none): the first in due order, unless its domain has run kTurn actions in a row while another
  // domain had one due; then the first due of the domain served longest ago.
  Queue::iterator NextLocked(Time now, std::span<const Domain> domains);
  static bool Includes(std::span<const Domain> domains, Domain domain);
  // How many actions of the domains (all when none given) have run.
  uint64_t RunsLocked(std::span<const Domain> domains) const;
  // Runs that event on the calling thread (no other one running); lock_ is held on entry and on
  // return, and released while the action runs.
  void RunLocked(std::unique_lock<std::mutex>& guard, Queue::iterator next);

  const Mode mode_;
  const std::chrono::steady_clock::time_point base_;
  std::atomic<Time> offset_{0};
  std::atomic<Time> nextDue_;  // earliest scheduled event; max when none

  mutable std::mutex lock_;
  std::condition_variable wake_;     // the clock's thread: new event or a jump
  std::condition_variable drained_;  // waiters of Drain
  unsigned draining_ = 0;            // how many
  // The hook, read without a lock on every turn of a busy wait. Every hook set stays until the
  // clock goes: a thread may still be running one it read before it was replaced.
  std::atomic<const std::function<void()>*> settle_{nullptr};
  std::vector<std::unique_ptr<const std::function<void()>>> settleHooks_;
  Queue events_;
  std::map<EventId, Time> dueOf_;
  EventId nextId_ = 1;
  std::atomic<Domain> nextDomain_{kSharedDomain + 1};
  // Turns: the domain of the last action run, how many of its actions ran in a row, and how many
  // actions have run.
  Domain turnDomain_ = kSharedDomain;
  unsigned turnRun_ = 0;
  uint64_t actionsRun_ = 0;
  // Per domain: the count of actions run when its last one ran (whose turn is next), and how many
  // of its own have run (a drain's bound).
  struct DomainRuns {
    uint64_t servedAt = 0;
    uint64_t runs = 0;
  };
  std::map<Domain, DomainRuns> runsOf_;
  std::atomic<bool> running_ = false;  // an action runs (taken off the queue, so not in nextDue_)
  Domain runningDomain_ = kSharedDomain;  // whose
  bool clockWaits_ = false;            // the clock's thread waits for that action to end
  // The real elapsed time at which the clock's thread, asleep, looks at the queue next (kNever:
  // only when woken; kAwake: it is not asleep).
  static constexpr Time kNever = std::numeric_limits<Time>::max();
  static constexpr Time kAwake = std::numeric_limits<Time>::min();
  Time wakeReal_ = kAwake;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::sim
