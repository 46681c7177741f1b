#include "QvWinBase.h"

#include <cerrno>

namespace qv::os {
namespace {

struct ErrorText {
  DWORD code;
  const char* text;
};

// The texts of the codes this header adds; QvError.h has the others.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT,
     "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_SERVICE_NOT_IN_EXE, "The executable program that this service is configured to run in does not implement the service."},
    {ERROR_EVENTLOG_FILE_CORRUPT, "The event log file is corrupted."},
    {ERROR_DATATYPE_MISMATCH, "The data type of the value does not match the requested type."},
    {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."},
};

}  // namespace

std::string SystemErrorText(DWORD error) {
  for (const auto& e : kErrorTexts) {
    if (e.code == error) {
      return e.text;
    }
  }
  // A code of QvError.h: its standard text, read through the last error, which stays as it was.
  DWORD saved = GetLastError();
  std::string savedText = GetLastErrorText();
  SetLastError(error);
  std::string text = GetLastErrorText();
  detail::SetError(saved, savedText);
  return text;
}

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: return ERROR_INVALID_FUNCTION;
  }
}

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  constexpr uint64_t kEpochDelta = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
  uint64_t t = kEpochDelta + static_cast<uint64_t>(seconds) * 10000000ULL +
               static_cast<uint64_t>(nanoseconds / 100);
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

}  // namespace qv::os
