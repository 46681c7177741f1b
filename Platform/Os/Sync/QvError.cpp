/*
 * Keeps one error code and one optional detail text per thread, and translates between errno
 * values, codes and messages. Failing calls write both through SetError, mostly by way of
 * SetErrnoError, which derives the code from errno and builds the text from the call's name.
 * SetLastError writes a code alone and empties the text. Readers take the code from GetLastError,
 * or a message from GetLastErrorText, which falls back to the fixed table when no detail was
 * stored. Nothing here is shared between threads, so no lock is needed, but an error must be read
 * on the thread that failed, before a later call replaces it.
 */
#include "QvError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace qv::os {
namespace {

// Trivially destructible: a thread's last error can still be set after the thread's own
// destructors ran (the main thread's run before the exit handlers that may fail a call), so it
// must not own memory. A longer detail text is cut.
struct LastError {
  uint32_t code = ERROR_SUCCESS;
  // Always NUL-terminated; an empty text means that no detail was recorded and the code's standard
  // text applies.
  char text[512] = {};
};

static_assert(std::is_trivially_destructible_v<LastError>);

// constinit demands constant initialisation, so the value is ready in every thread without a
// constructor having to run first.
thread_local constinit LastError tlsLastError;

struct ErrorText {
  uint32_t code;
  const char* text;
};

// Searched from the top by SystemErrorText, so the order matters only if a code were listed twice.
// A code may be left out: ERROR_GEN_FAILURE has no row and gets the generic sentence.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The object does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open descriptors."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INVALID_NAME, "The name is invalid."},
    {ERROR_MOD_NOT_FOUND, "The module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The symbol could not be found."},
    {ERROR_BAD_PATHNAME, "The object name contains a path separator."},
    {ERROR_ALREADY_EXISTS, "The object already existed."},
    {ERROR_FILENAME_EXCED_RANGE, "The name is too long."},
    {ERROR_NOT_OWNER, "The caller does not own the mutex."},
    {ERROR_TOO_MANY_POSTS, "The semaphore would exceed its maximum count."},
    {ERROR_DLL_INIT_FAILED, "The module's attach step refused the load."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file."},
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

uint32_t GetLastError() { return tlsLastError.code; }

void SetLastError(uint32_t code) {
  tlsLastError.code = code;
  // Without this, GetLastErrorText would pair the new code with the detail of an earlier failure.
  tlsLastError.text[0] = '\0';
}

std::string SystemErrorText(uint32_t code) {
  for (const auto& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return "The operation failed.";
}

std::string GetLastErrorText() {
  // The detail wins over the table. After SetErrnoError("poll", ENOMEM) the text starts with
  // "poll: "; after SetLastError(ERROR_NOT_ENOUGH_MEMORY) it is "Not enough memory."
  return tlsLastError.text[0] == '\0' ? SystemErrorText(tlsLastError.code) : std::string(tlsLastError.text);
}

// Several errno values can share a code, so the mapping cannot be reversed; the strerror part that
// SetErrnoError adds to the text keeps them apart.
uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // The per-process and the system-wide descriptor limit give the same code.
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    // An exhausted quota is reported like a full disk.
    case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    // Any errno without a case ends here, EBUSY and ETIMEDOUT among them, so WaitForMutex handles
    // those two itself.
    default: return ERROR_GEN_FAILURE;
  }
}

namespace detail {

void SetError(uint32_t code, std::string text) {
  tlsLastError.code = code;
  // One byte is kept for the terminator: of a 600-byte text 511 bytes are copied and the NUL goes
  // to index 511.
  const size_t length = std::min(text.size(), sizeof tlsLastError.text - 1);
  std::memcpy(tlsLastError.text, text.data(), length);
  tlsLastError.text[length] = '\0';
}

// err is taken by value, so building the string cannot disturb it. Callers pass errno before any
// cleanup such as close, which could change it.
void SetErrnoError(const char* what, int err) {
  SetError(ErrorFromErrno(err), std::string(what) + ": " + std::strerror(err));
}

}  // namespace detail
}  // namespace qv::os
