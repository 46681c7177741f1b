// A program that fails on purpose, built without optimisation so that its frames keep their
// arguments; the crash tests run it and read the CrashReport.txt it writes next to itself.
//
//   QvDbgProbe segv        null dereference in a worker of a three-thread process
//   QvDbgProbe throw       uncaught C++ exception in the main thread (its additional information
//                          ends with a line end of its own; the others' has none)
//   QvDbgProbe sent        the process sends itself SIGSEGV with kill after printing "pid <pid>"
//   QvDbgProbe overflow    unbounded recursion in the main thread (reported from the alternate stack)
//   QvDbgProbe deadlock    two threads deadlock; the main thread asks for the deadlock report
//   QvDbgProbe appended    two deadlock reports whose callback returns (the process goes on)
//   QvDbgProbe hang        the report's additional-information callback never returns
//   QvDbgProbe masked      a thread blocks the stop signal, then the main thread crashes
//   QvDbgProbe unload LIB  a module is loaded and unloaded, then the main thread crashes
//   QvDbgProbe allocheld   a thread holds the allocator's lock, then a worker crashes
//   QvDbgProbe osoverflow  unbounded recursion in a thread the OS layer started; the notice goes
//                          to the system's event log (no writer of the probe's own)
//   QvDbgProbe environment prints DEBUGINFOD_URLS as the library left it
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "QvDbgUtil.h"
#include "QvSync.h"
#include "QvThread.h"

using namespace std::chrono_literals;

struct ProbeRecord {
  int First, Second, Third;
};

namespace {

std::mutex g_idleLock;
std::condition_variable g_idleWake;
bool g_idleWaiting = false;
bool g_stopIdle = false;

void IdleThread() {
  std::unique_lock<std::mutex> lock(g_idleLock);
  g_idleWaiting = true;
  g_idleWake.notify_all();
  g_idleWake.wait(lock, [] { return g_stopIdle; });
}

// Starts the idle thread and returns once it waits.
std::thread StartIdleThread() {
  std::thread idle(IdleThread);
  std::unique_lock<std::mutex> lock(g_idleLock);
  g_idleWake.wait(lock, [] { return g_idleWaiting; });
  return idle;
}

// The additional information: without a line end (the report ends its line), or with one.
const char* g_additionalInfo = "probe additional info";
void AdditionalInfo(char* buffer) { std::snprintf(buffer, 4096, "%s", g_additionalInfo); }

void EventLogLine(const char* caption, const char* text) {
  std::printf("event log: %s | %s\n", caption, text);
  std::fflush(stdout);
}

void SetUpReport(bool ownEventLog) {
  g_dbgUtil.SetChannelFlags(3, __dbg_util::DBG_TRACE_DEFAULT_FLAGS | __dbg_util::DBG_TRACE_BUFFERED);
  g_dbgUtil.AllocateTraceRing(4096);
  for (int i = 0; i < 3; ++i) QV_DBG_TRACE(3, "probe trace %d", i);
  g_dbgUtil.SetAdditionalInfoCallback(AdditionalInfo);
  if (ownEventLog) __dbg_util::CDbgUtil::SetEventLogWriter(EventLogLine);
}

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Returns once the thread is blocked in that system call on that first argument, read from /proc
// without allocating (the allocator's lock may be held). A kernel that does not show a thread's
// system call leaves time alone: 200 ms.
void WaitUntilBlockedIn(pid_t thread, long call, unsigned long firstArgument) {
  char path[64], expected[48], current[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
  const int length = std::snprintf(expected, sizeof expected, "%ld 0x%lx ", call, firstArgument);
  for (;;) {
    const int file = ::open(path, O_RDONLY);
    if (file < 0) {
      ::usleep(200'000);
      return;
    }
    const ssize_t got = ::read(file, current, sizeof current);
    ::close(file);
    if (got >= length && std::memcmp(current, expected, static_cast<size_t>(length)) == 0) return;
    ::usleep(1000);
  }
}

// Holds the allocator's lock for good: the statistics of the shared arena are printed, under its
// lock, into a full pipe that nobody reads. Every thread shares that arena.
void HoldAllocatorLock() {
  mallopt(M_ARENA_MAX, 1);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_NONBLOCK) != 0) return;
  ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
  static const char kFill[4096] = {};
  while (::write(pipeEnds[1], kFill, sizeof kFill) > 0) {
  }
  ::fcntl(pipeEnds[1], F_SETFL, 0);
  FILE* full = ::fdopen(pipeEnds[1], "w");
  std::setvbuf(full, nullptr, _IONBF, 0);
  stderr = full;
  static std::atomic<pid_t> holderId{0};
  pthread_t holder;
  pthread_create(&holder, nullptr, [](void*) -> void* {
    holderId = ThisThreadId();
    malloc_stats();  // probe: allocator lock held
    return nullptr;
  }, nullptr);
  // Once the holder writes into the full pipe, it does so inside the lock.
  while (holderId.load() == 0) ::usleep(1000);
  WaitUntilBlockedIn(holderId, SYS_write, static_cast<unsigned long>(pipeEnds[1]));
}

}  // namespace

extern "C" __attribute__((noinline)) void ProbeCFunction(int code, const char* label) {
  errno = 42;
  *static_cast<volatile int*>(nullptr) = code + int(std::strlen(label));  // probe: null dereference
}

__attribute__((noinline)) void CrashInWorker(int depth, const char* label, ProbeRecord record, double ratio,
                                             unsigned char tag) {
  ProbeCFunction(depth + record.First + int(ratio) + tag, label);
}

class ProbeWorker {
 public:
  __attribute__((noinline)) void Run(int count, const std::string& name) {
    CrashInWorker(count, name.c_str(), ProbeRecord{1, 2, 3}, 0.5, 'A');
  }
  int Id = 7;
};

__attribute__((noinline)) void ThrowFrom(int attempt, const char* what) {
  if (attempt > 0) throw std::runtime_error(what);  // probe: uncaught exception
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = char(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + pad[0];  // probe: stack overflow
}

std::mutex g_first, g_second;

std::latch g_bothHoldTheirFirst{2};
std::atomic<pid_t> g_lockers[2];

__attribute__((noinline)) void LockInOrder(std::mutex* a, std::mutex* b, int id) {
  std::lock_guard<std::mutex> first(*a);
  g_lockers[id - 1] = ThisThreadId();
  g_bothHoldTheirFirst.arrive_and_wait();
  std::lock_guard<std::mutex> second(*b);  // probe: second lock
  std::printf("locker %d got both\n", id);
}

// Returns once both lockers wait for their second lock.
void AwaitDeadlock() {
  g_bothHoldTheirFirst.wait();
  WaitUntilBlockedIn(g_lockers[0], SYS_futex, reinterpret_cast<unsigned long>(&g_second));
  WaitUntilBlockedIn(g_lockers[1], SYS_futex, reinterpret_cast<unsigned long>(&g_first));
}

__attribute__((noinline)) void DetectDeadlock(int round, bool terminate) {
  (void)round;  // tells the reports apart by their frame
  g_dbgUtil.WriteDeadlockReport(terminate);  // probe: deadlock report
}

std::mutex g_heldByWorker;

void HangingAdditionalInfo(char*) {
  std::lock_guard<std::mutex> lock(g_heldByWorker);  // held by a stopped thread: never returns
}

void ReturningCallback(const __dbg_util::DBG_EXCEPTION*, int, const char*, const char*, const char*, const char*) {
  std::printf("report done\n");
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throw") g_additionalInfo = "probe additional info\r\n";
  SetUpReport(mode != "osoverflow");
  std::thread idle = StartIdleThread();
  if (mode == "segv") {
    std::thread worker([] {
      ProbeWorker probe;
      probe.Run(42, "worker-name");
    });
    worker.join();
  } else if (mode == "throw") {
    ThrowFrom(3, "probe failure");
  } else if (mode == "sent") {
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    ::kill(::getpid(), SIGSEGV);
    std::this_thread::sleep_for(1h);
  } else if (mode == "overflow") {
    Recurse(1);
  } else if (mode == "deadlock" || mode == "appended") {
    std::thread one([] { LockInOrder(&g_first, &g_second, 1); });
    std::thread two([] { LockInOrder(&g_second, &g_first, 2); });
    AwaitDeadlock();
    if (mode == "deadlock") DetectDeadlock(1, true);
    g_dbgUtil.SetReportDoneCallback(ReturningCallback);
    DetectDeadlock(1, false);
    DetectDeadlock(0, false);
    std::fflush(stdout);
    ::_exit(0);
  } else if (mode == "hang") {
    g_dbgUtil.SetReportDeadline(2);
    g_dbgUtil.SetAdditionalInfoCallback(HangingAdditionalInfo);
    std::mutex started;
    started.lock();
    std::thread holder([&] {
      std::lock_guard<std::mutex> lock(g_heldByWorker);
      started.unlock();
      std::this_thread::sleep_for(1h);
    });
    started.lock();
    ProbeCFunction(1, "hang");
  } else if (mode == "masked") {
    std::promise<void> blocked;
    std::thread masked([&] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, __dbg_util::DbgStopSignal());
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      blocked.set_value();
      std::this_thread::sleep_for(1h);
    });
    blocked.get_future().wait();  // the crash comes once the thread blocks the stop signal
    ProbeCFunction(2, "masked");
  } else if (mode == "allocheld") {
    // The worker is started first: starting a thread allocates.
    static int go[2];
    if (::pipe(go) != 0) return 2;
    std::thread worker([] {
      char byte = 0;
      if (::read(go[0], &byte, 1) == 1) ProbeCFunction(4, "allocator");
    });
    HoldAllocatorLock();
    if (::write(go[1], "x", 1) != 1) return 2;
    worker.join();
  } else if (mode == "osoverflow") {
    const HANDLE thread = qv::os::CreateThread([](void*) -> uint32_t { return uint32_t(Recurse(1)); }, nullptr);
    qv::os::WaitForSingleObject(thread, qv::os::INFINITE);
  } else if (mode == "environment") {
    const char* urls = std::getenv("DEBUGINFOD_URLS");
    std::printf("DEBUGINFOD_URLS=%s\n", urls ? urls : "(unset)");
    std::fflush(stdout);
    ::_exit(0);
  } else if (mode == "unload" && argc > 2) {
    void* module = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      std::printf("cannot load %s: %s\n", argv[2], ::dlerror());
      return 2;
    }
    ::dlclose(module);
    ProbeCFunction(3, "after unload");
  }
  std::printf("no failure in mode '%s'\n", mode.c_str());
  {
    std::lock_guard<std::mutex> lock(g_idleLock);
    g_stopIdle = true;
  }
  g_idleWake.notify_all();
  idle.join();
  return 3;
}
