// Threads and time.
//
// A thread handle is signalled when the thread's routine has returned: join with
// WaitForSingleObject(handle, timeoutMs), detach with CloseHandle (the thread runs on).
// The Thread class adds a stop event that its body watches, and a timed join.
#pragma once

#include <cstdint>
#include <functional>

#include "QvHandle.h"

namespace qv::os {

// The exit code of a thread or process that still runs.
inline constexpr uint32_t STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

using ThreadRoutine = uint32_t (*)(void* argument);

// An alternate signal stack for the calling thread, unless it has one already: a crash handler
// set to run there (SA_ONSTACK, as the diagnostics library's) then still runs when the thread
// overflows its own stack. Every thread the layer starts has one for its life. Destroyed on the
// thread that uses it (and not running on it) it is given back; elsewhere its memory stays, as
// that thread may still need it.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;
  bool installed() const { return memory_ != nullptr; }

 private:
  void* memory_ = nullptr;
};

// Starts routine(argument) on a new thread; *threadId (when given) receives its id. 0 with the
// last error set on failure.
HANDLE CreateThread(ThreadRoutine routine, void* argument, uint32_t* threadId = nullptr);
uint32_t GetThreadId(HANDLE thread);
uint32_t GetCurrentThreadId();
// STILL_ACTIVE while the thread runs, then the routine's result.
bool GetExitCodeThread(HANDLE thread, uint32_t* exitCode);
// Best effort: a priority maps to a nice value of the thread; what the system refuses (raising
// it without the privilege) is silently left. false only for a bad handle or priority value.
bool SetThreadPriority(HANDLE thread, int priority);

// A thread with a stop event: the body receives the event (manual reset, owned by the thread
// for its whole life) and is expected to end once it is set.
class Thread {
 public:
  using Body = std::function<void(HANDLE stopEvent)>;

  Thread() = default;
  // Starts the body; throws std::system_error when the thread cannot be started.
  explicit Thread(Body body, int priority = THREAD_PRIORITY_NORMAL);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  // Requests the stop and waits for the thread without limit, unless it was detached. Use
  // Join(timeoutMs) and Detach() first where a thread may not stop.
  ~Thread();

  bool joinable() const { return handle_ != 0; }
  HANDLE handle() const { return handle_; }
  uint32_t id() const;

  void RequestStop();
  // true once the thread has ended; false when it still runs after timeoutMs.
  bool Join(uint32_t timeoutMs);
  // Lets the thread run on without owner.
  void Detach();

 private:
  void Release();

  HANDLE handle_ = 0;
  HANDLE stop_ = 0;
};

// Milliseconds since an arbitrary start (the system's boot): 32 bits, wraps after 49.7 days.
uint32_t GetTickCount();
uint64_t GetTickCount64();
// Sleeps at least ms milliseconds; 0 yields; INFINITE never returns.
void Sleep(uint32_t ms);
// Yields the processor; true (another thread may have run).
bool SwitchToThread();
// A monotonic high-resolution counter and its frequency in counts per second.
bool QueryPerformanceCounter(int64_t* count);
bool QueryPerformanceFrequency(int64_t* frequency);

}  // namespace qv::os
