/*
 * Gives drivers their supporting services on top of the host: registry reads, error-log entries,
 * files of the drivers directory and debugger output. Registry keys and driver files are opened
 * first, then queried, and opening again closes what was held before. A log entry is allocated
 * with a hidden header in front, filled in by the driver, and then either written, which also
 * frees it, or freed unwritten. Host errors come back as NTSTATUS values.
 */
#include "QvKernelServices.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <vector>

#include "QvEventLog.h"
#include "QvKernelDevice.h"
#include "QvPool.h"
#include "QvRegistry.h"
#include "QvRoot.h"

namespace qv::kernel {

// ---- registry ----

namespace {

constexpr std::u16string_view kMachinePrefix = u"\\Registry\\Machine\\";

}  // namespace

NTSTATUS RegistryKey::Open(const CountedString& path, std::u16string_view subkey) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "opening a registry key");
  // Closing first means that a failed open leaves no key behind, so later queries return
  // STATUS_INVALID_HANDLE instead of reading the previous key.
  Close();
  if (!path.StartsWithIgnoreCase(kMachinePrefix)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The prefix is dropped because the host call starts at HKEY_LOCAL_MACHINE:
  // \Registry\Machine\System\Foo with subkey Parameters opens System\Foo\Parameters.
  std::string relative = WideToAnsi(path.view().substr(kMachinePrefix.size()));
  if (!subkey.empty()) relative += "\\" + WideToAnsi(subkey);
  qv::os::HKEY key = nullptr;
  if (qv::os::RegOpenKeyEx(HKEY_LOCAL_MACHINE, relative.c_str(), 0, qv::os::KEY_READ, &key) != qv::os::ERROR_SUCCESS) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  key_ = key;
  return STATUS_SUCCESS;
}

void RegistryKey::Close() {
  if (key_) qv::os::RegCloseKey(static_cast<qv::os::HKEY>(key_));
  key_ = nullptr;
}

NTSTATUS RegistryKey::QueryDword(const char* name, uint32_t* value) const {
  RequireIrqlAtMost(PASSIVE_LEVEL, "reading the registry");
  if (!key_) return STATUS_INVALID_HANDLE;
  qv::os::DWORD type = 0, data = 0, size = sizeof data;
  const auto result = qv::os::RegQueryValueEx(static_cast<qv::os::HKEY>(key_), name, nullptr, &type,
                                              reinterpret_cast<qv::os::BYTE*>(&data), &size);
  if (result == qv::os::ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The type and the size are both checked, so a text or binary value of four bytes is not taken
  // for a number.
  if (result != qv::os::ERROR_SUCCESS || type != qv::os::REG_DWORD || size != sizeof data) return STATUS_OBJECT_TYPE_MISMATCH;
  *value = data;
  return STATUS_SUCCESS;
}

// The fallback covers every failure alike: no open key, a missing value or one of another type.
uint32_t RegistryKey::QueryDword(const char* name, uint32_t fallback) const {
  uint32_t value;
  return NT_SUCCESS(QueryDword(name, &value)) ? value : fallback;
}

NTSTATUS RegistryKey::QueryText(const char* name, std::string* text) const {
  RequireIrqlAtMost(PASSIVE_LEVEL, "reading the registry");
  if (!key_) return STATUS_INVALID_HANDLE;
  qv::os::DWORD type = 0, size = 0;
  const auto hkey = static_cast<qv::os::HKEY>(key_);
  // The first call passes no buffer and learns only the type and size; the second fetches the
  // bytes into a buffer of that size.
  auto result = qv::os::RegQueryValueEx(hkey, name, nullptr, &type, nullptr, &size);
  if (result == qv::os::ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (result != qv::os::ERROR_SUCCESS || (type != qv::os::REG_SZ && type != qv::os::REG_EXPAND_SZ)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  std::vector<qv::os::BYTE> data(size);
  result = qv::os::RegQueryValueEx(hkey, name, nullptr, &type, data.data(), &size);
  if (result != qv::os::ERROR_SUCCESS) return STATUS_OBJECT_TYPE_MISMATCH;
  text->assign(reinterpret_cast<const char*>(data.data()), std::min<size_t>(size, data.size()));
  // Stored text may hold its terminator, several or none. c_str() supplies a final zero, so strlen
  // stops inside the string in each case.
  text->resize(std::strlen(text->c_str()));  // up to the first terminator
  return STATUS_SUCCESS;
}

NTSTATUS RegistryKey::QueryString(const char* name, char* buffer, size_t bufferBytes) const {
  std::string text;
  const NTSTATUS status = QueryText(name, &text);
  // A buffer of zero bytes cannot even take the terminator, so nothing is written and a value that
  // was found reports overflow.
  if (!NT_SUCCESS(status) || bufferBytes == 0) return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
  // One byte is kept for the terminator: "hello" into 4 bytes gives "hel" and
  // STATUS_BUFFER_OVERFLOW, while 6 bytes hold it whole.
  const size_t n = std::min(text.size(), bufferBytes - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RegistryKey::QueryString(const char* name, WCHAR* buffer, size_t bufferBytes) const {
  std::string text;
  const NTSTATUS status = QueryText(name, &text);
  // The size comes in bytes but the limit is in characters, rounded down: 7 bytes hold 3 WCHARs,
  // which is two characters and the terminator.
  const size_t capacity = bufferBytes / sizeof(WCHAR);
  if (!NT_SUCCESS(status) || capacity == 0) return NT_SUCCESS(status) ? STATUS_BUFFER_OVERFLOW : status;
  const std::u16string wide = AnsiToWide(text);
  const size_t n = std::min(wide.size(), capacity - 1);
  std::memcpy(buffer, wide.data(), n * sizeof(WCHAR));
  buffer[n] = u'\0';
  return n < wide.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---- event log ----

namespace {

constexpr uint32_t kErrorLogTag = PoolTag("ElgE");

// What an entry needs to know of its source, kept in front of the packet.
struct alignas(16) EntryHeader {
  char source[128];
  char object[128];
  uint32_t size;
};

IO_ERROR_LOG_PACKET* Allocate(const std::string& source, const std::string& object, uint32_t entrySize) {
  // The lower bound guarantees a whole packet structure, which WriteErrorLogEntry relies on when
  // it reads fields and computes the room for dump data.
  if (entrySize < sizeof(IO_ERROR_LOG_PACKET) || entrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
  void* block = AllocatePool(NonPagedPool, sizeof(EntryHeader) + entrySize, kErrorLogTag);
  if (!block) return nullptr;
  // Fields the driver leaves alone read as zero, so an entry without strings or dump data needs no
  // further setup.
  std::memset(block, 0, sizeof(EntryHeader) + entrySize);
  auto* header = static_cast<EntryHeader*>(block);
  std::snprintf(header->source, sizeof header->source, "%s", source.c_str());
  std::snprintf(header->object, sizeof header->object, "%s", object.c_str());
  header->size = entrySize;
  // The members take 260 bytes and the alignment pads the header to 272, so the packet starts a
  // multiple of 16 into the block. HeaderOf steps back over the same distance, so only pointers
  // made here may be passed to it.
  return reinterpret_cast<IO_ERROR_LOG_PACKET*>(header + 1);
}

EntryHeader* HeaderOf(IO_ERROR_LOG_PACKET* entry) { return reinterpret_cast<EntryHeader*>(entry) - 1; }

qv::os::WORD EventLogType(NTSTATUS code) {
  // The top two bits of a status are its severity: 0xC0000001 gives 3, an error, and 0x80000005
  // gives 2, a warning. The cast to unsigned keeps the shift from copying the sign bit.
  switch (static_cast<uint32_t>(code) >> 30) {
    case 3: return qv::os::EVENTLOG_ERROR_TYPE;
    case 2: return qv::os::EVENTLOG_WARNING_TYPE;
    case 1: return qv::os::EVENTLOG_INFORMATION_TYPE;
    default: return qv::os::EVENTLOG_SUCCESS;
  }
}

}  // namespace

IO_ERROR_LOG_PACKET* AllocateErrorLogEntry(Device& ioObject, uint32_t entrySize) {
  const std::string source = ioObject.driver() ? ioObject.driver()->serviceName() : std::string("System");
  // An unnamed device is logged under its source name, so the first insertion string still says
  // something.
  const std::string object = ioObject.name().empty() ? source : ioObject.name().ToAnsi();
  return Allocate(source, object, entrySize);
}

IO_ERROR_LOG_PACKET* AllocateErrorLogEntry(Driver& ioObject, uint32_t entrySize) {
  return Allocate(ioObject.serviceName(), ioObject.serviceName(), entrySize);
}

void FreeErrorLogEntry(IO_ERROR_LOG_PACKET* entry) {
  if (entry) FreePool(HeaderOf(entry));
}

void WriteErrorLogEntry(IO_ERROR_LOG_PACKET* entry) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "writing an error-log entry");
  if (!entry) return;
  const EntryHeader* header = HeaderOf(entry);
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
  // Insertion strings: %1 the object, then the packet's strings, each read only within the entry.
  std::vector<std::string> strings{header->object};
  size_t at = entry->StringOffset;
  // StringOffset counts from the start of the packet. Both loops need two whole bytes before the
  // entry's end: with a size of 60, a character at 58 is read and one at 59 is not. A string cut
  // off by the end is still kept.
  for (unsigned i = 0; i < entry->NumberOfStrings && at + 2 <= header->size; ++i) {
    std::u16string text;
    for (; at + 2 <= header->size; at += 2) {
      char16_t c;
      // The offset is the driver's and may be odd, so the character is copied out rather than read
      // through a char16_t pointer.
      std::memcpy(&c, bytes + at, 2);
      if (c == 0) break;
      text.push_back(c);
    }
    at += 2;
    strings.push_back(WideToAnsi(text));
  }
  // Allocate refused entries smaller than the packet structure, so this subtraction cannot wrap.
  // The minimum below then keeps the dump within the entry, whatever DumpDataSize says.
  const size_t dumpLimit = header->size - offsetof(IO_ERROR_LOG_PACKET, DumpData);
  const size_t dumpBytes = std::min<size_t>(entry->DumpDataSize, dumpLimit);
  std::vector<const char*> pointers;
  // Pointers are collected only once the list is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (const auto& s : strings) pointers.push_back(s.c_str());
  const HANDLE source = qv::os::RegisterEventSourceEx(kDriverEventLog, header->source, 0);
  if (source) {
    qv::os::ReportEvent(source, EventLogType(entry->ErrorCode), entry->EventCategory, static_cast<uint32_t>(entry->ErrorCode),
                        nullptr, static_cast<qv::os::WORD>(pointers.size()), static_cast<qv::os::DWORD>(dumpBytes),
                        pointers.data(), entry->DumpData);
    qv::os::DeregisterEventSource(source);
  }
  // The entry is freed even when no event source could be registered, so the caller must not touch
  // or free it after this call.
  FreeErrorLogEntry(entry);
}

// ---- files of the drivers directory ----

namespace {

// The file name a driver-directory path names; nullopt for another path.
std::optional<std::string> DriverFileName(const CountedString& path) {
  std::u16string lower = LowerAscii(path.view());
  std::u16string_view rest = lower;
  if (rest.starts_with(u"\\systemroot\\")) {
    rest.remove_prefix(12);
  } else if (rest.starts_with(u"\\dosdevices\\") || rest.starts_with(u"\\??\\")) {
    rest.remove_prefix(rest.find(u'\\', 1) + 1);
    // A drive ("c:\") and then the Windows directory, which may have any name.
    if (rest.size() < 3 || rest[1] != u':' || rest[2] != u'\\') return std::nullopt;
    rest.remove_prefix(3);
    const auto slash = rest.find(u'\\');
    if (slash == std::u16string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  } else {
    return std::nullopt;
  }
  if (!rest.starts_with(u"system32\\drivers\\")) return std::nullopt;
  rest.remove_prefix(17);
  const std::u16string_view original = path.view().substr(path.view().size() - rest.size());
  // Only a plain name passes. Either kind of slash, or a dot name, would lead out of the directory
  // itself.
  if (rest.empty() || rest.find(u'\\') != std::u16string_view::npos || rest.find(u'/') != std::u16string_view::npos ||
      rest == u"." || rest == u"..") {
    return std::nullopt;
  }
  return WideToAnsi(original);
}

}  // namespace

NTSTATUS DriverFile::Open(const CountedString& path) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "opening a file");
  Close();
  const auto name = DriverFileName(path);
  if (!name) return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::u16string wanted = LowerAscii(AnsiToWide(*name));
  std::error_code ec;
  // Names are compared in lower case one by one, since the host's file system may tell case apart.
  // A directory that cannot be opened sets ec and yields no entries, which ends as name not found.
  for (const auto& entry : std::filesystem::directory_iterator(qv::os::DriversDir(), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (LowerAscii(AnsiToWide(entry.path().filename().string())) != wanted) continue;
    file_ = std::fopen(entry.path().c_str(), "rb");
    return file_ ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS DriverFile::Read(void* buffer, uint32_t length, const uint64_t* offset, uint32_t* bytesRead) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "reading a file");
  *bytesRead = 0;
  if (!file_) return STATUS_INVALID_HANDLE;
  // Without an offset the read goes on from where the last one stopped.
  if (offset && std::fseek(file_, static_cast<long>(*offset), SEEK_SET) != 0) return STATUS_END_OF_FILE;
  const size_t n = std::fread(buffer, 1, length, file_);
  *bytesRead = static_cast<uint32_t>(n);
  // A short read is a success with the smaller count in *bytesRead; only a read that wanted bytes
  // and got none reports the end.
  return n == 0 && length > 0 ? STATUS_END_OF_FILE : STATUS_SUCCESS;
}

NTSTATUS DriverFile::QuerySize(uint64_t* size) const {
  if (!file_) return STATUS_INVALID_HANDLE;
  const long position = std::ftell(file_);
  std::fseek(file_, 0, SEEK_END);
  *size = static_cast<uint64_t>(std::ftell(file_));
  // The position is put back so that asking for the size does not disturb a sequence of reads
  // without offsets.
  std::fseek(file_, position, SEEK_SET);
  return STATUS_SUCCESS;
}

void DriverFile::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// ---- debugger output ----

void DbgPrint(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 1023 characters and is still terminated, which the strlen below needs.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const size_t length = std::strlen(text);
  std::fprintf(stderr, "DbgPrint: %s%s", text, length && text[length - 1] == '\n' ? "" : "\n");
}

}  // namespace qv::kernel
