// The crash and deadlock report: the handlers that catch a crash, the stop of the other threads,
// and the writer of "CrashReport.txt".
#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "DbgInternal.h"
#include "QvThread.h"

namespace __dbg_util {
namespace {

enum : int { kSlotIdle, kSlotRequested, kSlotSaving, kSlotSaved };

struct ThreadSlot {
  pid_t Tid = 0;
  std::atomic<int> State{kSlotIdle};
  DbgRegisters Regs{};
};

// The report being written in this module: who writes it and the other threads it stopped.
struct ReportRun {
  std::atomic<int> WriterTid{0};
  std::atomic<int> Acks{0};
  std::atomic<int> Release{0};
  std::atomic<int> SlotCount{0};
  ThreadSlot Slots[kMaxThreads];
  sigjmp_buf StepJump = {};
  std::atomic<bool> StepArmed{false};
  off_t RawStart = -1;  // where the raw report begins in the report file; -1: none written
  std::atomic<bool> NoticeReady{false};
  // The writer's deadline: its timer, the time it was set, and how much of the writer's own time
  // (running or blocked, not waiting for a processor) the report may take.
  timer_t DeadlineTimer{};
  int64_t DeadlineSetNs = 0;
  int64_t DeadlineSetQueuedNs = 0;
  int64_t DeadlineNs = 0;
};
constinit ReportRun g_run;

constexpr int kRawFrames = 64;

// Memory a report needs, reserved before any crash: a stopped thread may hold the allocator's
// lock, so the raw report and the deadline's notice are made without allocating. One report is
// written at a time (the writer role), so one set serves every report of the module.
struct ReportMemory {
  char Text[kReportTextSize];    // header, frame lines, additional information
  char Path[kPathSize];          // the executable's path
  char Notice[kReportTextSize + kPathSize];  // the user notice's stderr line, for the deadline
  size_t NoticeLength;
  char Maps[8192];               // a window of /proc/self/maps
  DbgFrame Frames[kRawFrames];
};
constinit ReportMemory g_memory{};


pid_t Gettid() { return pid_t(::syscall(SYS_gettid)); }

void FutexWait(std::atomic<int>& word, int expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void FutexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Claims the writer role for this thread, waiting while another thread writes a report (that one
// either ends the process or finishes within its deadline). False when this thread writes already.
bool ClaimWriter(pid_t self) {
  for (;;) {
    int expected = 0;
    if (g_run.WriterTid.compare_exchange_strong(expected, self)) return true;
    if (expected == self) return false;
    FutexWait(g_run.WriterTid, expected, nullptr);
  }
}

void ReleaseWriter() {
  g_run.WriterTid.store(0);
  FutexWake(g_run.WriterTid);
}

// Runs one step of the report; a fault or an exception inside it abandons the step only.
[[gnu::noinline]] void RunStepGuarded(void (*body)(void*), void* argument) {
  if (sigsetjmp(g_run.StepJump, 1) == 0) {
    g_run.StepArmed.store(true);
    try {
      body(argument);
    } catch (abi::__forced_unwind&) {
      g_run.StepArmed.store(false);
      throw;
    } catch (...) {
    }
  }
  g_run.StepArmed.store(false);
}

template <class Body>
void RunStep(Body&& body) {
  RunStepGuarded([](void* argument) { (*static_cast<std::remove_reference_t<Body>*>(argument))(); }, &body);
}

struct sigaction HandlerAction(void (*handler)(int, siginfo_t*, void*), int flags) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | flags;
  sigemptyset(&action.sa_mask);
  return action;
}

// The stop signal must reach this module's handler and this thread while a report is written.
void PrepareStopSignal() {
  struct sigaction current {};
  if (::sigaction(DbgStopSignal(), nullptr, &current) == 0 &&
      (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != StopSignalHandler)) {
    const struct sigaction stop = HandlerAction(StopSignalHandler, SA_RESTART);
    ::sigaction(DbgStopSignal(), &stop, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, DbgStopSignal());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Reads a /proc file of a thread of this process ("/proc/self/task/<tid>/<leaf>") into buffer,
// without allocating; false when it cannot be read.
bool ReadTaskFile(pid_t tid, const char* leaf, char* buffer, size_t size) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int count = 0;
  for (unsigned value = unsigned(tid); count == 0 || value; value /= 10) digits[count++] = char('0' + value % 10);
  size_t at = std::strlen(path);
  while (count) path[at++] = digits[--count];
  path[at++] = '/';
  for (const char* c = leaf; *c && at + 1 < sizeof path; ++c) path[at++] = *c;
  path[at] = '\0';
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t n = ::read(file, buffer, size - 1);
  ::close(file);
  if (n <= 0) return false;
  buffer[n] = '\0';
  return true;
}

// The time a thread has spent runnable but waiting for a processor, from the kernel's
// scheduler statistics; 0 where the kernel keeps none.
int64_t QueuedNs(pid_t tid) {
  char text[128];
  if (!ReadTaskFile(tid, "schedstat", text, sizeof text)) return 0;
  const char* waited = std::strchr(text, ' ');
  return waited ? std::strtoll(waited + 1, nullptr, 10) : 0;
}

// A report that does not finish in time ends the process: the stop signal then reaches the
// writer itself, whose handler ends the process. The time counts what the writer runs or waits
// for, not the time a loaded machine keeps it waiting for a processor: a writer that makes
// progress is not cut short by the load, one that hangs ends all the same.
class ReportDeadline {
 public:
  explicit ReportDeadline(unsigned seconds) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = DbgStopSignal();
    event._sigev_un._tid = Gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &g_run.DeadlineTimer) != 0) return;
    armed_ = true;
    g_run.DeadlineNs = int64_t(seconds) * 1'000'000'000;
    g_run.DeadlineSetNs = MonotonicNs();
    g_run.DeadlineSetQueuedNs = QueuedNs(Gettid());
    Arm(g_run.DeadlineNs);
  }
  ~ReportDeadline() {
    if (armed_) ::timer_delete(g_run.DeadlineTimer);
  }
  ReportDeadline(const ReportDeadline&) = delete;
  ReportDeadline& operator=(const ReportDeadline&) = delete;

  // In the writer's stop handler: true when the writer's own time has not reached the deadline
  // yet, the timer then set again for what is left.
  static bool PutOff(pid_t writer) {
    const int64_t used =
        MonotonicNs() - g_run.DeadlineSetNs - (QueuedNs(writer) - g_run.DeadlineSetQueuedNs);
    if (used >= g_run.DeadlineNs) return false;
    Arm(std::max<int64_t>(g_run.DeadlineNs - used, 1'000'000));
    return true;
  }

 private:
  static void Arm(int64_t ns) {
    itimerspec when{};
    when.it_value.tv_sec = time_t(ns / 1'000'000'000);
    when.it_value.tv_nsec = long(ns % 1'000'000'000);
    ::timer_settime(g_run.DeadlineTimer, 0, &when, nullptr);
  }

  bool armed_ = false;
};

// Whether a thread that has not answered the stop signal yet is sure to answer soon: it runs or
// waits for a processor, and does not block the signal.
bool AboutToAnswer(pid_t tid) {
  char status[2048];
  if (!ReadTaskFile(tid, "status", status, sizeof status)) return false;
  const char* state = std::strstr(status, "\nState:\t");
  const char* blocked = std::strstr(status, "\nSigBlk:\t");
  if (!state || !blocked || state[8] != 'R') return false;
  const unsigned long long mask = std::strtoull(blocked + 9, nullptr, 16);
  return !(mask >> (DbgStopSignal() - 1) & 1);
}

// Stops every other thread of the process in the stop signal's handler, which saves its registers;
// waits at most a second for them. A thread that does not answer is left out of the report.
void SuspendOtherThreads(pid_t self) {
  g_run.Release.store(0);
  g_run.Acks.store(0);
  g_run.SlotCount.store(0);
  const int directory = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  int requested = 0;
  alignas(dirent64) char buffer[4096];
  for (long n; (n = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer)) > 0;) {
    for (long pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + pos);
      pos += entry->d_reclen;
      const pid_t tid = pid_t(std::atoi(entry->d_name));
      const int index = g_run.SlotCount.load();
      if (tid <= 0 || tid == self || index == kMaxThreads) continue;
      ThreadSlot& slot = g_run.Slots[index];
      slot.Tid = tid;
      slot.State.store(kSlotRequested);
      g_run.SlotCount.store(index + 1);
      if (::syscall(SYS_tgkill, ::getpid(), tid, DbgStopSignal()) == 0) {
        ++requested;
      } else {
        slot.State.store(kSlotIdle);  // the thread has ended meanwhile
      }
    }
  }
  ::close(directory);
  // A second of waiting counts only the slices in which no thread that has yet to answer was
  // about to: one held back by a loaded machine answers once it runs.
  int64_t waitedNs = 0;
  for (int acks; (acks = g_run.Acks.load()) < requested && waitedNs < 1'000'000'000;) {
    const int64_t sliceStart = MonotonicNs();
    const timespec slice{0, 10'000'000};
    FutexWait(g_run.Acks, acks, &slice);
    bool answerComing = false;
    for (int i = 0, count = g_run.SlotCount.load(); i < count && !answerComing; ++i) {
      const ThreadSlot& slot = g_run.Slots[i];
      answerComing = slot.State.load() == kSlotRequested && AboutToAnswer(slot.Tid);
    }
    if (!answerComing) waitedNs += MonotonicNs() - sliceStart;
  }
}

void ResumeThreads() {
  g_run.Release.store(1);
  FutexWake(g_run.Release);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

uint16_t SegmentRegister(int which) {
  uint16_t value = 0;
  if (which == 0) {
    asm volatile("mov %%ds, %0" : "=r"(value));
  } else if (which == 1) {
    asm volatile("mov %%es, %0" : "=r"(value));
  } else if (which == 2) {
    asm volatile("mov %%cs, %0" : "=r"(value));
  } else {
    asm volatile("mov %%ss, %0" : "=r"(value));
  }
  return value;
}

const char* FileNamePart(const char* path) {
  if (!path || !*path) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The user notice: what was detected in which program, and where its report is, or why the report
// file could not be written (reportError: the errno of its open, 0 when it was written).
void FormatUserNotice(LineBuilder& text, bool crash, const char* exeFileName, const char* reportPath, int reportError) {
  text.Append("%s detected in the program \"%s\".\r\n\r\n", crash ? "Unexpected problem" : "Deadlock",
              exeFileName ? exeFileName : "");
  if (reportError == 0) {
    text.Append("See the report file \"%s\" for more info.", reportPath ? reportPath : "");
  } else {
    const char* reason = ::strerrordesc_np(reportError);  // a constant text: no locale, no allocation
    text.Append("The report file \"%s\" could not be written: %s.", reportPath ? reportPath : "",
                reason ? reason : "unknown error");
  }
}

// Why the report file holds no report: the errno of its open, 0 when it is open.
int ReportFileError(int reportFile) {
  if (reportFile >= 0) return 0;
  const int error = Module().ReportOpenError;
  return error ? error : EIO;
}

// The report's first lines up to its call stack heading, formatted without allocating.
void FormatHeader(LineBuilder& text, const DBG_EXCEPTION& exception, uint64_t firstPc) {
  const greg_t* g = exception.Context->uc_mcontext.gregs;
  const auto r = [g](int reg) { return static_cast<unsigned long long>(g[reg]); };
  const uint64_t segments = uint64_t(g[REG_CSGSFS]);  // cs, gs, fs, ss in 16-bit fields
  const uint64_t address = exception.Address ? exception.Address : firstPc;
  text.Append("Unhandled exception 0x%08X (%s) caught at address 0x%08llX in the thread %d.\r\n", exception.Code,
              GetExceptionName(exception.Code), static_cast<unsigned long long>(address), int(exception.ThreadId));
  if (exception.Signal && exception.SignalCode <= 0) {
    // Sent by a process (kill, sigqueue, tgkill): no fault, and no fault address.
    text.Append(" -> Signal: %s (%d), code %d, sent by process %d of user %u\r\n", SignalName(exception.Signal),
                exception.Signal, exception.SignalCode, int(exception.SenderPid), unsigned(exception.SenderUid));
  } else if (exception.Signal) {
    text.Append(" -> Signal: %s (%d), code %d, fault address 0x%08llX\r\n", SignalName(exception.Signal),
                exception.Signal, exception.SignalCode, static_cast<unsigned long long>(exception.FaultAddress));
  } else if (exception.Code == DBG_CXX_EXCEPTION_CODE) {
    text.Append(" -> C++ exception: %s", exception.CxxType ? exception.CxxType : "none");
    if (exception.CxxWhat) text.Append(" (\"%s\")", exception.CxxWhat);
    text.Append("\r\n");
  }
  text.Append(" -> Registers:\r\n");
  text.Append("        RAX = 0x%016llX, RBX = 0x%016llX, RCX = 0x%016llX, RDX = 0x%016llX, \r\n", r(REG_RAX),
              r(REG_RBX), r(REG_RCX), r(REG_RDX));
  text.Append("        RSI = 0x%016llX, RDI = 0x%016llX, RBP = 0x%016llX, RSP = 0x%016llX, \r\n", r(REG_RSI),
              r(REG_RDI), r(REG_RBP), r(REG_RSP));
  text.Append("        R8 = 0x%016llX, R9 = 0x%016llX, R10 = 0x%016llX, R11 = 0x%016llX, \r\n", r(REG_R8),
              r(REG_R9), r(REG_R10), r(REG_R11));
  text.Append("        R12 = 0x%016llX, R13 = 0x%016llX, R14 = 0x%016llX, R15 = 0x%016llX, \r\n", r(REG_R12),
              r(REG_R13), r(REG_R14), r(REG_R15));
  const unsigned cs = segments ? unsigned(segments & 0xFFFF) : SegmentRegister(2);
  const unsigned ss = segments ? unsigned(segments >> 48 & 0xFFFF) : SegmentRegister(3);
  text.Append("        RIP = 0x%016llX, EFlags = 0x%08X, CS = 0x%04X, SS = 0x%04X, DS = 0x%04X, ES = 0x%04X, "
              "FS = 0x%04X, GS = 0x%04X\r\n",
              r(REG_RIP), unsigned(g[REG_EFL]), cs, ss, unsigned(SegmentRegister(0)), unsigned(SegmentRegister(1)),
              unsigned(segments >> 32 & 0xFFFF), unsigned(segments >> 16 & 0xFFFF));
  text.Append(" -> Last error: 0x%08X\r\n", unsigned(exception.LastError));
  text.Append(" -> Call stack (thread %d):\r\n", int(exception.ThreadId));
}

// The file and offset in it of each frame's address, from /proc/self/maps read in one pass
// through a fixed window; found[i] stays false for an address outside every file mapping.
void FindMappedFiles(const DbgFrame* frames, int count, const char** files, uint64_t* offsets, char* names,
                     size_t namesSize) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  size_t namesUsed = 0, held = 0;
  char* window = g_memory.Maps;
  for (;;) {
    const ssize_t n = ::read(maps, window + held, sizeof g_memory.Maps - 1 - held);
    if (n <= 0) break;
    held += size_t(n);
    window[held] = '\0';
    char* line = window;
    for (char* end; (end = std::strchr(line, '\n')); line = end + 1) {
      *end = '\0';
      unsigned long long start = 0, stop = 0, offset = 0;
      int pathAt = 0;
      if (std::sscanf(line, "%llx-%llx %*s %llx %*s %*s %n", &start, &stop, &offset, &pathAt) < 3 || pathAt == 0 ||
          line[pathAt] != '/') {
        continue;
      }
      for (int i = 0; i < count; ++i) {
        const uint64_t pc = frames[i].LookupPc();
        if (files[i] || pc < start || pc >= stop) continue;
        const size_t length = std::strlen(line + pathAt) + 1;
        if (namesUsed + length > namesSize) break;
        files[i] = std::strcpy(names + namesUsed, line + pathAt);
        offsets[i] = pc - start + offset;
        namesUsed += length;
      }
    }
    held = size_t(window + held - line);
    std::memmove(window, line, held);
    if (held == sizeof g_memory.Maps - 1) held = 0;  // a line longer than the window: skipped
  }
  ::close(maps);
}

// One thread's stack as raw frames: address, and the file with the offset in it.
void WriteRawStack(int file, const DbgRegisters& regs) {
  DbgFrame* frames = g_memory.Frames;
  const int count = WalkFramePointers(regs, frames, kRawFrames);
  const char* files[kRawFrames] = {};
  uint64_t offsets[kRawFrames] = {};
  char names[kPathSize];
  FindMappedFiles(frames, count, files, offsets, names, sizeof names);
  for (int i = 0; i < count; ++i) {
    LineBuilder line(g_memory.Text, kReportTextSize);
    line.Append("        0x%016llX", static_cast<unsigned long long>(frames[i].Pc));
    if (files[i]) line.Append(" %s+0x%llX", FileNamePart(files[i]), static_cast<unsigned long long>(offsets[i]));
    line.Append("\r\n");
    WriteAll(file, g_memory.Text, line.Length());
  }
}

// The report in its first form, before anything that may allocate, wait for a lock or take long:
// the header, then every thread's raw frames. The full report replaces it once it gets as far;
// a report ended by its deadline keeps it. The user notice is made ready for the deadline too.
void WriteRawReport(const DBG_EXCEPTION* exception, const DbgRegisters& regs, pid_t self, int slots) {
  DBG_MODULE_STATE& m = Module();
  g_run.RawStart = -1;
  const int file = GetChannelFile(DBG_REPORT_CHANNEL);
  struct stat status {};
  if (file >= 0 && ::fstat(file, &status) == 0) {
    g_run.RawStart = status.st_size;
    LineBuilder text(g_memory.Text, kReportTextSize);
    if (exception) {
      FormatHeader(text, *exception, regs.Value[kRegRip]);
    } else {
      text.Append("Deadlock detected in the thread %d. Call stack:\r\n", int(self));
    }
    WriteAll(file, g_memory.Text, text.Length());
    WriteRawStack(file, regs);
    for (int i = 0; i < slots; ++i) {
      const ThreadSlot& slot = g_run.Slots[i];
      if (slot.State.load() != kSlotSaved) continue;
      LineBuilder heading(g_memory.Text, kReportTextSize);
      heading.Append(" -> Call stack (thread %d):\r\n", int(slot.Tid));
      WriteAll(file, g_memory.Text, heading.Length());
      WriteRawStack(file, slot.Regs);
    }
  }
  if (m.ReportDoneCallback == ShowCrashMessageAndExit && ExecutablePath(g_memory.Path, kPathSize)) {
    LineBuilder notice(g_memory.Notice, sizeof g_memory.Notice);
    FormatUserNotice(notice, exception != nullptr, FileNamePart(g_memory.Path), m.ReportPath, ReportFileError(file));
    LineBuilder line(g_memory.Text, kReportTextSize);
    FormatNoticeLine(line, g_memory.Path, g_memory.Notice);
    std::memcpy(g_memory.Notice, g_memory.Text, line.Length());
    g_memory.NoticeLength = line.Length();
    g_run.NoticeReady.store(true);
  }
}

// The full report starts where the raw one began, replacing it.
void DropRawReport() {
  if (g_run.RawStart < 0) return;
  const int file = GetChannelFile(DBG_REPORT_CHANNEL);
  [[maybe_unused]] const int cut = file >= 0 ? ::ftruncate(file, g_run.RawStart) : -1;  // else both stay
  g_run.RawStart = -1;
}

void ChainSignal(int signal, siginfo_t* info, void* context) {
  const DBG_MODULE_STATE& m = Module();
  for (int i = 0; i < kCrashSignalCount; ++i) {
    if (kCrashSignals[i] != signal) continue;
    const struct sigaction& previous = m.PreviousActions[i];
    const bool withInfo = previous.sa_flags & SA_SIGINFO;
    const auto handler = withInfo ? reinterpret_cast<uintptr_t>(previous.sa_sigaction)
                                  : reinterpret_cast<uintptr_t>(previous.sa_handler);
    const bool isFunction = handler != reinterpret_cast<uintptr_t>(SIG_DFL) &&
                            handler != reinterpret_cast<uintptr_t>(SIG_IGN);
    if (isFunction && previous.sa_sigaction != CrashSignalHandler &&
        IsLiveCode(reinterpret_cast<const void*>(handler))) {
      if (withInfo) {
        previous.sa_sigaction(signal, info, context);
      } else {
        previous.sa_handler(signal);
      }
      return;
    }
  }
  // The default action ends the process: a fault raised by an instruction happens again on return;
  // a trap or a signal sent by someone is raised once more.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  if (signal == SIGTRAP || info->si_code <= 0) ::syscall(SYS_tgkill, ::getpid(), Gettid(), signal);
}

void RestoreIfOurs(int signal, void (*ours)(int, siginfo_t*, void*), const struct sigaction& previous) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  // Another module's handler came after ours: it chains to ours and stays.
  if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != ours) return;
  struct sigaction restored = previous;
  const bool withInfo = previous.sa_flags & SA_SIGINFO;
  const auto handler = withInfo ? reinterpret_cast<uintptr_t>(previous.sa_sigaction)
                                : reinterpret_cast<uintptr_t>(previous.sa_handler);
  if (handler != reinterpret_cast<uintptr_t>(SIG_DFL) && handler != reinterpret_cast<uintptr_t>(SIG_IGN) &&
      !IsLiveCode(reinterpret_cast<const void*>(handler))) {
    // The module that installed it is gone: never hand a crash to unmapped code.
    restored = {};
    restored.sa_handler = SIG_DFL;
  }
  ::sigaction(signal, &restored, nullptr);
}

void InstallAlternateStack() {
  DBG_MODULE_STATE& m = Module();
  auto* stack = new qv::os::AlternateSignalStack;
  if (stack->installed()) {
    m.AltStack = stack;
  } else {
    delete stack;
  }
}

void RemoveAlternateStack() {
  DBG_MODULE_STATE& m = Module();
  delete m.AltStack;
  m.AltStack = nullptr;
}

void CurrentExceptionText(std::string& type, std::string& what, bool& hasWhat) {
  if (const std::type_info* info = abi::__cxa_current_exception_type()) type = Demangle(info->name());
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
      hasWhat = true;
    } catch (...) {
    }
  }
}

}  // namespace

const char* GetExceptionName(uint32_t code) {
  static constexpr struct {
    uint32_t Code;
    const char* Name;
  } kNames[] = {
      {0x80000001, "GUARD_PAGE"},
      {0x80000002, "DATATYPE_MISALIGNMENT"},
      {0x80000003, "BREAKPOINT"},
      {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},
      {0xC000001D, "ILLEGAL_INSTRUCTION"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
      {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {0xC000008D, "FLT_DENORMAL_OPERAND"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {0xC000008F, "FLT_INEXACT_RESULT"},
      {0xC0000090, "FLT_INVALID_OPERATION"},
      {0xC0000091, "FLT_OVERFLOW"},
      {0xC0000092, "FLT_STACK_CHECK"},
      {0xC0000093, "FLT_UNDERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "INT_OVERFLOW"},
      {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},
  };
  for (const auto& entry : kNames) {
    if (entry.Code == code) return entry.Name;
  }
  return "UNKNOWN TYPE";
}

uint32_t ExceptionCodeForSignal(int signal, int code, uint64_t faultAddress, uint64_t stackPointer) {
  switch (signal) {
    case SIGSEGV:
      // A fault just below the stack pointer is the stack running into its guard.
      return faultAddress != 0 && faultAddress < stackPointer + 4096 && faultAddress + 65536 > stackPointer
                 ? 0xC00000FD
                 : 0xC0000005;
    case SIGBUS:
      return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    case SIGTRAP:
      return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default:
      return 0;
  }
}

std::string FormatComputerConfiguration() {
  utsname names{};
  ::uname(&names);
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  return Format(" -> Computer configuration:\r\n        OS type: %s\r\n        OS version: major %u, minor %u, build %u\r\n"
                "        Number of processors: %u\r\n",
                names.sysname, major, minor, build, unsigned(::sysconf(_SC_NPROCESSORS_ONLN)));
}

void WriteReportText(const char* text) {
  const DBG_MODULE_STATE& m = Module();
  if (m.ReportFlags && m.Reporter) {
    char line[kTraceLineSize];
    try {
      FormatTraceLine(*m.Reporter, DBG_REPORT_CHANNEL, line, text, 0, m.ReportFlags, "", 0);
      WriteToChannelFile(DBG_REPORT_CHANNEL, line, std::strlen(line), false);
      return;
    } catch (...) {
      // prefixing failed: the plain text follows
    }
  }
  WriteToChannelFile(DBG_REPORT_CHANNEL, text, std::strlen(text), false);
}

long WriteCrashReport(const DBG_EXCEPTION* exception, bool terminate) {
  DBG_MODULE_STATE& m = Module();
  const bool suspend = exception || terminate;
  const pid_t self = Gettid();
  CThreadPriorityGuard priority;
  priority.Raise(kTimeCriticalNice);
  PrepareStopSignal();
  // A deadlock report starts at the caller: the context is read here, in a frame that stays alive.
  ucontext_t own{};
  if (!exception) getcontext(&own);
  bool suspended = false;
  if (suspend) {
    RunStep([&] {
      suspended = true;
      SuspendOtherThreads(self);
    });
  }
  // From here: the stop has its own bound, and the writer's time in it is spent waiting for
  // threads that a loaded machine may hold back.
  ReportDeadline deadline(m.ReportDeadlineSeconds);
  const DbgRegisters regs = RegistersFromContext(exception ? *exception->Context : own);
  const int slots = suspended ? g_run.SlotCount.load() : 0;
  RunStep([&] { WriteRawReport(exception, regs, self, slots); });
  std::unique_ptr<SessionUse> symbols;
  RunStep([&] { symbols = std::make_unique<SessionUse>(true); });
  DbgSymbolSession* session = symbols ? symbols->Get() : nullptr;
  DbgStackText failing;
  RunStep([&] { failing = CollectCallStack(session, regs, self, exception ? 0 : m.ReportSkipFrames); });
  DropRawReport();
  if (exception) {
    RunStep([&] {
      LineBuilder header(g_memory.Text, kReportTextSize);
      FormatHeader(header, *exception, failing.FirstPc);
      WriteReportText(g_memory.Text);
    });
    RunStep([&] { WriteCallStackText(DBG_REPORT_CHANNEL, failing); });
  } else {
    RunStep([&] {
      WriteReportText(Format("Deadlock detected in the thread %d. Call stack:\r\n", int(self)).c_str());
      WriteCallStackText(DBG_REPORT_CHANNEL, failing);
    });
  }
  for (int i = 0; i < slots; ++i) {
    ThreadSlot& slot = g_run.Slots[i];
    if (slot.State.load() != kSlotSaved) continue;
    RunStep([&] {
      WriteReportText(Format(" -> Call stack (thread %d):\r\n", int(slot.Tid)).c_str());
      WriteCallStack(session, DBG_REPORT_CHANNEL, slot.Regs, slot.Tid, 0);
    });
  }

  RunStep([&] {
    WriteReportText(FormatComputerConfiguration().c_str());
    if (!m.AdditionalInfoCallback) return;
    char* text = g_memory.Text;
    text[0] = '\0';
    m.AdditionalInfoCallback(text);
    text[kReportTextSize - 1] = '\0';
    if (!*text) return;
    WriteReportText(" -> Additional information:\r\n");
    // Its last line ends as the report's other lines do, whatever end the callback gave it.
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') --length;
    if (length > 0 && text[length - 1] == '\r') --length;
    if (length + 3 > kReportTextSize) length = kReportTextSize - 3;
    std::memcpy(text + length, "\r\n", 3);
    WriteReportText(text);
  });
  RunStep([&] {
    for (uint32_t flags : m.ChannelFlags) {
      if (!(flags & DBG_TRACE_BUFFERED)) continue;
      WriteReportText(" -> Buffered traces:\r\n");
      DumpTraceRing(DBG_REPORT_CHANNEL);
      break;
    }
  });
  RunStep([&] {
    if (!m.ReportDoneCallback) return;
    char* exePath = g_memory.Path;
    ExecutablePath(exePath, kPathSize);
    m.ReportDoneCallback(exception, m.ReportFile, m.ReportPath, FileNamePart(m.ReportPath), exePath,
                         FileNamePart(exePath));
  });
  g_run.NoticeReady.store(false);
  if (terminate) ::_exit(1);
  // The process goes on (a callback returned): the stopped threads run again.
  if (suspended) ResumeThreads();
  return 0;
}

void ShowCrashMessageAndExit(const DBG_EXCEPTION* exception, int reportFile, const char* reportPath,
                             const char*, const char* exePath, const char* exeFileName) {
  g_run.NoticeReady.store(false);  // told here, not again by the deadline
  LineBuilder text(g_memory.Notice, sizeof g_memory.Notice);
  FormatUserNotice(text, exception != nullptr, exeFileName, reportPath, ReportFileError(reportFile));
  NotifyUser(exePath ? exePath : "", g_memory.Notice);
  if (reportFile >= 0) ::close(reportFile);
  ::_exit(1);
}

long CDbgUtil::WriteDeadlockReport(bool terminate) {
  if (!ClaimWriter(Gettid())) return 0;  // asked from inside a report
  const long result = WriteCrashReport(nullptr, terminate);
  ReleaseWriter();
  return result;
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const pid_t self = Gettid();
  if (g_run.WriterTid.load() == self) {
    // A fault while this thread writes a report: abandon the step it was in.
    if (g_run.StepArmed.load()) siglongjmp(g_run.StepJump, 1);
    ChainSignal(signal, info, context);
    return;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  if (ClaimWriter(self)) {
    DBG_EXCEPTION exception{};
    // A signal a process sent carries its sender where a fault carries its address.
    const bool sent = info->si_code <= 0;
    exception.FaultAddress = sent ? 0 : reinterpret_cast<uintptr_t>(info->si_addr);
    exception.SenderPid = sent ? info->si_pid : 0;
    exception.SenderUid = sent ? info->si_uid : 0;
    exception.Code = ExceptionCodeForSignal(signal, info->si_code, exception.FaultAddress,
                                            uint64_t(uc->uc_mcontext.gregs[REG_RSP]));
    exception.Address = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
    exception.Signal = signal;
    exception.SignalCode = info->si_code;
    exception.Context = uc;
    exception.LastError = savedErrno;
    exception.ThreadId = self;
    WriteCrashReport(&exception, false);
    ReleaseWriter();
  }
  errno = savedErrno;
  ChainSignal(signal, info, context);
}

void StopSignalHandler(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const pid_t self = Gettid();
  if (self == g_run.WriterTid.load()) {
    if (ReportDeadline::PutOff(self)) {
      errno = savedErrno;
      return;
    }
    // The writer's deadline passed.
    static const char kMessage[] = "The crash report did not finish in time; the process ends.\n";
    WriteAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    if (g_run.NoticeReady.load()) WriteAll(STDERR_FILENO, g_memory.Notice, g_memory.NoticeLength);
    ::_exit(1);
  }
  const int count = g_run.SlotCount.load();
  for (int i = 0; i < count; ++i) {
    ThreadSlot& slot = g_run.Slots[i];
    if (slot.Tid != self) continue;
    int expected = kSlotRequested;
    if (!slot.State.compare_exchange_strong(expected, kSlotSaving)) break;
    slot.Regs = RegistersFromContext(*static_cast<ucontext_t*>(context));
    slot.State.store(kSlotSaved);
    g_run.Acks.fetch_add(1);
    FutexWake(g_run.Acks);
    while (g_run.Release.load() == 0) FutexWait(g_run.Release, 0, nullptr);
    break;
  }
  errno = savedErrno;
}

void TerminateHandler() {
  const int savedErrno = errno;
  ucontext_t context{};
  getcontext(&context);
  std::string type, what;
  bool hasWhat = false;
  CurrentExceptionText(type, what, hasWhat);
  const pid_t self = Gettid();
  if (ClaimWriter(self)) {
    DBG_EXCEPTION exception{};
    exception.Code = DBG_CXX_EXCEPTION_CODE;
    exception.Context = &context;
    exception.LastError = savedErrno;
    exception.ThreadId = self;
    exception.CxxType = type.empty() ? nullptr : type.c_str();
    exception.CxxWhat = hasWhat ? what.c_str() : nullptr;
    WriteCrashReport(&exception, false);
    ReleaseWriter();
  }
  const std::terminate_handler previous = Module().PreviousTerminate;
  if (previous && previous != TerminateHandler && IsLiveCode(reinterpret_cast<const void*>(previous))) previous();
  std::abort();
}

void InstallCrashHandlers() {
  DBG_MODULE_STATE& m = Module();
  if (m.HandlersInstalled) return;
  m.HandlersInstalled = true;
  InstallAlternateStack();
  const struct sigaction crash = HandlerAction(CrashSignalHandler, SA_ONSTACK | SA_NODEFER);
  for (int i = 0; i < kCrashSignalCount; ++i) ::sigaction(kCrashSignals[i], &crash, &m.PreviousActions[i]);
  const struct sigaction stop = HandlerAction(StopSignalHandler, SA_RESTART);
  ::sigaction(DbgStopSignal(), &stop, &m.PreviousStopAction);
  m.PreviousTerminate = std::set_terminate(TerminateHandler);
}

void RemoveCrashHandlers() {
  DBG_MODULE_STATE& m = Module();
  if (!m.HandlersInstalled) return;
  m.HandlersInstalled = false;
  for (int i = 0; i < kCrashSignalCount; ++i) RestoreIfOurs(kCrashSignals[i], CrashSignalHandler, m.PreviousActions[i]);
  RestoreIfOurs(DbgStopSignal(), StopSignalHandler, m.PreviousStopAction);
  if (std::get_terminate() == TerminateHandler) {
    const bool live = m.PreviousTerminate && IsLiveCode(reinterpret_cast<const void*>(m.PreviousTerminate));
    std::set_terminate(live ? m.PreviousTerminate : std::abort);
  }
  RemoveAlternateStack();
}

}  // namespace __dbg_util
