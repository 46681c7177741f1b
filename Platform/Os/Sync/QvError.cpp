#include "QvError.h"

#include <cerrno>
#include <cstring>

namespace qv::os {
namespace {

struct LastError {
  uint32_t code = ERROR_SUCCESS;
  std::string text;
};

thread_local LastError tlsLastError;

const char* StandardText(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The object does not exist.";
    case ERROR_TOO_MANY_OPEN_FILES: return "Too many open descriptors.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_INVALID_NAME: return "The name is invalid.";
    case ERROR_MOD_NOT_FOUND: return "The module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The symbol could not be found.";
    case ERROR_BAD_PATHNAME: return "The object name contains a path separator.";
    case ERROR_ALREADY_EXISTS: return "The object already existed.";
    case ERROR_FILENAME_EXCED_RANGE: return "The name is too long.";
    case ERROR_NOT_OWNER: return "The caller does not own the mutex.";
    case ERROR_TOO_MANY_POSTS: return "The semaphore would exceed its maximum count.";
    case ERROR_DLL_INIT_FAILED: return "The module's attach step refused the load.";
    default: return "The operation failed.";
  }
}

}  // namespace

uint32_t GetLastError() { return tlsLastError.code; }

void SetLastError(uint32_t code) {
  tlsLastError.code = code;
  tlsLastError.text.clear();
}

std::string GetLastErrorText() {
  return tlsLastError.text.empty() ? StandardText(tlsLastError.code) : tlsLastError.text;
}

namespace detail {

void SetError(uint32_t code, std::string text) {
  tlsLastError.code = code;
  tlsLastError.text = std::move(text);
}

uint32_t ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

void SetErrnoError(const char* what, int err) {
  SetError(ErrorFromErrno(err), std::string(what) + ": " + std::strerror(err));
}

}  // namespace detail
}  // namespace qv::os
