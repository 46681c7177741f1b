// What drivers reach of the machine besides their hardware: the registry (from kernel mode), the
// event log (error-log packets), the files of the system's drivers directory and the debugger's
// output. All of them are for PASSIVE_LEVEL, except writing an error-log entry (DISPATCH_LEVEL and
// below) and the debugger's output (any level).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "QvCountedString.h"
#include "QvKernelBase.h"

namespace qv::kernel {

class Device;
class Driver;

// ---- registry ----

// A registry key opened from kernel mode: "\Registry\Machine\<path>" names a key of
// HKEY_LOCAL_MACHINE (the service's key is the driver's registry path).
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens path, or its subkey when one is given (the "Parameters" key of a service).
  // STATUS_OBJECT_NAME_NOT_FOUND when the key does not exist or the path is not a machine path.
  NTSTATUS Open(const CountedString& path, std::u16string_view subkey = {});
  void Close();
  bool open() const { return key_ != nullptr; }

  // A REG_DWORD value: STATUS_OBJECT_NAME_NOT_FOUND when absent, STATUS_OBJECT_TYPE_MISMATCH for
  // a value of another type.
  NTSTATUS QueryDword(const char* name, uint32_t* value) const;
  uint32_t QueryDword(const char* name, uint32_t fallback) const;
  // A string value (REG_SZ or REG_EXPAND_SZ, not expanded) into a buffer of bufferBytes bytes,
  // terminated: STATUS_BUFFER_OVERFLOW when it had to be cut, the buffer holding what fits.
  NTSTATUS QueryString(const char* name, char* buffer, size_t bufferBytes) const;
  NTSTATUS QueryString(const char* name, WCHAR* buffer, size_t bufferBytes) const;

 private:
  NTSTATUS QueryText(const char* name, std::string* text) const;
  void* key_ = nullptr;  // the OS layer's key
};

// ---- debugger output ----

// DbgPrint (KdPrint): a line of the driver's own tracing, to the kernel host's log (its standard
// error), prefixed "DbgPrint: ". Any IRQL.
void DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- event log ----

// IO_ERROR_LOG_PACKET: the fixed part of an error-log entry; dump data follows at DumpData, and
// the insertion strings (UTF-16, terminated) at StringOffset.
struct IO_ERROR_LOG_PACKET {
  uint8_t MajorFunctionCode;
  uint8_t RetryCount;
  uint16_t DumpDataSize;
  uint16_t NumberOfStrings;
  uint16_t StringOffset;
  uint16_t EventCategory;
  NTSTATUS ErrorCode;
  uint32_t UniqueErrorValue;
  NTSTATUS FinalStatus;
  uint32_t SequenceNumber;
  uint32_t IoControlCode;
  int64_t DeviceOffset;
  uint32_t DumpData[1];
};
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

// The largest error-log entry the system takes.
inline constexpr uint32_t ERROR_LOG_MAXIMUM_SIZE = 152;
// The log the drivers' entries go to.
inline constexpr const char* kDriverEventLog = "System";

// IoAllocateErrorLogEntry: a zeroed entry of entrySize bytes on behalf of a device or driver;
// nullptr when it is larger than ERROR_LOG_MAXIMUM_SIZE, smaller than the packet, or there is no
// memory.
IO_ERROR_LOG_PACKET* AllocateErrorLogEntry(Device& ioObject, uint32_t entrySize);
IO_ERROR_LOG_PACKET* AllocateErrorLogEntry(Driver& ioObject, uint32_t entrySize);
// IoWriteErrorLogEntry: the entry goes to the System log under the driver's service name as its
// source, with event id ErrorCode, its type from the code's severity, insertion string %1 the
// device's (or driver's) name and %2 on the packet's strings, and its dump data. The entry is
// freed.
void WriteErrorLogEntry(IO_ERROR_LOG_PACKET* entry);
void FreeErrorLogEntry(IO_ERROR_LOG_PACKET* entry);

// ---- files of the drivers directory ----

// A file opened for reading by its object path: the system drivers directory under any drive and
// Windows directory ("\DosDevices\C:\WINDOWS\System32\Drivers\<name>", also through "\??\"), or
// "\SystemRoot\System32\Drivers\<name>", reaches <name> in QV_ROOT/drivers, matched without
// regard to case.
class DriverFile {
 public:
  DriverFile() = default;
  ~DriverFile() { Close(); }
  DriverFile(const DriverFile&) = delete;
  DriverFile& operator=(const DriverFile&) = delete;

  // STATUS_OBJECT_PATH_NOT_FOUND for a path outside the drivers directory,
  // STATUS_OBJECT_NAME_NOT_FOUND when no such file exists.
  NTSTATUS Open(const CountedString& path);
  // Reads at offset (at the current position when null), moving the position past what was
  // read; STATUS_END_OF_FILE when nothing is left.
  NTSTATUS Read(void* buffer, uint32_t length, const uint64_t* offset, uint32_t* bytesRead);
  NTSTATUS QuerySize(uint64_t* size) const;
  void Close();
  bool open() const { return file_ != nullptr; }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace qv::kernel
