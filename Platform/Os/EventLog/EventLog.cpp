/*
 * Stores event logs as files of variable-length records, one file per log, reads them in both
 * directions and turns records into message text. A writer registers a source, which opens the
 * log's file, and each reported event is built in memory, then numbered and appended under a file
 * lock. Every record carries its length at both ends, so a reader can step over it forwards from
 * its header or backwards from its trailer. Sources and readers live in two handle tables guarded
 * by one mutex. Message texts come from module files that the registry names for a source.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "FileLock.h"
#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::os {
namespace {

constexpr DWORD kLogMagic = 0x654C664C;  // "LfLe"
// The smallest possible record: the fixed header plus the 4-byte copy of the length that closes
// each record.
constexpr DWORD kMinRecord = sizeof(EVENTLOGRECORD) + 4;
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Handles of this layer: numbers far above any descriptor, so that they are never taken for one.
constexpr HANDLE kSourceBase = HANDLE{1} << 40;
// Sources and readers get separate ranges but share one counter. If the first handle is a source
// it is 2^40 + 1, and a reader opened next is 2^41 + 2.
constexpr HANDLE kReaderBase = HANDLE{2} << 40;

struct Source {
  int fd;
  std::string name;
  std::string computer;
  // Limit on the packet size computed in ReportEvent; 0 means no limit.
  DWORD maxEntrySize;
};

struct Reader {
  int fd;
  // False until the first read, which then picks the start or the end of the log by its direction.
  bool positioned = false;
  uint64_t pos = 0;  // a record boundary: forwards reads start here, backwards reads end here
};

// Guards both tables and g_next. It does not cover file contents; writers order themselves with a
// lock on the file.
std::mutex g_eventLogMu;
std::map<HANDLE, std::shared_ptr<Source>> g_sources;
std::map<HANDLE, std::shared_ptr<Reader>> g_readers;
// Starts at 1 and is added to a nonzero base, so 0 stays free to mean failure.
HANDLE g_next = 1;

template <class T>
HANDLE AddHandle(std::map<HANDLE, std::shared_ptr<T>>& table, HANDLE base, std::shared_ptr<T> object) {
  std::lock_guard lock(g_eventLogMu);
  HANDLE h = base + g_next++;
  table.emplace(h, std::move(object));
  return h;
}

// Returns a shared reference, so the object outlives its removal from the table while a call still
// uses it. A handle of the other kind is not in this table and gives null.
template <class T>
std::shared_ptr<T> FindHandle(std::map<HANDLE, std::shared_ptr<T>>& table, HANDLE h) {
  std::lock_guard lock(g_eventLogMu);
  auto it = table.find(h);
  return it == table.end() ? nullptr : it->second;
}

using detail::Fail;

// The name becomes both a file name and a registry key name. Leaving out dots, slashes and
// backslashes keeps it a single component in both; 64 characters is the longest accepted.
bool ValidLogName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsStandardLog(const std::string& name) {
  return strcasecmp(name.c_str(), "Application") == 0 || strcasecmp(name.c_str(), "System") == 0;
}

// One file per log; log names are case-insensitive.
std::filesystem::path LogFile(const std::string& name) {
  std::string file = name;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return LogDir() / (file + ".evt");
}

// The log that a source is registered under, "Application" when none.
std::string LogOfSource(const std::string& source) {
  // Looks for a subkey named after the source under each log and takes the first match in the
  // order SubkeyNames gives. A log whose name would not make a valid file name is passed over.
  RegKey logs;
  if (logs.Open(HKEY_LOCAL_MACHINE, kEventLogKey) == ERROR_SUCCESS) {
    for (const auto& log : logs.SubkeyNames()) {
      RegKey key;
      if (key.Open(logs.Get(), log + "\\" + source) == ERROR_SUCCESS && ValidLogName(log)) return log;
    }
  }
  return "Application";
}

// Set when a read failed (rather than met the end of the file).
thread_local bool t_readError = false;

// Reads exactly size bytes or fails. pread leaves the descriptor's file position alone and may
// return fewer bytes than asked, hence the loop. Only a real error sets t_readError; reaching the
// end of the file returns false without it, and ValidEnd depends on that difference.
bool ReadLogAt(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t r = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    t_readError = t_readError || r < 0;
    if (r <= 0) return false;
    p += r;
    size -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// The header of the whole record at offset (of length bytes, or any length when 0), when the
// record is intact: magic, both lengths, bounds.
bool RecordAt(int fd, uint64_t offset, uint64_t fileEnd, EVENTLOGRECORD& header) {
  // The bounds test comes first so that a header is read only where a smallest record could fit.
  // The length is then checked against the file's end before it is used to find the trailer.
  if (offset + kMinRecord > fileEnd || !ReadLogAt(fd, &header, sizeof header, offset)) return false;
  DWORD trailer = 0;
  return header.Reserved == kLogMagic && header.Length >= kMinRecord && header.Length % 4 == 0 &&
         header.Length <= kEventMaxRecordSize && offset + header.Length <= fileEnd &&
         ReadLogAt(fd, &trailer, 4, offset + header.Length - 4) && trailer == header.Length;
}

// The end of the last whole record and its number. A torn tail (a writer killed mid-write) is
// not part of the log. False when the file could not be read.
bool ValidEnd(int fd, uint64_t& end, DWORD& lastNumber) {
  // Tries the cheap way first: the last 4 bytes should be the length of the last record, which
  // leads back to its header. If that record is not intact, it walks from the start and keeps the
  // end of the last good record. With records of 100 and 120 bytes and 30 torn bytes after them,
  // the file has 250 bytes and end becomes 220.
  struct stat st {};
  end = 0;
  lastNumber = 0;
  t_readError = false;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  DWORD trailer = 0;
  EVENTLOGRECORD h{};
  // The trailer may be any bytes after a torn write. Testing it against size keeps the subtraction
  // from wrapping, and a trailer of 0 fails in RecordAt because no record fits at the file's end.
  if (size >= kMinRecord && ReadLogAt(fd, &trailer, 4, size - 4) && trailer <= size &&
      RecordAt(fd, size - trailer, size, h) && h.Length == trailer) {
    end = size;
    lastNumber = h.RecordNumber;
    return true;
  }
  for (uint64_t at = 0; RecordAt(fd, at, size, h); at += h.Length) {
    end = at + h.Length;
    lastNumber = h.RecordNumber;
  }
  // A read error must not pass for the end of the log: ReportEvent cuts the file at end, and would
  // then remove good records.
  return !t_readError;
}

// UTF-16 bytes of a UTF-8 string with its terminator, as a kernel packet carries it.
size_t Utf16Size(const std::string& s) {
  // Counts characters by their first UTF-8 byte and skips continuation bytes (10xxxxxx). A 4-byte
  // sequence needs a surrogate pair, so two units. "aé" is 3 bytes in UTF-8 but gives 1 + 1 + 1 =
  // 3 units with the terminator, 6 bytes.
  size_t units = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units * 2;
}

void Put32(std::vector<BYTE>& r, size_t at, DWORD v) { std::memcpy(r.data() + at, &v, 4); }

}  // namespace

// Opens the log's file, creating it when needed, and ties the descriptor to the source name and
// host name that go into each record. Returns 0 with the last error set on failure; exceptions are
// turned into error codes and do not reach the caller.
HANDLE RegisterEventSourceEx(const char* logName, const char* sourceName, DWORD maxEntrySize) {
  try {
    if (!logName || !sourceName || !*sourceName || !ValidLogName(logName)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    auto file = LogFile(logName);
    // Read and write: a writer reads the last record to number its own.
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
    if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    // The package's users' alone, also a file an older version made open to every account: its
    // owner's first writer narrows it.
    if (fd >= 0) KeepToPackageGroup(fd, kLogFileMode);
    if (fd < 0) {
      SetLastError(ErrorFromErrno(errno));
      return 0;
    }
    // The buffer starts zeroed and its last byte is not offered to gethostname, so even a cut name
    // stays terminated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return AddHandle(g_sources, kSourceBase, std::make_shared<Source>(Source{fd, sourceName, host, maxEntrySize}));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INVALID_FUNCTION);
  }
  return 0;
}

// Finds the log through the registry and sets no entry size limit. Only the local machine is
// served: a null or empty server name is accepted, any other gives ERROR_NOT_SUPPORTED.
HANDLE RegisterEventSource(const char* server, const char* sourceName) {
  if ((server && *server) || !sourceName || !*sourceName) {
    SetLastError(server && *server ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    return RegisterEventSourceEx(LogOfSource(sourceName).c_str(), sourceName, 0);
  } catch (...) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
}

BOOL DeregisterEventSource(HANDLE source) {
  std::lock_guard lock(g_eventLogMu);
  auto it = g_sources.find(source);
  if (it == g_sources.end()) return Fail(ERROR_INVALID_HANDLE);
  ::close(it->second->fd);
  g_sources.erase(it);
  return TRUE;
}

// Lays out the complete record before taking the file lock, so the lock covers only finding the
// last record, numbering and writing. The layout is header, source name, computer name, strings,
// data, padding and trailing length.
BOOL ReportEvent(HANDLE handle, WORD type, WORD category, DWORD eventId, const void*, WORD numStrings,
                 DWORD dataSize, const char** strings, const void* rawData) {
  try {
    auto source = FindHandle(g_sources, handle);
    if (!source) return Fail(ERROR_INVALID_HANDLE);
    if ((numStrings && !strings) || (dataSize && !rawData) || numStrings > kEventMaxStrings ||
        dataSize > kEventMaxRecordSize) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    // packet measures the event with its strings in UTF-16, apart from the size of the stored
    // record, which keeps UTF-8. One string "ab" without data gives 48 + 6 = 54, and that is what
    // maxEntrySize is compared with.
    size_t stringBytes = 0, packet = dataSize ? 44 + size_t{dataSize} : 48;
    for (WORD i = 0; i < numStrings; ++i) {
      if (!strings[i]) return Fail(ERROR_INVALID_PARAMETER);
      std::string s = strings[i];
      stringBytes += s.size() + 1;
      packet += Utf16Size(s);
      // Checked on every pass, so an oversized list of strings is refused before the rest of it is
      // measured.
      if (stringBytes > kEventMaxRecordSize) return Fail(ERROR_INVALID_PARAMETER);
    }
    // An event over the size its source accepts is refused, not cut.
    if (source->maxEntrySize && packet > source->maxEntrySize) return Fail(ERROR_INVALID_PARAMETER);

    size_t names = source->name.size() + 1 + source->computer.size() + 1;
    // Rounds up to a multiple of 4, so the strings start aligned; a sum of 77 becomes 80.
    size_t stringOffset = (sizeof(EVENTLOGRECORD) + names + 3) & ~size_t{3};
    size_t dataOffset = stringOffset + stringBytes;
    // Adds 4 for the trailer and rounds up, as RecordAt demands a multiple of 4. With dataOffset
    // 90 and 5 data bytes the length is 100: data ends at 95, one zero byte pads, and the trailer
    // fills 96 to 99.
    size_t length = (dataOffset + dataSize + 4 + 3) & ~size_t{3};
    if (length > kEventMaxRecordSize) return Fail(ERROR_INVALID_PARAMETER);

    std::vector<BYTE> record(length, 0);
    EVENTLOGRECORD h{};
    h.Length = static_cast<DWORD>(length);
    h.Reserved = kLogMagic;
    h.TimeGenerated = h.TimeWritten = static_cast<DWORD>(std::time(nullptr));
    h.EventID = eventId;
    h.EventType = type;
    h.NumStrings = numStrings;
    h.EventCategory = category;
    h.StringOffset = static_cast<DWORD>(stringOffset);
    // No SID is stored, so this offset just points to where the strings begin.
    h.UserSidOffset = static_cast<DWORD>(stringOffset);
    h.DataLength = dataSize;
    h.DataOffset = static_cast<DWORD>(dataOffset);
    size_t at = sizeof h;
    std::memcpy(record.data() + at, source->name.c_str(), source->name.size() + 1);
    at += source->name.size() + 1;
    std::memcpy(record.data() + at, source->computer.c_str(), source->computer.size() + 1);
    at = stringOffset;
    for (WORD i = 0; i < numStrings; ++i) {
      size_t n = std::strlen(strings[i]) + 1;
      std::memcpy(record.data() + at, strings[i], n);
      at += n;
    }
    if (dataSize) std::memcpy(record.data() + dataOffset, rawData, dataSize);
    // The trailer goes at length - 4, after the padding, because readers going backwards look for
    // it in the last 4 bytes.
    Put32(record, length - 4, static_cast<DWORD>(length));

    // Under the log's lock: number the record after the last whole one and append it in one write.
    // Every user of the package may take it: a wait for a holder that keeps it is bounded.
    int fd = source->fd;
    if (!detail::FlockWithinLimit(fd, LOCK_EX, "the event log of " + source->name)) return FALSE;
    // Releases the lock on every return below, the failing ones included.
    struct Unlock {
      int fd;
      ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{fd};
    uint64_t end = 0;
    DWORD last = 0;
    if (!ValidEnd(fd, end, last)) return Fail(ERROR_EVENTLOG_FILE_CORRUPT);
    struct stat st {};
    // Cuts a torn tail before appending. O_APPEND writes at the physical end, so leftover bytes
    // would sit between records and stop the walk there, hiding everything written after them.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != end) {
      if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return Fail(ErrorFromErrno(errno));
    }
    // The number is known only under the lock, so the header is copied into the record last. An
    // empty log has last = 0, which makes its first record number 1.
    h.RecordNumber = last + 1;
    std::memcpy(record.data(), &h, sizeof h);
    ssize_t written = ::write(fd, record.data(), record.size());
    // A short write sets no errno, so it is reported as a full disk. The file is cut back to end
    // to leave no partial record.
    if (written != static_cast<ssize_t>(record.size())) {
      DWORD error = written < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
      if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        // the next writer cuts the partial record off
      }
      return Fail(error);
    }
    return TRUE;
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
}

// Accepts the name of a log or of a source. An existing log file settles it; otherwise a standard
// or registered log keeps its name, and anything else is taken as a source and replaced by the log
// it is registered under.
HANDLE OpenEventLog(const char* server, const char* sourceName) {
  try {
    if ((server && *server) || !sourceName || !*sourceName) {
      SetLastError(server && *server ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::string log = sourceName;
    if (!ValidLogName(log) || !std::filesystem::exists(LogFile(log))) {
      RegKey key;
      bool isLog = ValidLogName(log) &&
                   (IsStandardLog(log) ||
                    key.Open(HKEY_LOCAL_MACHINE, std::string(kEventLogKey) + "\\" + log) == ERROR_SUCCESS);
      if (!isLog) log = LogOfSource(sourceName);
    }
    auto file = LogFile(log);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // A log nobody wrote yet reads as empty.
      fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // For /dev/null fstat gives size 0, so ValidEnd reports no records and the first sequential
    // read ends with ERROR_HANDLE_EOF.
    if (fd < 0) {
      SetLastError(ErrorFromErrno(errno));
      return 0;
    }
    return AddHandle(g_readers, kReaderBase, std::make_shared<Reader>(Reader{fd}));
  } catch (...) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
}

BOOL CloseEventLog(HANDLE log) {
  std::lock_guard lock(g_eventLogMu);
  auto it = g_readers.find(log);
  if (it == g_readers.end()) return Fail(ERROR_INVALID_HANDLE);
  ::close(it->second->fd);
  g_readers.erase(it);
  return TRUE;
}

// Copies as many whole records as fit into the buffer, in the asked direction, and moves the
// reader's position past each one copied. When a later record is damaged it still returns those
// already copied; the position stays before the bad one, so the next call reports the error.
BOOL ReadEventLog(HANDLE log, DWORD flags, DWORD recordOffset, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  DWORD* minNumberOfBytesNeeded) {
  auto reader = FindHandle(g_readers, log);
  if (!reader) return Fail(ERROR_INVALID_HANDLE);
  bool sequential = flags & EVENTLOG_SEQUENTIAL_READ, seek = flags & EVENTLOG_SEEK_READ;
  bool forwards = flags & EVENTLOG_FORWARDS_READ, backwards = flags & EVENTLOG_BACKWARDS_READ;
  // Exactly one of sequential and seek, and exactly one direction, must be set. A null buffer is
  // allowed only with size 0, which serves to ask for the size of the next record.
  if (sequential == seek || forwards == backwards || !bytesRead || !minNumberOfBytesNeeded || (!buffer && bytesToRead)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bytesRead = 0;
  *minNumberOfBytesNeeded = 0;
  int fd = reader->fd;
  uint64_t end = 0;
  DWORD last = 0;
  ValidEnd(fd, end, last);
  EVENTLOGRECORD h{};
  if (seek) {
    // Since numbers run from 1 without gaps, last is also the highest number that can be asked
    // for.
    if (recordOffset == 0 || recordOffset > last) return Fail(ERROR_INVALID_PARAMETER);
    // Numbers run from 1 in file order: walk to the record.
    uint64_t at = 0;
    while (RecordAt(fd, at, end, h) && h.RecordNumber != recordOffset) at += h.Length;
    if (at >= end) return Fail(ERROR_EVENTLOG_FILE_CORRUPT);
    // Either way the record sought is the first one returned. For a record of 100 bytes at offset
    // 200, forwards starts at 200 and backwards at 300, its end.
    reader->pos = forwards ? at : at + h.Length;
  } else if (!reader->positioned) {
    reader->pos = forwards ? 0 : end;
  }
  reader->positioned = true;

  auto* out = static_cast<BYTE*>(buffer);
  DWORD used = 0;
  for (;;) {
    uint64_t at = 0;
    if (forwards) {
      if (reader->pos >= end) break;
      at = reader->pos;
      if (!RecordAt(fd, at, end, h)) return used ? TRUE : Fail(ERROR_EVENTLOG_FILE_CORRUPT);
    } else {
      // Backwards, the 4 bytes before the position give the length of the preceding record; its
      // header must then agree with them.
      DWORD trailer = 0;
      if (reader->pos < kMinRecord) break;
      if (!ReadLogAt(fd, &trailer, 4, reader->pos - 4) || trailer > reader->pos ||
          !RecordAt(fd, reader->pos - trailer, reader->pos, h) || h.Length != trailer) {
        return used ? TRUE : Fail(ERROR_EVENTLOG_FILE_CORRUPT);
      }
      at = reader->pos - trailer;
    }
    // used never exceeds bytesToRead, so the subtraction cannot wrap. A record is never split: if
    // the first does not fit, the caller learns the size it needs and the position does not move.
    if (h.Length > bytesToRead - used) {
      if (used == 0) {
        *minNumberOfBytesNeeded = h.Length;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      break;
    }
    if (!ReadLogAt(fd, out + used, h.Length, at)) return used ? TRUE : Fail(ERROR_EVENTLOG_FILE_CORRUPT);
    used += h.Length;
    *bytesRead = used;
    reader->pos = forwards ? at + h.Length : at;
  }
  // No bytes at this point means the position was already at the log's end in this direction.
  return used ? TRUE : Fail(ERROR_HANDLE_EOF);
}

// Uses the number of the last record as the count, which works because ReportEvent numbers from 1
// and adds 1 each time.
BOOL GetNumberOfEventLogRecords(HANDLE log, DWORD* count) {
  auto reader = FindHandle(g_readers, log);
  if (!reader) return Fail(ERROR_INVALID_HANDLE);
  if (!count) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t end = 0;
  ValidEnd(reader->fd, end, *count);
  return TRUE;
}

BOOL GetOldestEventLogRecord(HANDLE log, DWORD* oldest) {
  DWORD count = 0;
  if (!GetNumberOfEventLogRecords(log, &count)) return FALSE;
  if (!oldest) return Fail(ERROR_INVALID_PARAMETER);
  *oldest = count ? 1 : 0;
  return TRUE;
}

// Decodes one record from a buffer that may hold more after it. All offsets are checked against
// the record's own length, and that against size, before anything is read through them. On false,
// out may already be partly filled.
bool ParseEventRecord(const void* record, size_t size, EventRecord& out) {
  EVENTLOGRECORD h{};
  if (size < kMinRecord) return false;
  std::memcpy(&h, record, sizeof h);
  // The order matters: DataOffset is checked first so that Length - DataOffset cannot wrap, and
  // comparing DataLength with that difference avoids an overflowing sum.
  if (h.Reserved != kLogMagic || h.Length < kMinRecord || h.Length > size || h.StringOffset > h.Length ||
      h.DataOffset > h.Length || h.DataLength > h.Length - h.DataOffset) {
    return false;
  }
  const char* p = static_cast<const char*>(record);
  auto text = [&](size_t at, size_t limit, std::string& s) -> size_t {  // next position, 0 when unterminated
    // A start at or past the limit counts as unterminated, so a StringOffset inside the header
    // makes the source name fail here.
    const void* nul = at < limit ? std::memchr(p + at, '\0', limit - at) : nullptr;
    if (!nul) return 0;
    s.assign(p + at, static_cast<const char*>(nul));
    return static_cast<size_t>(static_cast<const char*>(nul) - p) + 1;
  };
  size_t at = text(sizeof h, h.StringOffset, out.source);
  if (!at || !text(at, h.StringOffset, out.computer)) return false;
  // Next is called with the same record again and again, so strings of the previous event must go.
  out.strings.clear();
  at = h.StringOffset;
  for (WORD i = 0; i < h.NumStrings; ++i) {
    std::string s;
    at = text(at, h.Length, s);
    if (!at) return false;
    out.strings.push_back(std::move(s));
  }
  out.recordNumber = h.RecordNumber;
  out.timeGenerated = h.TimeGenerated;
  out.timeWritten = h.TimeWritten;
  out.eventId = h.EventID;
  out.eventType = h.EventType;
  out.category = h.EventCategory;
  out.data.assign(p + h.DataOffset, p + h.DataOffset + h.DataLength);
  return true;
}

// Starts with a 64 KiB buffer, which Next enlarges for a bigger record. When the open fails log_
// is 0 and Next returns false at once.
EventLogReader::EventLogReader(const std::string& logName)
    : log_(OpenEventLog(nullptr, logName.c_str())), buffer_(64u << 10) {}

EventLogReader::~EventLogReader() {
  if (log_) CloseEventLog(log_);
}

// Yields events newest first. One ReadEventLog call fills the buffer with several records, and the
// calls after it decode them one by one until offset_ reaches filled_.
bool EventLogReader::Next(EventRecord& record) {
  if (!log_) return false;
  if (offset_ >= filled_) {
    DWORD read = 0, needed = 0;
    while (!ReadEventLog(log_, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer_.data(),
                         static_cast<DWORD>(buffer_.size()), &read, &needed)) {
      // Only a too small buffer is worth another try, with the size just reported. Other errors
      // end the loop, including ERROR_HANDLE_EOF, by which a caller can tell the end of the log
      // from a failure.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
      buffer_.resize(needed);
    }
    offset_ = 0;
    filled_ = read;
  }
  if (!ParseEventRecord(buffer_.data() + offset_, filled_ - offset_, record)) {
    SetLastError(ERROR_EVENTLOG_FILE_CORRUPT);
    return false;
  }
  DWORD length = 0;
  // The length is the record's first 4 bytes. ParseEventRecord has already checked that it is at
  // least kMinRecord and within the filled part, so offset_ moves forward and stays in bounds.
  std::memcpy(&length, buffer_.data() + offset_, 4);
  offset_ += length;
  return true;
}

// Creates the key that LogOfSource and the message lookup search for. It stops at the first
// failing step and returns its error, leaving what was already written.
LSTATUS InstallEventSource(const std::string& logName, const std::string& sourceName, const std::string& messageFile,
                           DWORD typesSupported) {
  // A backslash in the source name would create nested keys instead of one source.
  if (!ValidLogName(logName) || sourceName.empty() || sourceName.find('\\') != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  RegKey key;
  LSTATUS s = key.Create(HKEY_LOCAL_MACHINE, std::string(kEventLogKey) + "\\" + logName + "\\" + sourceName);
  if (s == ERROR_SUCCESS) s = key.WriteString("EventMessageFile", messageFile, REG_EXPAND_SZ);
  if (s == ERROR_SUCCESS) s = key.WriteDword("TypesSupported", typesSupported);
  return s;
}

const std::vector<MessageTable>& EventMessageFormatter::Tables(const std::string& logName, const std::string& source) {
  std::string key = logName + "\\" + source;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The entry is made before the lookup, so a source without registration or usable modules is
  // remembered as an empty list and the registry is not asked again. The key is lower case so that
  // different spellings share an entry.
  const auto [it, added] = sources_.try_emplace(key);
  if (!added) return it->second;
  RegKey registered;
  char value[32768];
  DWORD size = sizeof value;
  if (registered.Open(HKEY_LOCAL_MACHINE, std::string(kEventLogKey) + "\\" + logName + "\\" + source) != ERROR_SUCCESS ||
      RegGetValue(registered.Get(), nullptr, "EventMessageFile", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return it->second;
  }
  // Module names without a directory are the package's libraries, beside this one.
  Dl_info self{};
  ::dladdr(reinterpret_cast<void*>(&FormatEventMessage), &self);
  std::filesystem::path libraryDir = self.dli_fname ? std::filesystem::path(self.dli_fname).parent_path() : "";
  std::string list = value;
  size_t start = 0;
  // The value is a list separated by semicolons; empty parts are skipped. For "a.so;;b.so" start
  // goes 0, 5, 6 and then 11, one past the size, which ends the loop. Adding 1 to npos instead
  // would wrap to 0 and start over.
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    std::filesystem::path module = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    start = semi == std::string::npos ? list.size() + 1 : semi + 1;
    if (module.empty()) continue;
    if (module.is_relative()) module = libraryDir / module;
    // A module that yields no table is left out and the rest of the list still counts.
    if (auto table = MessageTable::FromModuleFile(module)) it->second.push_back(std::move(*table));
  }
  return it->second;
}

// Modules are searched in their registered order and the first one with the event's id wins. At
// most 16 of the record's strings are passed on as inserts. The result is nullopt when no module
// has the id.
std::optional<std::string> EventMessageFormatter::Format(const EventRecord& record, const std::string& logName) {
  for (const MessageTable& table : Tables(logName, record.source)) {
    if (const std::string* text = table.Find(record.eventId)) {
      std::vector<std::string> inserts(record.strings.begin(),
                                       record.strings.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(16, record.strings.size())));
      return FormatMessageText(*text, inserts);
    }
  }
  return std::nullopt;
}

// Builds a formatter for this one call, so the registry and modules are read each time; for many
// records keep an EventMessageFormatter, which remembers the tables.
std::optional<std::string> FormatEventMessage(const EventRecord& record, const std::string& logName) {
  EventMessageFormatter formatter;
  return formatter.Format(record, logName);
}

}  // namespace qv::os
