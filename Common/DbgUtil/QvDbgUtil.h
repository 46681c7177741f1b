// Diagnostics library: crash and deadlock reports with symbolised call stacks, trace channels and
// a ring of buffered trace lines. Every user-mode module of the system carries its own copy.
//
// Attaching a module (the one line a module needs):
//
//     #include "QvDbgUtil.h"     // in any source file of the module, and link QvDbgUtil
//
// Every source file that includes this header defines one static `CDbgUtil` object
// (g_dbgUtil). The first object constructed in a module starts the module up: it sets the crash
// report path ("CrashReport.txt" next to the executable), starts or joins the process's symbol
// session, installs the module's crash handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP on
// an alternate stack, and the C++ terminate handler) and gives every trace channel its default
// flags. The last object destroyed at module unload puts back the handlers it replaced. The
// library is a static library built with hidden visibility, so each module that links it keeps its
// own state, and a module that includes the header several times still starts up once.
//
// The library reserves one real-time signal (kDbgStopSignal) for stopping the other threads of
// the process while a report is written.
//
// Tracing: QV_DBG_TRACE(channel, "format", ...) writes one line to a channel; its flags decide the
// prefix (time, ids, times, caller) and the destination (file, debugger, ring of buffered lines
// that the crash report dumps).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace __dbg_util {

inline constexpr int DBG_CHANNEL_COUNT = 10;
inline constexpr int DBG_REPORT_CHANNEL = -2;

// Trace-line flags of a channel (and of the report channel).
inline constexpr uint32_t DBG_TRACE_TIME = 0x00000001;
inline constexpr uint32_t DBG_TRACE_SOURCE = 0x00000002;
inline constexpr uint32_t DBG_TRACE_PROCESS_ID = 0x00000004;
inline constexpr uint32_t DBG_TRACE_THREAD_ID = 0x00000008;
inline constexpr uint32_t DBG_TRACE_PROCESS_TIMES = 0x00000010;
inline constexpr uint32_t DBG_TRACE_THREAD_TIMES = 0x00000020;
inline constexpr uint32_t DBG_TRACE_CPU_TIME = 0x00000040;
inline constexpr uint32_t DBG_TRACE_CALLER = 0x00000700;
inline constexpr uint32_t DBG_TRACE_MICROSECONDS = 0x00010000;
inline constexpr uint32_t DBG_TRACE_HEX_IDS = 0x00020000;
inline constexpr uint32_t DBG_TRACE_DEBUGGER = 0x00400000;
inline constexpr uint32_t DBG_TRACE_BUFFERED = 0x00800000;
inline constexpr uint32_t DBG_TRACE_DEFAULT_FLAGS = 0x00410009;
inline constexpr uint32_t DBG_TRACE_ALL_FLAGS = 0xFFFFFFFF;  // "the channel's own flags"

// Frame-format flags of call stacks and of the caller named in a trace line.
inline constexpr uint32_t DBG_FRAME_NAME = 0x00000100;
inline constexpr uint32_t DBG_FRAME_SIGNATURE = 0x00000200;
inline constexpr uint32_t DBG_FRAME_ARGUMENTS = 0x00000400;
inline constexpr uint32_t DBG_FRAME_OFFSET = 0x00000800;
inline constexpr uint32_t DBG_FRAME_NO_TEMPLATES = 0x00001000;
inline constexpr uint32_t DBG_FRAME_TEXT_ONLY = 0x00002000;
inline constexpr uint32_t DBG_FRAME_NO_WIDE_GUESS = 0x00004000;
inline constexpr uint32_t DBG_FRAME_DECORATED = 0x00008000;
inline constexpr uint32_t DBG_FRAME_DECIMAL = 0x00040000;
inline constexpr uint32_t DBG_FRAME_HEX = 0x00080000;
inline constexpr uint32_t DBG_FRAME_HEX_OFFSET = 0x00100000;
inline constexpr uint32_t DBG_FRAME_FLAGS_MASK = 0x001CBF00;
inline constexpr uint32_t DBG_CALLER_SKIP_MASK = 0x0000C000;  // caller format: frames to skip << 14
inline constexpr uint32_t DBG_REPORT_STACK_FLAGS = 0x00003C02;

// How a log file is opened.
inline constexpr uint32_t DBG_OPEN_WRITE_THROUGH = 1;
inline constexpr uint32_t DBG_OPEN_TRUNCATE = 2;

// The environment variable naming a program that shows the crash notice to the user (a GUI
// program names itself): the failing process starts it detached as
// `program --crash-notice <caption> <text>`, so that no dialog waits in the failing process.
inline constexpr const char* DBG_NOTICE_PROGRAM_VARIABLE = "QV_CRASH_NOTICE_PROGRAM";
inline constexpr const char* DBG_NOTICE_OPTION = "--crash-notice";

// Exception code of an uncaught C++ exception.
inline constexpr uint32_t DBG_CXX_EXCEPTION_CODE = 0xE06D7363;

// The signal that stops the other threads while a report is written.
inline int DbgStopSignal() { return SIGRTMAX - 2; }

// What went wrong, as the report writer hands it to a ReportDoneCallback.
struct DBG_EXCEPTION {
  uint32_t Code;            // exception code (0xC0000005 access violation, 0xE06D7363 C++ exception ...)
  uint64_t Address;         // address of the failing instruction
  int Signal;               // the signal that raised it, 0 for a C++ exception
  int SignalCode;           // si_code of the signal: 0 or below for one a process sent
  uint64_t FaultAddress;    // si_addr of a signal the fault raised, else 0
  pid_t SenderPid;          // the process that sent the signal (SignalCode 0 or below), else 0
  uid_t SenderUid;          // its user
  const ucontext_t* Context;  // registers of the failing thread
  int LastError;            // errno of the failing thread when it failed
  pid_t ThreadId;           // the failing thread
  const char* CxxType;      // demangled type of an uncaught C++ exception, or null
  const char* CxxWhat;      // its what() text, or null
};

// Fills the report's "Additional information" section: buffer holds 4096 bytes, emptied.
using DbgAdditionalInfoCallback = void (*)(char* buffer);
// Called once a report is written; the default tells the user and ends the process with exit
// code 1. exception is null for a deadlock report; the file names are the parts after the last
// '/' of the paths, null when a path is empty.
using DbgReportDoneCallback = void (*)(const DBG_EXCEPTION* exception, int reportFile,
                                       const char* reportPath, const char* reportFileName,
                                       const char* exePath, const char* exeFileName);
// Where the user notice of a report goes besides stderr; without one, the "Application" event log
// under the executable's name.
using DbgEventLogWriter = void (*)(const char* caption, const char* text);

class CDbgUtil {
 public:
  CDbgUtil();
  ~CDbgUtil();
  CDbgUtil(const CDbgUtil&) = delete;
  CDbgUtil& operator=(const CDbgUtil&) = delete;

  // Trace channels 0..9 of this module.
  void SetChannelFlags(int channel, uint32_t flags);
  uint32_t GetChannelFlags(int channel) const;
  // Opens (or with an empty path closes) the channel's file; false when it cannot be opened.
  // DBG_REPORT_CHANNEL names the file crash and deadlock reports go to (opened when one is written).
  bool SetChannelFile(int channel, const char* path, uint32_t openFlags);
  // Allocates the module's ring of buffered lines: lines wrap to the start once a write begins
  // beyond wrapLimit; the allocation leaves room for one line of the longest length behind it.
  bool AllocateTraceRing(uint32_t wrapLimit);
  // Source position of the "%s(%d) : " prefix for Trace.
  void SetSourcePosition(const char* file, int line);
  // One trace line; a line end is added when the text has none.
  [[gnu::noinline]] void Trace(int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same with its source position and the caller format of this line: frame-format flags for
  // the caller's name (0: the channel's) and, in bits 14-15, how many further frames to skip (a
  // logging helper of a module passes 1 << 14 so that its own caller is named).
  [[gnu::noinline]] void TraceAt(const char* file, int line, int channel, uint32_t callerFormat, const char* format,
                                 ...) __attribute__((format(printf, 6, 7)));

  // Crash and deadlock report of this module.
  void SetReportFlags(uint32_t flags);
  void SetReportStackFlags(uint32_t flags);
  void SetAdditionalInfoCallback(DbgAdditionalInfoCallback callback);
  void SetReportDoneCallback(DbgReportDoneCallback callback);
  // A report that has not finished after this many seconds ends the process (exit code 1).
  void SetReportDeadline(unsigned seconds);
  // The deadlock report: the caller's own stack under a "Deadlock" heading; with terminate the
  // other threads are stopped and reported too and the process ends with exit code 1.
  [[gnu::noinline]] long WriteDeadlockReport(bool terminate);
  static void SetEventLogWriter(DbgEventLogWriter writer);

  // Clock of this object: the local time in 100-ns units (time of day modulo one day).
  int64_t LocalTime100ns() const;
  const char* SourceFile() const { return sourceFile_; }
  int SourceLine() const { return sourceLine_; }
  bool OwnsSymbolSession() const { return sessionMutex_ >= 0; }

 private:
  void StartModule();
  void CalibrateClock();

  int sessionMutex_ = -1;  // the per-process session marker, held by the owner module's first object
  const char* sourceFile_ = "";
  int sourceLine_ = 0;
  int64_t perfFrequency_ = 0;
  int64_t localTimeOffset_ = 0;
};

}  // namespace __dbg_util

#ifndef QV_DBG_UTIL_LIBRARY
namespace {
// This source file's library object; the first one of the module starts the module up.
__dbg_util::CDbgUtil g_dbgUtil;
}  // namespace
#define QV_DBG_TRACE(channel, ...) g_dbgUtil.TraceAt(__FILE__, __LINE__, (channel), 0, __VA_ARGS__)
#endif
