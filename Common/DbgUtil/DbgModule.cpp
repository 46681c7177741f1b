// The library object, the module-wide state, module start-up and shutdown, and small helpers.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "DbgInternal.h"
#include "QvEventLog.h"

namespace __dbg_util {
namespace {

constexpr qv::os::DWORD kNoticeEventId = 1000;

constinit DBG_MODULE_STATE g_module;
DbgEventLogWriter g_eventLogWriter = nullptr;

// Cached ids for trace prefixes; reset in a forked child.
pid_t g_processId = 0;
thread_local pid_t t_threadId = 0;

void ResetIdsInChild() {
  g_processId = 0;
  t_threadId = 0;
}

int64_t RealTime100ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

bool DebuggerAttached() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[2048];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* tracer = std::strstr(buffer, "TracerPid:");
  return tracer && std::strtol(tracer + 10, nullptr, 10) != 0;
}

}  // namespace

DBG_MODULE_STATE& Module() { return g_module; }

// ---- the object ----

CDbgUtil::CDbgUtil() {
  DBG_MODULE_STATE& m = g_module;
  if (m.ObjectCount++ == 0) StartModule();
  CalibrateClock();
}

CDbgUtil::~CDbgUtil() {
  DBG_MODULE_STATE& m = g_module;
  if (--m.ObjectCount != 0) return;
  // The module's last object: put back what the first one installed, end the session, and
  // release what the module still holds.
  RemoveCrashHandlers();
  EndSymbols(sessionMutex_);
  for (int& file : m.ChannelFiles) {
    if (file >= 0) ::close(file);
    file = -1;
  }
  if (m.ReportFile >= 0) ::close(m.ReportFile);
  m.ReportFile = -1;
  std::free(m.TraceRing);
  m.TraceRing = nullptr;
  m.TraceRingSize = 0;
  m.Reporter = nullptr;
}

void CDbgUtil::StartModule() {
  DBG_MODULE_STATE& m = g_module;
  m.Reporter = this;
  if (ExecutablePath(m.ReportPath, sizeof m.ReportPath)) {
    ReplaceFileNameInPath(m.ReportPath, int(sizeof m.ReportPath), kReportFileName);
  } else {
    m.ReportPath[0] = '\0';
  }
  InitializeSymbols(sessionMutex_);
  InstallCrashHandlers();
  for (int i = 0; i < DBG_CHANNEL_COUNT; ++i) {
    m.ChannelFlags[i] = DBG_TRACE_DEFAULT_FLAGS;
    m.ChannelFiles[i] = -1;
  }
  pthread_atfork(nullptr, nullptr, ResetIdsInChild);
}

void CDbgUtil::CalibrateClock() {
  // Start on a clock tick so that the offset is as exact as the clock.
  const int64_t first = RealTime100ns();
  int64_t utc = first;
  for (int spins = 0; uint32_t(utc) == uint32_t(first) && spins < 1'000'000; ++spins) utc = RealTime100ns();
  const int64_t counter = MonotonicNs();
  const time_t seconds = time_t(utc / 10'000'000);
  tm local{};
  localtime_r(&seconds, &local);
  perfFrequency_ = 1'000'000'000;
  localTimeOffset_ = utc + int64_t(local.tm_gmtoff) * 10'000'000 - counter / 100;
}

int64_t CDbgUtil::LocalTime100ns() const { return MonotonicNs() / (perfFrequency_ / 10'000'000) + localTimeOffset_; }

void CDbgUtil::SetSourcePosition(const char* file, int line) {
  sourceFile_ = file ? file : "";
  sourceLine_ = line;
}

void CDbgUtil::SetChannelFlags(int channel, uint32_t flags) {
  if (channel == DBG_REPORT_CHANNEL) {
    g_module.ReportFlags = flags;
  } else if (channel >= 0 && channel < DBG_CHANNEL_COUNT) {
    g_module.ChannelFlags[channel] = flags;
  }
}

uint32_t CDbgUtil::GetChannelFlags(int channel) const { return __dbg_util::GetChannelFlags(channel); }

bool CDbgUtil::SetChannelFile(int channel, const char* path, uint32_t openFlags) {
  if (channel == DBG_REPORT_CHANNEL) {
    // Reports go to this file from now on; it is opened when one is written.
    if (!path || !*path || std::strlen(path) >= sizeof g_module.ReportPath) return false;
    if (g_module.ReportFile >= 0) ::close(g_module.ReportFile);
    g_module.ReportFile = -1;
    std::strcpy(g_module.ReportPath, path);
    g_module.ReportOpenFlags = openFlags;
    return true;
  }
  if (channel < 0 || channel >= DBG_CHANNEL_COUNT) return false;
  g_module.ChannelSizeCount[channel] = 0;
  if (!path || !*path) {
    if (g_module.ChannelFiles[channel] >= 0) ::close(g_module.ChannelFiles[channel]);
    g_module.ChannelFiles[channel] = -1;
    return true;
  }
  return OpenLogFile(g_module.ChannelFiles[channel], path, openFlags);
}

bool CDbgUtil::AllocateTraceRing(uint32_t wrapLimit) {
  DBG_MODULE_STATE& m = g_module;
  // Writers use the ring without a lock, so it is never replaced once it exists.
  if (m.TraceRing || wrapLimit == 0 || wrapLimit > (1u << 30)) return false;
  const uint32_t size = wrapLimit + uint32_t(kTraceLineSize);
  char* ring = static_cast<char*>(std::calloc(size, 1));
  if (!ring) return false;
  m.TraceWrapLimit = int32_t(wrapLimit);
  m.TraceRingSize = size;
  m.TraceWritePos.store(0);
  m.TraceValidEnd.store(int32_t(wrapLimit));
  m.TraceRing = ring;
  return true;
}

void CDbgUtil::SetReportFlags(uint32_t flags) { g_module.ReportFlags = flags; }
void CDbgUtil::SetReportStackFlags(uint32_t flags) { g_module.ReportStackFlags = flags; }
void CDbgUtil::SetAdditionalInfoCallback(DbgAdditionalInfoCallback callback) {
  g_module.AdditionalInfoCallback = callback;
}
void CDbgUtil::SetReportDoneCallback(DbgReportDoneCallback callback) { g_module.ReportDoneCallback = callback; }
void CDbgUtil::SetReportDeadline(unsigned seconds) { g_module.ReportDeadlineSeconds = seconds ? seconds : 1; }
void CDbgUtil::SetEventLogWriter(DbgEventLogWriter writer) { g_eventLogWriter = writer; }

// ---- helpers ----

bool ReplaceFileNameInPath(char* path, int size, const char* name) {
  if (size <= 0) return true;
  char* slash = std::strrchr(path, '/');
  char* backslash = std::strrchr(path, '\\');
  char* last = slash > backslash ? slash : backslash;
  size_t keep = last ? size_t(last - path) + 1 : 0;
  if (*name == '/' || *name == '\\') ++name;
  if (keep >= size_t(size)) keep = size_t(size) - 1;
  std::snprintf(path + keep, size_t(size) - keep, "%s", name);
  path[size - 1] = '\0';
  return true;
}

std::string GetDirectoryPart(const std::string& path) {
  size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string GetFileNamePart(const std::string& path) {
  size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? path : path.substr(last + 1);
}

bool ExecutablePath(char* out, size_t size) {
  ssize_t n = ::readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) {
    out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

pid_t CurrentThreadId() {
  if (t_threadId == 0) t_threadId = pid_t(::syscall(SYS_gettid));
  return t_threadId;
}

pid_t CurrentProcessId() {
  if (g_processId == 0) g_processId = ::getpid();
  return g_processId;
}

bool SafeRead(uint64_t address, void* out, size_t size) {
  if (size == 0) return true;
  if (address == 0) return false;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

bool IsLiveCode(const void* function) {
  unsigned char byte;
  return function && SafeRead(reinterpret_cast<uintptr_t>(function), &byte, 1);
}

void WriteDebuggerOutput(const char* line) {
  // Like a debug string, the line is seen only when a debugger is attached.
  if (DebuggerAttached()) WriteAll(STDERR_FILENO, line, std::strlen(line));
}

void FormatNoticeLine(LineBuilder& line, const char* caption, const char* text) {
  line.AppendText(caption, kPathSize);
  line.AppendText(": ", 2);
  for (const char* p = text; *p;) {
    const size_t lineEnd = std::strncmp(p, "\r\n\r\n", 4) == 0 ? 4 : std::strncmp(p, "\r\n", 2) == 0 ? 2 : 0;
    line.AppendText(lineEnd ? " " : p, 1);
    p += lineEnd ? lineEnd : 1;
  }
  line.AppendText("\n", 1);
}

namespace {

// A program that shows the notice to the user (a GUI program names itself): started detached, so
// that the dialog waits in a process of its own and never in the failing one.
void ShowNoticeInProgram(const char* caption, const char* text) {
  const char* program = std::getenv(DBG_NOTICE_PROGRAM_VARIABLE);
  if (!program || !*program) return;
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(DBG_NOTICE_OPTION), const_cast<char*>(caption), const_cast<char*>(text), nullptr};
  pid_t child = 0;
  ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
}

void WriteNoticeEvent(const char* caption, const char* text) {
  const char* source = std::strrchr(caption, '/');
  const HANDLE log = qv::os::RegisterEventSource(nullptr, source && source[1] ? source + 1 : caption);
  if (!log) return;
  qv::os::ReportEvent(log, qv::os::EVENTLOG_ERROR_TYPE, 0, kNoticeEventId, nullptr, 1, 0, &text, nullptr);
  qv::os::DeregisterEventSource(log);
}

}  // namespace

void NotifyUser(const char* caption, const char* text) {
  // Never a dialog in the failing process: one line on stderr, the notice program when one is
  // named, then the event log (last, as it may allocate while other threads are stopped).
  char buffer[kReportTextSize + kPathSize];
  LineBuilder line(buffer, sizeof buffer);
  FormatNoticeLine(line, caption, text);
  WriteAll(STDERR_FILENO, buffer, line.Length());
  ShowNoticeInProgram(caption, text);
  if (g_eventLogWriter) {
    g_eventLogWriter(caption, text);
  } else {
    WriteNoticeEvent(caption, text);
  }
}

void CThreadPriorityGuard::Raise(int priority) {
  const pid_t self = pid_t(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, id_t(self));
  if (errno != 0 || current == priority) return;
  if (::setpriority(PRIO_PROCESS, id_t(self), priority) != 0) return;  // not allowed: run as is
  previous_ = current;
  thread_ = self;
}

void CThreadPriorityGuard::Restore() {
  if (thread_ == 0) return;
  ::setpriority(PRIO_PROCESS, id_t(thread_), previous_);
  thread_ = 0;
}

}  // namespace __dbg_util

// The library's own object: constructed before every other object of the module, so that it is
// the module's first (the one reports are written through) and its last.
__attribute__((init_priority(200))) __dbg_util::CDbgUtil g_dbgUtilLibraryObject;
