/*
 * Runs threads behind waitable handles and supplies the clock and sleep calls. CreateThread pairs
 * an eventfd, which becomes the handle, with a ThreadState shared by the handle's entry and the
 * new thread. Trampoline publishes the thread id there, runs the routine, stores the exit code and
 * then signals the event, so a wait on the handle is the join. The Thread class builds on this:
 * RunBody runs its body with a separate handle of the stop event, and Release requests the stop,
 * joins and closes. The time functions share one monotonic nanosecond clock.
 */
#include "QvThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "HandleTable.h"
#include "QvSync.h"

namespace qv::os {
namespace detail {

// Held by shared_ptr from both sides: the exit code stays readable after the thread ended, and the
// thread can finish after its handle was closed. A tid of 0 means the thread hasn't published its
// id yet.
struct ThreadState {
  std::atomic<uint32_t> tid{0};
  std::atomic<uint32_t> exitCode{STILL_ACTIVE};
};

}  // namespace detail

namespace {

using detail::ThreadState;

// Made by CreateThread and owned by the new thread once pthread_create succeeds: Trampoline then
// closes `endedFd` and deletes the block. If the start fails, CreateThread does both.
struct StartBlock {
  ThreadRoutine routine;
  void* argument;
  std::shared_ptr<ThreadState> state;
  int endedFd;  // the thread's own descriptor of its handle's event: the handle may be closed first
};

void* Trampoline(void* raw) {
  auto* start = static_cast<StartBlock*>(raw);
  AlternateSignalStack signalStack;  // for the thread's life
  start->state->tid.store(static_cast<uint32_t>(::gettid()));
  start->state->tid.notify_all();
  const uint32_t code = start->routine(start->argument);
  // Stored before the signal, so whoever wakes from a wait on the handle reads the final code and
  // not STILL_ACTIVE.
  start->state->exitCode.store(code);
  detail::HandleEntry ended;  // a wait for the handle then sees what the thread did
  ended.kind = detail::HandleKind::Thread;
  detail::Signal(ended, start->endedFd, 1);
  ::close(start->endedFd);
  delete start;
  return nullptr;
}

// Returns null for a handle without an entry and for one of another kind, which has no thread
// state. The returned pointer keeps the state alive even if the handle is closed meanwhile.
std::shared_ptr<ThreadState> LookupThread(HANDLE thread) {
  const auto entry = detail::LookupHandle(thread);
  if (entry && !entry->thread) detail::SetError(ERROR_INVALID_HANDLE, "not a thread handle");
  return entry ? entry->thread : nullptr;
}

// Blocks while the id is still 0, since a handle can be in use before its thread has first run;
// the notify in Trampoline ends the wait.
uint32_t WaitForTid(ThreadState& state) {
  state.tid.wait(0);
  return state.tid.load();
}

// The scales run in opposite directions: a higher priority gives a lower nice value, so 2 becomes
// -10 and -2 becomes 10. The default serves the normal priority, as SetThreadPriority refuses
// unknown values first.
int NiceFor(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return 0;
  }
}

// Accepts -15, 15 and the range -2 to 2; 3 is refused.
bool ValidPriority(int priority) {
  return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
         (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

// Seconds are widened before the multiplication: 2 s and 5 ns give 2'000'000'005.
uint64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

constexpr size_t kSignalStackSize = size_t(1) << 20;  // room for a crash report's symbol lookups
// Inaccessible bytes at the low end of the mapping, so that a handler running off its stack faults
// there instead of writing into whatever lies below.
constexpr size_t kSignalStackGuard = 4096;

}  // namespace

AlternateSignalStack::AlternateSignalStack() {
  stack_t current{};
  // A stack that is already set stays in place; `memory_` then remains null and the destructor
  // does nothing.
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  // Untouched pages cost nothing.
  void* memory = ::mmap(nullptr, kSignalStackGuard + kSignalStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  ::mprotect(memory, kSignalStackGuard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + kSignalStackGuard;
  stack.ss_size = kSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kSignalStackGuard + kSignalStackSize);
    return;
  }
  // Set last, so a non-null value means the stack was really installed.
  memory_ = memory;
}

AlternateSignalStack::~AlternateSignalStack() {
  if (!memory_) return;
  stack_t current{};
  // Compares the calling thread's current stack with this one. On another thread, after a
  // replacement, or while running on it, the memory must stay mapped.
  if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != static_cast<char*>(memory_) + kSignalStackGuard ||
      (current.ss_flags & SS_ONSTACK)) {
    return;
  }
  // Disabled before the unmap, so the kernel never holds the address of freed memory for a later
  // signal.
  stack_t disabled{};
  disabled.ss_flags = SS_DISABLE;
  ::sigaltstack(&disabled, nullptr);
  ::munmap(memory_, kSignalStackGuard + kSignalStackSize);
}

HANDLE CreateThread(ThreadRoutine routine, void* argument, uint32_t* threadId) {
  if (!routine) {
    detail::SetError(ERROR_INVALID_PARAMETER, "no thread routine");
    return 0;
  }
  const int fd = detail::AdoptFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Both descriptors refer to one eventfd, so the thread's signal on its own copy shows on the
  // handle. The minimum of 3 keeps the copy off the standard streams.
  const int endedFd = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (endedFd < 0) {
    detail::SetErrnoError("create thread event", errno);
    if (fd >= 0) ::close(fd);
    return 0;
  }
  auto state = std::make_shared<ThreadState>();
  auto* start = new StartBlock{routine, argument, state, endedFd};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody calls pthread_join: joining goes through the event, and a detached thread frees its own
  // resources.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr, Trampoline, start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // pthread_create returns its error code and doesn't set errno, so `r` is passed on.
    detail::SetErrnoError("pthread_create", r);
    delete start;
    ::close(endedFd);
    ::close(fd);
    return 0;
  }
  // Waits for the new thread to publish its id, and has to come before `state` is moved away
  // below. `start` must not be touched here, as the thread may already have deleted it.
  if (threadId) *threadId = WaitForTid(*state);
  detail::HandleEntry entry;
  entry.kind = detail::HandleKind::Thread;
  entry.thread = std::move(state);
  return detail::RegisterHandle(fd, std::move(entry));
}

uint32_t GetThreadId(HANDLE thread) {
  const auto state = LookupThread(thread);
  return state ? WaitForTid(*state) : 0;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode) {
  const auto state = LookupThread(thread);
  if (!state) return false;
  if (!exitCode) {
    detail::SetError(ERROR_INVALID_PARAMETER, "no exit-code variable");
    return false;
  }
  *exitCode = state->exitCode.load();
  return true;
}

bool SetThreadPriority(HANDLE thread, int priority) {
  const auto state = LookupThread(thread);
  if (!state) return false;
  if (!ValidPriority(priority)) {
    detail::SetError(ERROR_INVALID_PARAMETER, "unknown thread priority");
    return false;
  }
  // A thread's nice value is per thread on Linux; refusals are the best effort's limit.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(WaitForTid(*state)), NiceFor(priority));
  return true;
}

// --- Thread ---

namespace {

struct ThreadBody {
  Thread::Body body;
  HANDLE stop;  // the thread's own handle of the stop event
};

// The body and all it captured are destroyed before this returns, and so before Trampoline signals
// the handle: after a successful Join nothing of them is left.
uint32_t RunBody(void* raw) {
  auto* run = static_cast<ThreadBody*>(raw);
  run->body(run->stop);
  CloseHandle(run->stop);
  delete run;
  return 0;
}

}  // namespace

Thread::Thread(Body body, int priority) {
  // Manual reset, so the request stays visible however often the body looks at it.
  stop_ = CreateEvent(true, false);
  // The body's own handle stays valid when Detach closes `stop_` while the thread runs on.
  const HANDLE threadStop = stop_ ? DuplicateHandle(stop_) : 0;
  if (!threadStop) {
    if (stop_) CloseHandle(std::exchange(stop_, 0));
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), GetLastErrorText());
  }
  auto* run = new ThreadBody{std::move(body), threadStop};
  handle_ = CreateThread(RunBody, run);
  if (!handle_) {
    // Copied first, because the CloseHandle calls below may change the last error. The body never
    // ran, so its handle and block are freed here, and no destructor runs for an object whose
    // constructor throws.
    const std::string reason = GetLastErrorText();
    CloseHandle(threadStop);
    CloseHandle(std::exchange(stop_, 0));
    delete run;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), reason);
  }
  // Applied after the start, so the body may run briefly at normal priority.
  if (priority != THREAD_PRIORITY_NORMAL) SetThreadPriority(handle_, priority);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), stop_(std::exchange(other.stop_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Stops and joins the thread held so far, so an assignment can block until that body ends.
    // Without the self check it would end its own thread.
    Release();
    handle_ = std::exchange(other.handle_, 0);
    stop_ = std::exchange(other.stop_, 0);
  }
  return *this;
}

Thread::~Thread() { Release(); }

// The order matters: joining before the request would wait forever for a body that ends only on
// its stop event, and Detach closes the handles both steps need.
void Thread::Release() {
  if (!joinable()) return;
  RequestStop();
  Join(INFINITE);
  Detach();
}

uint32_t Thread::id() const { return handle_ ? GetThreadId(handle_) : 0; }

void Thread::RequestStop() {
  if (stop_) SetEvent(stop_);
}

// Also false when there is no thread. The handle stays open, so a timed-out join can be repeated.
bool Thread::Join(uint32_t timeoutMs) { return handle_ && WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }

void Thread::Detach() {
  if (handle_) CloseHandle(std::exchange(handle_, 0));
  if (stop_) CloseHandle(std::exchange(stop_, 0));
}

// --- time ---

uint64_t GetTickCount64() { return MonotonicNs() / 1'000'000; }

// Keeps the low 32 bits; unsigned differences stay right across one wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void Sleep(uint32_t ms) {
  if (ms == 0) {
    ::sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) ::pause();
  }
  // 1500 ms becomes 1 s and 500'000'000 ns; the remainder keeps the nanoseconds below one second,
  // as nanosleep requires.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  // An interrupted sleep writes the time left back into `left`, so the next call sleeps only the
  // rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool SwitchToThread() {
  ::sched_yield();
  return true;
}

// Counts are nanoseconds, matching the fixed frequency below: a difference of 1'500'000 is 1.5 ms.
bool QueryPerformanceCounter(int64_t* count) {
  if (!count) return false;
  *count = static_cast<int64_t>(MonotonicNs());
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (!frequency) return false;
  *frequency = 1'000'000'000;
  return true;
}

}  // namespace qv::os
