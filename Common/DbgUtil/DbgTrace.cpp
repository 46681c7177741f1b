// Trace channels: the prefix of a trace line, where a line goes, the lock-free ring of buffered
// lines and its dump into the crash report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "DbgInternal.h"

namespace __dbg_util {
namespace {

// Each trace call formats its text on the stack, puts a prefix chosen by the channel's flags
// before it, and hands the finished line to WriteTrace. From there the line goes either into the
// module's ring or straight to the debugger and the channel's file. Writers share the ring through
// two atomic positions in the module state, so they reserve space without a lock. A dump copies
// the ring, resets it and then writes the copy, older lap first. The ring must be allocated before
// it is reset, which DumpTraceRing checks.
struct SplitTime {
  unsigned Seconds, Milliseconds, Microseconds;
};

// Negative times count as 0, and the seconds wrap at 1000 to keep the column narrow. For example
// 12,345,678,901 units are 1,234,567,890 microseconds, which gives 234 seconds, 567 milliseconds
// and 890 microseconds.
SplitTime Split(int64_t time100ns) {
  const uint64_t micro = uint64_t(std::max<int64_t>(time100ns, 0)) / 10;
  return {unsigned(micro / 1'000'000 % 1000), unsigned(micro / 1000 % 1000), unsigned(micro % 1000)};
}

int64_t ClockTime100ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// Start of a process or thread in 100-ns units of the boot-time clock, from its stat file.
int64_t StartTime100ns(const char* statPath) {
  const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  // The search runs from the end because the command name may itself contain spaces or a closing
  // parenthesis.
  const char* field = std::strrchr(buffer, ')');  // after the command name; field 3 follows
  // Twenty steps: the first stops at the space before field 3, the last at the one before field
  // 22, the start time in clock ticks. A line with too few fields leaves field null.
  for (int i = 3; field && i <= 22; ++i) field = std::strchr(field + 1, ' ');
  if (!field) return 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps the fraction of a second: at 100 ticks a second, 12,345
  // ticks become 1,234,500,000 units.
  return ticks > 0 ? int64_t(std::strtoull(field + 1, nullptr, 10)) * 10'000'000 / ticks : 0;
}

// Time of a thread or process: CPU time, or the time since it started.
int64_t ElapsedOrCpu(bool thread, bool cpu) {
  if (cpu) return ClockTime100ns(thread ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID);
  // The boot-time clock matches the stat file, whose start time also counts from boot; a wall
  // clock would give a meaningless difference.
  return ClockTime100ns(CLOCK_BOOTTIME) - StartTime100ns(thread ? "/proc/thread-self/stat" : "/proc/self/stat");
}

void PushSize(int channel, uint32_t size) {
  DBG_MODULE_STATE& m = Module();
  uint32_t* history = m.ChannelSizeHistory[channel];
  int& count = m.ChannelSizeCount[channel];
  // The history stays in order with the newest size last, so a full one drops its oldest entry by
  // moving the rest down.
  if (count == kSizeHistoryLimit) {
    std::memmove(history, history + 1, sizeof history[0] * (kSizeHistoryLimit - 1));
    --count;
  }
  history[count++] = size;
}

bool ValidChannel(int channel) { return channel == DBG_REPORT_CHANNEL || (channel >= 0 && channel < DBG_CHANNEL_COUNT); }

// Inlined into the public trace calls, so that the caller search finds the library's frames in the
// expected number above the caller.
[[gnu::always_inline]] inline void TraceText(const CDbgUtil& object, int channel, const char* file, int line,
                                 uint32_t callerFormat, const char* format, va_list args) {
  if (!ValidChannel(channel)) return;
  char text[kTraceTextMax + 1];
  // The limit leaves at most kTraceTextMax - 2 characters, so the line end and its terminator,
  // three bytes, still fit exactly into the array.
  std::vsnprintf(text, kTraceTextMax - 1, format, args);
  const size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != '\n') std::memcpy(text + length, "\r\n", 3);
  char out[kTraceLineSize];
  FormatTraceLine(object, channel, out, text, callerFormat, DBG_TRACE_ALL_FLAGS, file, line);
  WriteTrace(channel, out, true);
}

}  // namespace

void CDbgUtil::Trace(int channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceText(*this, channel, sourceFile_, sourceLine_, 0, format, args);
  va_end(args);
}

void CDbgUtil::TraceAt(const char* file, int line, int channel, uint32_t callerFormat, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceText(*this, channel, file, line, callerFormat, format, args);
  va_end(args);
}

bool OpenLogFile(int& file, const char* path, uint32_t openFlags) {
  // The old file is closed first, so after an empty path or any failure the caller's descriptor is
  // -1 and not a stale number.
  if (file >= 0) ::close(file);
  file = -1;
  if (!path || !*path) return false;
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | ((openFlags & DBG_OPEN_WRITE_THROUGH) ? O_DSYNC : 0);
  const int fd = ::open(path, flags, 0644);
  if (fd < 0) return false;
  if ((openFlags & DBG_OPEN_TRUNCATE) && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  file = fd;
  return true;
}

uint32_t GetChannelFlags(int channel) {
  const DBG_MODULE_STATE& m = Module();
  if (channel == DBG_REPORT_CHANNEL) return m.ReportFlags;
  return channel >= 0 && channel < DBG_CHANNEL_COUNT ? m.ChannelFlags[channel] : 0;
}

int GetChannelFile(int channel) {
  DBG_MODULE_STATE& m = Module();
  if (channel == DBG_REPORT_CHANNEL) {
    // The report file is opened on first use. While opening fails, every later call tries again
    // and records the error anew.
    if (m.ReportFile < 0 && !OpenLogFile(m.ReportFile, m.ReportPath, m.ReportOpenFlags)) {
      m.ReportOpenError = m.ReportPath[0] && errno ? errno : ENOENT;
    }
    return m.ReportFile;
  }
  return channel >= 0 && channel < DBG_CHANNEL_COUNT ? m.ChannelFiles[channel] : -1;
}

size_t FormatTraceLine(const CDbgUtil& object, int channel, char* out, const char* text, uint32_t callerFormat,
                       uint32_t flags, const char* sourceFile, int sourceLine) {
  // DBG_TRACE_ALL_FLAGS has every bit set, so it must be replaced by the channel's own flags
  // before any single bit is tested.
  if (flags == DBG_TRACE_ALL_FLAGS) flags = GetChannelFlags(channel);
  LineBuilder line(out, kTraceLineSize);
  if (flags & DBG_TRACE_SOURCE) line.Append("%s(%d) : ", sourceFile ? sourceFile : "", sourceLine);
  if (flags & DBG_TRACE_TIME) {
    const int64_t t = object.LocalTime100ns();
    // For example t = 471,092,500,000 gives 13 hours, 5 minutes, 9 seconds and 250 milliseconds.
    const int hours = int(t / 36'000'000'000 % 24), minutes = int(t / 600'000'000 % 60);
    const int seconds = int(t / 10'000'000 % 60), milliseconds = int(t / 10'000 % 1000);
    if (flags & DBG_TRACE_MICROSECONDS) {
      line.Append("%02d:%02d:%02d:%03d.%03d ", hours, minutes, seconds, milliseconds, int(t / 10 % 1000));
    } else {
      line.Append("%02d:%02d:%02d.%03d ", hours, minutes, seconds, milliseconds);
    }
  }
  const bool hexIds = flags & DBG_TRACE_HEX_IDS;
  const bool processId = flags & DBG_TRACE_PROCESS_ID, threadId = flags & DBG_TRACE_THREAD_ID;
  if (processId && threadId) {
    line.Append(hexIds ? "[%04X,%04X] " : "[%05u,%05u] ", unsigned(CurrentProcessId()), unsigned(CurrentThreadId()));
  } else if (processId || threadId) {
    line.Append(hexIds ? "[%04X] " : "[%05u] ", unsigned(processId ? CurrentProcessId() : CurrentThreadId()));
  }
  const bool cpu = flags & DBG_TRACE_CPU_TIME;
  // CPU times are printed in milliseconds even when the channel asks for microseconds; only times
  // since the start get the finer form.
  const bool micro = (flags & DBG_TRACE_MICROSECONDS) && !cpu;
  const bool threadTimes = flags & DBG_TRACE_THREAD_TIMES, processTimes = flags & DBG_TRACE_PROCESS_TIMES;
  if (threadTimes || processTimes) {
    // Thread time first, then process time.
    SplitTime times[2];
    int count = 0;
    if (threadTimes) times[count++] = Split(ElapsedOrCpu(true, cpu));
    if (processTimes) times[count++] = Split(ElapsedOrCpu(false, cpu));
    line.Append("{");
    for (int i = 0; i < count; ++i) {
      if (micro) {
        line.Append("%s%04u:%03u.%03u", i ? "," : "", times[i].Seconds, times[i].Milliseconds, times[i].Microseconds);
      } else {
        line.Append("%s%04u.%03u", i ? "," : "", times[i].Seconds, times[i].Milliseconds);
      }
    }
    line.Append("} ");
  }
  // Bits 14 and 15 of callerFormat are a skip count, so they are removed before the rest is read
  // as frame flags. Bit 15 means DBG_FRAME_DECORATED only when it comes from the channel's flags.
  uint32_t frameFormat = callerFormat & ~DBG_CALLER_SKIP_MASK;
  if (frameFormat == 0) frameFormat = flags & DBG_FRAME_FLAGS_MASK;
  if (frameFormat & DBG_TRACE_CALLER) {
    std::string name;
    // The line's own skip count is added to the module's: 1 << 14 with a CallerSkipFrames of 2
    // skips 3 frames.
    GetCallerName(name, frameFormat, int((callerFormat >> 14) & 3) + Module().CallerSkipFrames);
    if (name.size() + line.Length() + 3 >= kTracePrefixMax) return line.Length();
    line.Append("%s : ", name.c_str());
  }
  // Source and caller prefixes already end in a colon and a space. Others, such as "[00042] ", get
  // the separator here, and an empty prefix gets none.
  if (line.Length() >= 2 && line.At(line.Length() - 2) != ':') line.Append(": ");
  line.AppendText(text, kTraceTextMax);
  return line.Length();
}

void WriteTrace(int channel, const char* line, bool recordSize) {
  const uint32_t flags = GetChannelFlags(channel);
  const size_t length = std::strlen(line);
  // A buffered line reaches neither debugger nor file until the ring is dumped. Without an
  // allocated ring the flag has no effect and the line is written at once.
  if ((flags & DBG_TRACE_BUFFERED) && Module().TraceRing) {
    // The terminating zero is stored too, since it is what separates lines in the ring.
    AppendToTraceBuffer(line, uint32_t(length + 1));
    return;
  }
  if (flags & DBG_TRACE_DEBUGGER) WriteDebuggerOutput(line);
  WriteToChannelFile(channel, line, length, recordSize);
}

void WriteToChannelFile(int channel, const char* text, size_t length, bool recordSize) {
  const int file = GetChannelFile(channel);
  if (file < 0) return;
  CThreadPriorityGuard priority;
  priority.Raise(kTimeCriticalNice);
  struct stat status {};
  // The size is taken before the write, so the history holds where each line was about to begin.
  // The report channel is negative and cannot index the history.
  if (recordSize && channel >= 0 && ::fstat(file, &status) == 0) PushSize(channel, uint32_t(status.st_size));
  WriteAll(file, text, length);  // the file is opened for appending: every write goes to its end
}

void AppendToTraceBuffer(const char* line, uint32_t n) {
  DBG_MODULE_STATE& m = Module();
  // The length limit matters for memory: a line may begin at the wrap limit itself and run into
  // the spare room behind it, which holds one line of the longest length.
  if (!m.TraceRing || n == 0 || n > kTraceLineSize) return;
  const int32_t limit = m.TraceWrapLimit;
  const auto size = int32_t(n);
  int32_t offset = 0;
  for (;;) {
    // The addition reserves the range from old to old + size for this writer. With a limit of
    // 1000, a 50-byte line at 980 moves the position to 1030, so it stays at 980 and the next lap
    // starts at 0.
    const int32_t old = m.TraceWritePos.fetch_add(size);
    int32_t validEnd = m.TraceValidEnd.load();
    int32_t current = m.TraceWritePos.load();
    if (old > limit) {
      // The lap is full: this line starts the next one.
      if (!m.TraceWritePos.compare_exchange_strong(current, size)) {
        // Reservations made past the limit can lie beyond the allocation, hence the bounds check.
        // The similar store further down needs none, because old is at most the limit there.
        if (old < int32_t(m.TraceRingSize)) m.TraceRing[old] = '\0';  // abandoned: the lap ends before it
        continue;
      }
      // The end of the lap is replaced only if it still has the value loaded above, so a newer end
      // set by another writer is kept.
      m.TraceValidEnd.compare_exchange_strong(validEnd, old);
      offset = 0;
      break;
    }
    if (current > limit) {
      // This line crosses the limit: it is the last of its lap, and the lap's data ends with it.
      if (!m.TraceWritePos.compare_exchange_strong(current, 0)) {
        m.TraceRing[old] = '\0';
        continue;
      }
      m.TraceValidEnd.compare_exchange_strong(validEnd, old + size);
      offset = old;
      break;
    }
    offset = old;
    break;
  }
  std::memcpy(m.TraceRing + offset, line, n);
}

void WriteBufferedTraces(int channel, const char* snapshot, int start, int end, uint32_t flags) {
  // An empty string ends the walk: it marks either space never written since the reset or an
  // abandoned reservation.
  for (int pos = start; pos < end && snapshot[pos] != '\0';) {
    const size_t length = strnlen(snapshot + pos, size_t(end - pos));
    const std::string line(snapshot + pos, length);
    if (flags & DBG_TRACE_DEBUGGER) WriteDebuggerOutput(line.c_str());
    // Dumped lines are not entered in the size history.
    WriteToChannelFile(channel, line.data(), line.size(), false);
    pos += int(length) + 1;
  }
}

void ResetTraceRing() {
  DBG_MODULE_STATE& m = Module();
  m.TraceWritePos.store(0);
  // Until the first wrap the end of the lap is the limit itself. The zeroed bytes behind the write
  // position then tell the dump that there is no older lap.
  m.TraceValidEnd.store(m.TraceWrapLimit);
  std::memset(m.TraceRing, 0, m.TraceRingSize);
}

void DumpTraceRing(int channel) {
  DBG_MODULE_STATE& m = Module();
  if (!m.TraceRing) return;
  CThreadPriorityGuard priority;
  priority.Raise(kTimeCriticalNice);
  const int ringSize = int(m.TraceRingSize);
  const int end = std::clamp(int(m.TraceValidEnd.load()), 0, ringSize);
  // Competing reservations can push the position past the ring, so it is clamped before it is used
  // as an index.
  const int pos = std::clamp(int(m.TraceWritePos.load()), 0, ringSize);
  std::vector<char> snapshot(m.TraceRing, m.TraceRing + std::max(end, pos));
  // The extra zero ends the last line even if the copied data stops in the middle of it.
  snapshot.push_back('\0');
  ResetTraceRing();
  // Older lines: from behind the line that the write position cut, up to the end of the last lap.
  if ((pos < end && snapshot[size_t(pos)] != '\0') || (pos < end - 1 && snapshot[size_t(pos) + 1] != '\0')) {
    // If the position is 40 and an old line's zero is at 59, output starts at 60. Text that begins
    // exactly at the position is skipped as well, as it looks the same as the rest of a cut line.
    int from = pos;
    while (from < end && snapshot[size_t(from)] != '\0') ++from;
    WriteBufferedTraces(channel, snapshot.data(), from + 1, end, m.ReportFlags);
  }
  // The current lap starts at 0 and is newer, so it is written last to keep the report in time
  // order.
  WriteBufferedTraces(channel, snapshot.data(), 0, pos, m.ReportFlags);
}

}  // namespace __dbg_util
