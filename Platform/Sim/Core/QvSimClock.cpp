#include "QvSimClock.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace qv::sim {
namespace {

constexpr Time kNoEvent = std::numeric_limits<Time>::max();
// The longest the clock's thread sleeps at once while an action is scheduled.
constexpr Time kLongestSleep = 3600 * kSecond;
constexpr Time kBaseStep = kMicrosecond;
constexpr Time kMaxStep = kMillisecond;
// How late a jump may make the clock's thread for its next action before it is woken.
constexpr Time kJumpSlack = kMillisecond;
// How many actions of one domain run in a row while another domain has one due.
constexpr unsigned kTurn = 16;
// How many more actions than were due a drain runs at most: those the due ones schedule for times
// already passed (a cable's pulse, the next segment of a capture). A look at the board (a read, a
// turn of a busy wait) needs the few that follow at once; a jump (a sleep) the work of the whole
// time it skips, which may be thousands of segments.
constexpr uint64_t kLookFollowUps = 32;
constexpr uint64_t kJumpFollowUps = 8192;

// What the calling thread saw on its last polls: a few locations with their last two values, and
// how long it has been spinning without seeing anything new.
struct Polled {
  uintptr_t location = 0;
  uint64_t last = 0;
  uint64_t before = 0;  // the value last had before it changed
  bool used = false;
  bool changed = false;  // before is set
};

struct SpinState {
  std::array<Polled, 4> polled{};
  unsigned next = 0;
  unsigned streak = 0;
};

// Static TLS: every register access touches them, and the general model costs a call each time.
thread_local SpinState tSpin __attribute__((tls_model("initial-exec")));
// The clock whose event the calling thread runs now (for the clock's own thread, always): an event
// that reads the board or moves time on must not wait for itself.
thread_local const Clock* tRunsEventsOf __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

Clock::Clock(Mode mode) : mode_(mode), base_(std::chrono::steady_clock::now()), nextDue_(kNoEvent) {
  thread_ = std::thread([this] { Run(); });
}

Clock::~Clock() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Time Clock::RealElapsed() const {
  if (mode_ == Mode::Manual) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base_).count() / 100;
}

Time Clock::Now() const { return RealElapsed() + offset_.load(std::memory_order_acquire); }

Time Clock::AdvanceTo(Time t) { return AdvanceFrom(RealElapsed(), t, {}, kJumpFollowUps); }

Time Clock::AdvanceFrom(Time real, Time t, std::span<const Domain> domains, uint64_t followUps) {
  // The real time read once: a busy wait's turn reads the time often enough as it is.
  Time offset = offset_.load(std::memory_order_acquire);
  Time now = real + offset;
  while (now < t) {
    if (offset_.compare_exchange_weak(offset, offset + (t - now), std::memory_order_acq_rel)) {
      now = t;
      break;
    }
    now = real + offset;
  }
  if (t >= nextDue_.load(std::memory_order_acquire) || running_.load(std::memory_order_acquire)) {
    // The events due run here (Drain), not on the clock's thread: a poller that reaches an
    // operation's end would otherwise wait for that thread to be scheduled at every step. The
    // clock's thread is woken only when the jump brought what is left closer than it sleeps.
    DrainWithin(domains, followUps);
    WakeIfLate();
    Settle();
    return Now();
  }
  return now;
}

void Clock::Settle() {
  if (tRunsEventsOf == this) return;
  if (const auto* settle = settle_.load(std::memory_order_acquire)) (*settle)();
}

void Clock::SetSettleHook(std::function<void()> hook) {
  std::lock_guard guard(lock_);
  if (!hook) {
    settle_.store(nullptr, std::memory_order_release);
    return;
  }
  settleHooks_.push_back(std::make_unique<const std::function<void()>>(std::move(hook)));
  settle_.store(settleHooks_.back().get(), std::memory_order_release);
}

bool Clock::SetUptime(Time t) {
  if (t < Now()) return false;
  AdvanceTo(t);
  return true;
}

void Clock::NoteProgress() { tSpin.streak = 0; }

Time Clock::FirstDue(std::span<const Domain> domains) const {
  std::lock_guard guard(lock_);
  for (const auto& [due, event] : events_) {
    if (Includes(domains, event.domain)) return due;
  }
  return kNoEvent;
}

void Clock::BusyWaitStep(uintptr_t location, uint64_t value, std::span<const Domain> domains) {
  SpinState& spin = tSpin;
  const auto found = std::find_if(spin.polled.begin(), spin.polled.end(),
                                  [&](const Polled& p) { return p.used && p.location == location; });
  if (found == spin.polled.end()) {
    // A location polled for the first time carries the streak on.
    spin.polled[spin.next++ % spin.polled.size()] = Polled{location, value, 0, true, false};
  } else if (value == found->last) {
    ++spin.streak;
  } else if (found->changed && value == found->before) {
    // Back to the value before: a bit that toggles while an operation runs is no progress.
    std::swap(found->last, found->before);
    ++spin.streak;
  } else {
    found->before = found->last;
    found->last = value;
    found->changed = true;
    spin.streak = 0;
  }
  if (spin.streak > 0) Settle();  // what the spinner may wait for runs before time moves on
  const Time step = std::min(kMaxStep, kBaseStep << std::min(spin.streak, 10u));
  const Time real = RealElapsed();
  const Time now = real + offset_.load(std::memory_order_acquire);
  Time due = nextDue_.load(std::memory_order_acquire);
  Time target = now + step;
  // Another domain's work, however late, does not keep the poller of a board from moving on.
  if (due <= target && !domains.empty()) due = FirstDue(domains);
  if (due <= now) {
    AdvanceFrom(real, now, domains, kLookFollowUps);  // runs the overdue events and settles
    return;
  }
  if (target > due) target = due;
  AdvanceFrom(real, target, domains, kLookFollowUps);
}

Clock::EventId Clock::Schedule(Time due, std::function<void()> action, Domain domain) {
  EventId id;
  bool wake;
  {
    std::lock_guard guard(lock_);
    id = nextId_++;
    // Only an action the clock's thread would otherwise sleep past wakes it: a mark has nothing
    // to run, and a thread that is awake looks at the queue before it sleeps again.
    wake = action && SleepsPastLocked(due);
    events_.emplace(due, Event{id, domain, std::move(action)});
    dueOf_.emplace(id, due);
    if (due < nextDue_.load()) nextDue_.store(due, std::memory_order_release);
  }
  if (wake) wake_.notify_all();
  return id;
}

bool Clock::Cancel(EventId id) {
  std::lock_guard guard(lock_);
  const auto found = dueOf_.find(id);
  if (found == dueOf_.end()) return false;
  auto [first, last] = events_.equal_range(found->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.id == id) {
      events_.erase(it);
      break;
    }
  }
  dueOf_.erase(found);
  nextDue_.store(events_.empty() ? kNoEvent : events_.begin()->first, std::memory_order_release);
  return true;
}

void Clock::WakeIfLate() {
  bool wake;
  {
    std::lock_guard guard(lock_);
    // Within the slack the action runs that much late in real time, as on a loaded host (a
    // reader drains it on time); a poller's jumps of a few microseconds each wake the thread only
    // once they add up to it.
    const Time next = FirstActionLocked();
    wake = next != kNoEvent && SleepsPastLocked(next + kJumpSlack);
  }
  if (wake) wake_.notify_all();
}

Clock::Domain Clock::NewDomain() { return nextDomain_.fetch_add(1, std::memory_order_relaxed); }

bool Clock::Includes(std::span<const Domain> domains, Domain domain) {
  return domains.empty() || std::find(domains.begin(), domains.end(), domain) != domains.end();
}

void Clock::Drain(std::span<const Domain> domains) { DrainWithin(domains, kLookFollowUps); }

void Clock::DrainWithin(std::span<const Domain> domains, uint64_t followUps) {
  const Time now = Now();
  // nextDue_ first: the clock's thread marks an event running before it leaves nextDue_.
  if (nextDue_.load(std::memory_order_acquire) > now && !running_.load(std::memory_order_acquire)) return;
  if (tRunsEventsOf == this) return;
  std::unique_lock guard(lock_);
  // What the due actions schedule for times already passed runs too, up to a bound: work that
  // follows itself without end is left to the clock's thread. Only the domains' own actions count:
  // the other boards' work, run meanwhile by other threads, does not use up a reader's bound
  // before the action it waits for has had its turn.
  uint64_t last = RunsLocked(domains) + followUps;
  for (auto it = events_.begin(); it != events_.end() && it->first <= now; ++it) {
    last += it->second.action && Includes(domains, it->second.domain);
  }
  ++draining_;
  while (RunsLocked(domains) < last) {
    const auto next = NextLocked(now, domains);
    const bool waited = running_ && Includes(domains, runningDomain_);
    if (running_ && (next != events_.end() || waited)) {
      drained_.wait(guard);
    } else if (next != events_.end()) {
      RunLocked(guard, next);
    } else {
      break;
    }
  }
  --draining_;
}

uint64_t Clock::RunsLocked(std::span<const Domain> domains) const {
  if (domains.empty()) return actionsRun_;
  uint64_t runs = 0;
  for (const Domain domain : domains) {
    if (const auto found = runsOf_.find(domain); found != runsOf_.end()) runs += found->second.runs;
  }
  return runs;
}

Clock::Queue::iterator Clock::NextLocked(Time now, std::span<const Domain> domains) {
  auto first = events_.begin();
  while (first != events_.end() && first->first <= now && !Includes(domains, first->second.domain)) ++first;
  if (first == events_.end() || first->first > now) return events_.end();
  if (!first->second.action || first->second.domain != turnDomain_ || turnRun_ < kTurn) return first;
  auto next = first;
  uint64_t servedAt = UINT64_MAX;
  for (auto it = first; it != events_.end() && it->first <= now; ++it) {
    if (it->second.domain == turnDomain_ || !it->second.action || !Includes(domains, it->second.domain)) continue;
    const auto served = runsOf_.find(it->second.domain);
    const uint64_t at = served == runsOf_.end() ? 0 : served->second.servedAt;
    if (at < servedAt) {
      servedAt = at;
      next = it;
    }
  }
  // None of another domain due: the turn goes on, looked at again after as many more.
  if (next == first) turnRun_ = 0;
  return next;
}

void Clock::RunLocked(std::unique_lock<std::mutex>& guard, Queue::iterator next) {
  Event event = std::move(next->second);
  dueOf_.erase(event.id);
  events_.erase(next);
  // Marked running before it leaves nextDue_: a jump that no longer sees it due waits for it.
  if (event.action) {
    running_ = true;
    runningDomain_ = event.domain;
    turnRun_ = event.domain == turnDomain_ ? turnRun_ + 1 : 1;
    turnDomain_ = event.domain;
    DomainRuns& counts = runsOf_[event.domain];
    counts.servedAt = ++actionsRun_;
    ++counts.runs;
  }
  nextDue_.store(events_.empty() ? kNoEvent : events_.begin()->first, std::memory_order_release);
  if (!event.action) return;  // a mark: passed
  guard.unlock();
  const Clock* const before = tRunsEventsOf;
  tRunsEventsOf = this;
  event.action();
  tRunsEventsOf = before;
  guard.lock();
  running_ = false;
  // A drainer waits for the events due by its own time, which may all have run now.
  if (draining_) drained_.notify_all();
  if (clockWaits_) wake_.notify_all();
}

unsigned Clock::Draining() const {
  std::lock_guard guard(lock_);
  return draining_;
}

void Clock::Run() {
  tRunsEventsOf = this;
  std::unique_lock guard(lock_);
  while (!stop_) {
    if (running_) {
      // A draining thread runs an event; the next one waits for it.
      clockWaits_ = true;
      wake_.wait(guard);
      clockWaits_ = false;
      continue;
    }
    const Time now = Now();
    if (const auto next = NextLocked(now, {}); next != events_.end()) {
      RunLocked(guard, next);
      continue;
    }
    drained_.notify_all();
    // Asleep until the first action is due: marks need nobody at their time.
    const Time next = FirstActionLocked();
    if (next == kNoEvent || mode_ == Mode::Manual) {
      wakeReal_ = kNever;  // on a manual clock only a jump brings an event closer
      wake_.wait(guard);
    } else {
      // A far action (a time-out of years) is looked at again after a long sleep: the sleep's
      // length in nanoseconds stays inside its type, where a wrapped one returned at once and
      // the thread spun holding the lock every other thread schedules through.
      const Time sleep = std::min(next - now, kLongestSleep);
      wakeReal_ = RealElapsed() + sleep;
      wake_.wait_for(guard, std::chrono::nanoseconds(sleep * 100));
    }
    wakeReal_ = kAwake;
  }
  drained_.notify_all();
}

Time Clock::FirstActionLocked() const {
  for (const auto& [due, event] : events_) {
    if (event.action) return due;
  }
  return kNoEvent;
}

bool Clock::SleepsPastLocked(Time due) const {
  if (mode_ == Mode::Manual) return wakeReal_ != kAwake && due <= Now();
  if (wakeReal_ == kAwake) return false;
  // The time the thread wakes at moves with every jump made while it sleeps.
  return wakeReal_ == kNever || due < wakeReal_ + offset_.load(std::memory_order_acquire);
}

}  // namespace qv::sim
