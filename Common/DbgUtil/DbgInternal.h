// Internals of the diagnostics library shared by its sources (and its unit tests): the module-wide
// state, the symbol session, stack walking, frame text, trace routing and the report writer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include "QvDbgUtil.h"

namespace qv::os {
class AlternateSignalStack;
}

namespace __dbg_util {

inline constexpr const char* kReportFileName = "CrashReport.txt";
inline constexpr size_t kPathSize = 4096;
inline constexpr int kSizeHistoryLimit = 32;
inline constexpr size_t kTraceTextMax = 1023;     // text part of one trace line
inline constexpr size_t kTracePrefixMax = 1024;   // prefix of one trace line, caller included
inline constexpr size_t kTraceLineSize = kTracePrefixMax + 2 + kTraceTextMax + 1;
inline constexpr size_t kReportTextSize = 4096;   // text area of a report's work buffer
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
inline constexpr int kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
inline constexpr int kTimeCriticalNice = -20;
inline constexpr int kMaxFrames = 256;   // frames shown per thread
inline constexpr int kMaxThreads = 256;  // threads stopped and reported besides the writer

// Registers of a thread in DWARF numbering: rax rdx rcx rbx rsi rdi rbp rsp r8..r15 rip.
inline constexpr int kRegisterCount = 17;
inline constexpr int kRegRbp = 6;
inline constexpr int kRegRsp = 7;
inline constexpr int kRegRip = 16;
struct DbgRegisters {
  uint64_t Value[kRegisterCount];
};
DbgRegisters RegistersFromContext(const ucontext_t& context);

// One frame of a walked stack, with the registers the unwinder could recover for it.
struct DbgFrame {
  uint64_t Pc = 0;          // exact for the first frame, a return address for the others
  bool Activation = false;  // Pc is exact
  uint64_t Reg[kRegisterCount] = {};
  uint32_t Known = 0;       // bit r set: Reg[r] is known
  uint64_t LookupPc() const { return Activation ? Pc : Pc - 1; }
  bool Has(int reg) const { return reg >= 0 && reg < kRegisterCount && (Known >> reg) & 1; }
};

// The libdw session of a module (or a temporary one of a report) and the thread being walked.
struct DbgSymbolSession {
  Dwfl* Handle = nullptr;
  bool Attached = false;
  int ExecutableFd = -1;     // the executable, opened for the unwinder's architecture
  Elf* ExecutableElf = nullptr;
  pid_t WalkTid = 0;
  uint64_t WalkRegs[kRegisterCount] = {};
};

void ShowCrashMessageAndExit(const DBG_EXCEPTION* exception, int reportFile, const char* reportPath,
                             const char* reportFileName, const char* exePath, const char* exeFileName);

// One per module (each module's copy of the library has its own).
struct DBG_MODULE_STATE {
  uint32_t ChannelFlags[DBG_CHANNEL_COUNT] = {};
  int ChannelFiles[DBG_CHANNEL_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint32_t ChannelSizeHistory[DBG_CHANNEL_COUNT][kSizeHistoryLimit] = {};
  int ChannelSizeCount[DBG_CHANNEL_COUNT] = {};
  uint32_t ReportFlags = 0;
  uint32_t ReportOpenFlags = DBG_OPEN_WRITE_THROUGH | DBG_OPEN_TRUNCATE;
  char ReportPath[kPathSize] = {};
  int ReportFile = -1;
  int ReportOpenError = 0;  // errno of the report file's last open that failed
  DbgAdditionalInfoCallback AdditionalInfoCallback = nullptr;
  DbgReportDoneCallback ReportDoneCallback = ShowCrashMessageAndExit;
  char* TraceRing = nullptr;
  uint32_t TraceRingSize = 0;
  std::atomic<int32_t> TraceWritePos{0};
  int32_t TraceWrapLimit = 0;
  std::atomic<int32_t> TraceValidEnd{0};
  int32_t ReportSkipFrames = -1;
  int32_t CallerSkipFrames = -1;
  uint32_t ReportStackFlags = DBG_REPORT_STACK_FLAGS;
  int32_t ObjectCount = 0;
  unsigned ReportDeadlineSeconds = 5;
  const CDbgUtil* Reporter = nullptr;  // the module's first object; reports are written through it

  // Crash handlers this module installed and what they replaced.
  bool HandlersInstalled = false;
  struct sigaction PreviousActions[kCrashSignalCount] = {};
  struct sigaction PreviousStopAction = {};
  std::terminate_handler PreviousTerminate = nullptr;
  qv::os::AlternateSignalStack* AltStack = nullptr;  // the starting thread's, when it had none

  // Symbol session.
  DbgSymbolSession Session;
  std::mutex SessionLock;
  char* DebuginfoPath = nullptr;  // search path in libdw's form
};

DBG_MODULE_STATE& Module();

// Text appended into a fixed buffer, cut at its end; formats without allocating.
class LineBuilder {
 public:
  LineBuilder(char* out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out_ + length_, size_ - length_, format, args);
    va_end(args);
    if (n > 0) length_ = std::min(length_ + size_t(n), size_ - 1);
  }
  void AppendText(const char* text, size_t max) {
    const size_t n = std::min({std::strlen(text), max, size_ - 1 - length_});
    std::memcpy(out_ + length_, text, n);
    length_ += n;
    out_[length_] = '\0';
  }
  size_t Length() const { return length_; }
  char At(size_t i) const { return out_[i]; }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

// A printf text of up to 511 characters.
inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The monotonic clock in nanoseconds.
inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- module helpers (DbgModule.cpp) ----
bool ReplaceFileNameInPath(char* path, int size, const char* name);
std::string GetDirectoryPart(const std::string& path);
std::string GetFileNamePart(const std::string& path);
bool ExecutablePath(char* out, size_t size);
pid_t CurrentThreadId();
pid_t CurrentProcessId();
bool SafeRead(uint64_t address, void* out, size_t size);
bool IsLiveCode(const void* function);
void WriteAll(int fd, const char* text, size_t length);
void WriteDebuggerOutput(const char* line);
void NotifyUser(const char* caption, const char* text);
// The notice's line on stderr: caption, ": ", the text with its line ends made blanks.
void FormatNoticeLine(LineBuilder& line, const char* caption, const char* text);

// Raises the calling thread to time-critical priority for a scope, where the process may.
class CThreadPriorityGuard {
 public:
  CThreadPriorityGuard() = default;
  CThreadPriorityGuard(const CThreadPriorityGuard&) = delete;
  CThreadPriorityGuard& operator=(const CThreadPriorityGuard&) = delete;
  ~CThreadPriorityGuard() { Restore(); }
  void Raise(int priority);
  void Restore();

 private:
  int previous_ = 0;
  pid_t thread_ = 0;
};

// ---- symbol session and stack walks (DbgSymbols.cpp) ----
// Builds the search path (';'-separated); true when this module now owns the process's session.
bool BuildSymbolSearchPath(std::string& path, int& sessionMutex);
void AppendEnvironmentPath(std::string& path, const char* variable);
std::string SessionMarkerName(pid_t process);
int CreateSessionMarker(bool& existed);
void InitializeSymbols(int& sessionMutex);
void EndSymbols(int& sessionMutex);

// Access to a symbol session for one walk: the module's own under its lock; on the crash path,
// when the lock cannot be had in bounded time, a temporary session of the whole process.
class SessionUse {
 public:
  explicit SessionUse(bool crashPath);
  ~SessionUse();
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  DbgSymbolSession* Get() const { return session_; }

 private:
  DbgSymbolSession* session_ = nullptr;
  bool locked_ = false;
  DbgSymbolSession temporary_;
};

int WalkStack(DbgSymbolSession* session, pid_t tid, const DbgRegisters& regs, DbgFrame* frames, int max);
int WalkFramePointers(const DbgRegisters& regs, DbgFrame* frames, int max);
// The compile unit that holds pc, also in modules without an address index of their units.
Dwarf_Die* FindUnit(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias);
bool GetSourceLocation(DbgSymbolSession* session, uint64_t pc, std::string& out);
bool GetModuleNameForAddress(DbgSymbolSession* session, uint64_t pc, std::string& out);

// ---- frame text and argument values (DbgFrame.cpp) ----
// Where an argument's bytes are: in memory, in a register, or a computed constant.
struct ValueSource {
  enum Kind { kUnknown, kMemory, kRegister, kConstant } Kind = kUnknown;
  uint64_t Value = 0;  // the address for kMemory, the value itself otherwise
  bool Read(uint64_t offset, void* out, size_t size) const;
  static ValueSource InMemory(const void* address) { return {kMemory, reinterpret_cast<uintptr_t>(address)}; }
};

std::string Demangle(const std::string& name);
bool FormatStackFrame(DbgSymbolSession* session, const DbgFrame* frames, int index, int count, uint32_t flags,
                      std::string& out);
std::string FormatTypedValue(const std::string& type, uint32_t flags, const ValueSource& source, uint64_t size);
std::string FormatStringValue(uint32_t flags, uint64_t text, int charSize);
bool IsPrintableString(uint64_t text, int charSize);
std::string FormatRawArguments(const ValueSource& source, int count, uint64_t size, const char* prefix,
                               const char* suffix);
struct Indirections {
  int Count = 0;
  bool Reference = false;
};
Indirections CountIndirections(const std::string& type, size_t from);
bool FindTemplateArguments(const std::string& text, size_t cursor, size_t& open, size_t& close);
void ReplaceAll(std::string& text, const std::string& what, const std::string& with);

struct DbgStackText {
  std::vector<std::string> Locations;  // empty when the source column is off
  std::vector<std::string> Texts;
  size_t Widest = 0;
  uint64_t FirstPc = 0;                // pc of the first frame kept
};
DbgStackText CollectCallStack(DbgSymbolSession* session, const DbgRegisters& regs, pid_t tid, int skip);
void WriteCallStackText(int channel, const DbgStackText& stack);
void WriteCallStack(DbgSymbolSession* session, int channel, const DbgRegisters& regs, pid_t tid, int skip);
[[gnu::noinline]] bool GetCallerName(std::string& out, uint32_t flags, int skip);

// ---- trace channels (DbgTrace.cpp) ----
bool OpenLogFile(int& file, const char* path, uint32_t openFlags);
uint32_t GetChannelFlags(int channel);
int GetChannelFile(int channel);
[[gnu::noinline]] size_t FormatTraceLine(const CDbgUtil& object, int channel, char* out, const char* text,
                                         uint32_t callerFormat, uint32_t flags, const char* sourceFile,
                                         int sourceLine);
void WriteTrace(int channel, const char* line, bool recordSize);
void WriteToChannelFile(int channel, const char* text, size_t length, bool recordSize);
void AppendToTraceBuffer(const char* line, uint32_t lengthWithNul);
void WriteBufferedTraces(int channel, const char* snapshot, int start, int end, uint32_t flags);
void DumpTraceRing(int channel);
void ResetTraceRing();

// ---- crash handlers and the report (DbgReport.cpp) ----
void InstallCrashHandlers();
void RemoveCrashHandlers();
[[gnu::noinline]] long WriteCrashReport(const DBG_EXCEPTION* exception, bool terminate);
void WriteReportText(const char* text);
std::string FormatComputerConfiguration();
const char* GetExceptionName(uint32_t code);
uint32_t ExceptionCodeForSignal(int signal, int code, uint64_t faultAddress, uint64_t stackPointer);
void CrashSignalHandler(int signal, siginfo_t* info, void* context);
void StopSignalHandler(int signal, siginfo_t* info, void* context);
void TerminateHandler();

}  // namespace __dbg_util
