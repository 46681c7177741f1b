// The event log: one append-only file per log ("System", "Application", ...) below QV_ROOT/log,
// with the Windows calls to write events and to read them back.
//
// - A record is an EVENTLOGRECORD: record number, times, event id, type, category, source and
//   computer names, insertion strings (UTF-8), binary data, and its length at both ends.
// - Writers in any number of processes append whole records (one write under a file lock);
//   record numbers count from 1 without gaps. A record torn by a writer killed mid-write is cut
//   off by the next writer and skipped by readers.
// - A source's events go to the log whose key SYSTEM\CurrentControlSet\Services\EventLog\<log>
//   holds a subkey named after the source, else to "Application"; its messages are formatted from
//   the message tables of the modules named by that subkey's "EventMessageFile" value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QvEventMessageTable.h"
#include "QvHandle.h"
#include "QvWinBase.h"

namespace qv::os {

// Event types.
inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// ReadEventLog flags: one way of reading and one direction.
inline constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
inline constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

// Limits: insertion strings per event, bytes of one record.
inline constexpr WORD kEventMaxStrings = 256;
inline constexpr DWORD kEventMaxRecordSize = 256u << 10;

// The record as ReadEventLog returns it; the variable part follows the header.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;  // 0x654C664C, "LfLe"
  DWORD RecordNumber;
  DWORD TimeGenerated;  // seconds since 1970, UTC
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
  // char SourceName[]; char Computername[]; strings; data; padding; DWORD Length;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);

// server must be null or empty (the local computer). Null on failure (GetLastError).
HANDLE RegisterEventSource(const char* server, const char* sourceName);

// A source writing to a named log. maxEntrySize (0: no limit beyond kEventMaxRecordSize) bounds
// each event as a kernel error-log packet counts it: a 48-byte packet with no data, else 44 bytes
// plus the data, plus every insertion string in UTF-16 with its terminator. Larger events are
// refused; the kernel drivers' sources accept 152 bytes.
HANDLE RegisterEventSourceEx(const char* logName, const char* sourceName, DWORD maxEntrySize);

BOOL DeregisterEventSource(HANDLE source);

// userSid is accepted and not recorded.
BOOL ReportEvent(HANDLE source, WORD type, WORD category, DWORD eventId, const void* userSid, WORD numStrings,
                 DWORD dataSize, const char** strings, const void* rawData);

// Opens a log for reading: a log name, or a source name (its log). Null on failure.
HANDLE OpenEventLog(const char* server, const char* sourceName);
BOOL CloseEventLog(HANDLE log);

// Reads whole records into buffer. Sequential reads go on from the last record read (backwards
// from the newest, forwards from the oldest); a seek read starts at record recordOffset. The end
// of the log: FALSE with ERROR_HANDLE_EOF. A first record larger than the buffer: FALSE with
// ERROR_INSUFFICIENT_BUFFER and its size in *minNumberOfBytesNeeded.
BOOL ReadEventLog(HANDLE log, DWORD flags, DWORD recordOffset, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                  DWORD* minNumberOfBytesNeeded);

BOOL GetNumberOfEventLogRecords(HANDLE log, DWORD* count);
BOOL GetOldestEventLogRecord(HANDLE log, DWORD* oldest);

// ---- Reading records in C++ --------------------------------------------------------------

struct EventRecord {
  DWORD recordNumber = 0;
  DWORD timeGenerated = 0;
  DWORD timeWritten = 0;
  DWORD eventId = 0;
  WORD eventType = 0;
  WORD category = 0;
  std::string source;
  std::string computer;
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// Decodes one record of a ReadEventLog buffer (size: the bytes available from record on).
bool ParseEventRecord(const void* record, size_t size, EventRecord& out);

// Reads a log newest first.
class EventLogReader {
 public:
  explicit EventLogReader(const std::string& logName);
  EventLogReader(const EventLogReader&) = delete;
  EventLogReader& operator=(const EventLogReader&) = delete;
  ~EventLogReader();

  bool IsOpen() const { return log_ != 0; }
  // The next older record; false at the end of the log (or on an error: GetLastError).
  bool Next(EventRecord& record);

 private:
  HANDLE log_ = 0;
  std::vector<BYTE> buffer_;
  size_t offset_ = 0;
  size_t filled_ = 0;
};

// ---- Sources and their messages -----------------------------------------------------------

// Registers source under log in the registry: "EventMessageFile" (REG_EXPAND_SZ, module files
// separated by ';') and "TypesSupported".
LSTATUS InstallEventSource(const std::string& logName, const std::string& sourceName, const std::string& messageFile,
                           DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                                  EVENTLOG_INFORMATION_TYPE);

// The message of a record of logName, from the message tables of its source's modules (up to 16
// insertion strings); nullopt when no module of the source has the event's text.
std::optional<std::string> FormatEventMessage(const EventRecord& record, const std::string& logName);

// FormatEventMessage for many records: each source's registration and message modules are read
// once, on its first record (a reader that formats a whole log keeps one).
class EventMessageFormatter {
 public:
  std::optional<std::string> Format(const EventRecord& record, const std::string& logName);

 private:
  const std::vector<MessageTable>& Tables(const std::string& logName, const std::string& source);

  std::map<std::string, std::vector<MessageTable>> sources_;  // "log\source", lower case
};

}  // namespace qv::os
