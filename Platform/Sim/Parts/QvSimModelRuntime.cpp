/*
 * Implements the recursive lock of a board model and the deferred actions and register handlers
 * that run under it. Each action is entered in a pending map when scheduled and removes its entry
 * when it fires, so cancelling, stopping and firing settle under the lock which came first. The
 * map, the stop flag and the lock live in a shared state that callbacks can reach without the
 * runtime itself.
 */
#include "QvSimModelRuntime.h"

#include <cstdio>

#ifdef QV_THREAD_SANITIZER
// The models are built without ThreadSanitizer's instrumentation (Platform/Sim/CMakeLists.txt), so
// their lock announces itself: what a thread did before it let go of a board comes before what the
// next holder does, driver code included.
#include <sanitizer/tsan_interface.h>
#endif

namespace qv::sim {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

namespace {

// Starts at 1 because 0 means a free lock, no running action or a thread without a token yet.
std::atomic<uint32_t> gNextToken{1};
// Zero until the thread first asks: a constant-initialised slot needs no guard, so every lock
// reads it with one access.
thread_local uint32_t tToken __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

uint32_t ThreadToken() {
  if (tToken == 0) [[unlikely]] tToken = gNextToken.fetch_add(1, std::memory_order_relaxed);
  return tToken;
}

void ModelLock::lock() {
  const uint32_t me = ThreadToken();
  // A relaxed read is enough: only this thread ever stores its own token, so a match means it
  // already holds the lock.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  uint32_t holder = 0;
  while (!owner_.compare_exchange_weak(holder, me, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (holder != 0) owner_.wait(holder, std::memory_order_relaxed);
    // A failed exchange leaves the current owner in holder, but the next attempt must again expect
    // 0. A spurious failure leaves 0 and retries without waiting.
    holder = 0;
  }
  depth_ = 1;
#ifdef QV_THREAD_SANITIZER
  __tsan_acquire(this);
#endif
}

void ModelLock::unlock() {
  // Only the outermost unlock frees the lock; depth_ belongs to the holder and must not be touched
  // after the store below.
  if (--depth_ > 0) return;
#ifdef QV_THREAD_SANITIZER
  __tsan_release(this);
#endif
  owner_.store(0, std::memory_order_release);
  owner_.notify_one();
}

ModelRuntime::ModelRuntime(Clock& clock) : clock_(clock), domain_(clock.NewDomain()) {}

ModelRuntime::Id ModelRuntime::At(Time due, std::function<void()> action, Clock::Domain domain) {
  std::lock_guard guard(state_->lock);
  if (state_->stopped) return 0;
  const Id id = state_->next++;
  std::weak_ptr<State> weak = state_;
  auto run = [weak, id, due, action = std::move(action)] {
    // Keeps the state, and so the lock, alive until the guard below has let go of it.
    const auto state = weak.lock();
    if (!state) return;
    std::lock_guard guard(state->lock);
    // A missing entry means the action was cancelled after the clock had already begun to fire it.
    if (state->stopped || state->pending.erase(id) == 0) return;
    state->due.store(due, std::memory_order_relaxed);
    state->actor.store(ThreadToken(), std::memory_order_relaxed);
    action();
    state->actor.store(0, std::memory_order_relaxed);
  };
  // The lock is held across both steps, so an action firing at once on another thread waits until
  // its entry exists; otherwise it would take itself for cancelled.
  state_->pending[id] = clock_.Schedule(due, std::move(run), domain);
  return id;
}

Time ModelRuntime::Now() const {
  // For an action due at 100 while the clock has jumped to 500, After(50) lands at 150, not 550.
  // Other threads see the clock's own time.
  return state_->actor.load(std::memory_order_relaxed) == ThreadToken() ? state_->due.load(std::memory_order_relaxed) : clock_.Now();
}

void ModelRuntime::Cancel(Id& id) {
  std::lock_guard guard(state_->lock);
  if (const auto it = state_->pending.find(id); it != state_->pending.end()) {
    clock_.Cancel(it->second);
    state_->pending.erase(it);
  }
  id = 0;
}

void ModelRuntime::Stop() {
  // Taking the lock also waits for an action running on another thread to end.
  std::lock_guard guard(state_->lock);
  state_->stopped = true;
  for (const auto& [id, event] : state_->pending) clock_.Cancel(event);
  state_->pending.clear();
}

void ModelRuntime::Register(RegisterWindow& window, uint32_t offset, uint8_t sizes, Read read, Write write,
                            ReadKind kind) const {
  // The handlers share ownership of the state, so their lock stays valid for as long as the window
  // keeps them.
  auto state = state_;
  RegisterWindow::ReadHandler onRead = [state, read = std::move(read)](uint32_t at, unsigned width) -> uint64_t {
    if (!read) return 0;
    std::lock_guard guard(state->lock);
    return read(at, width);
  };
  RegisterWindow::WriteHandler onWrite;
  if (write) {
    onWrite = [state, write = std::move(write)](uint32_t at, unsigned width, uint64_t value) {
      std::lock_guard guard(state->lock);
      write(at, width, static_cast<uint32_t>(value));
    };
  }
  window.Register(offset, sizes, std::move(onRead), std::move(onWrite), kind);
}

}  // namespace qv::sim
