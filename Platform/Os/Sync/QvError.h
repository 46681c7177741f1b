// Error reporting of the OS layer, shaped like the Windows last-error value: a failing call
// returns its failure value (0 handle, false, WAIT_FAILED, nullptr) and leaves a code, and a text
// with the detail a caller may need (the loader's reason, the failing system call), in the calling
// thread's last error.
#pragma once

#include <cstdint>
#include <string>

namespace qv::os {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_BAD_COMMAND = 22;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_CANTREAD = 1012;
inline constexpr uint32_t ERROR_CANTWRITE = 1013;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;
inline constexpr uint32_t ERROR_EVENTLOG_FILE_CORRUPT = 1500;
inline constexpr uint32_t ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;

// The standard text of an error code ("Access is denied."); a generic text for a code without one.
std::string SystemErrorText(uint32_t code);

// The error code that stands for an errno value.
uint32_t ErrorFromErrno(int err);

// The calling thread's last error code.
uint32_t GetLastError();
// Sets the code; the text becomes the code's standard text.
void SetLastError(uint32_t code);
// The calling thread's last error as text: the detail recorded with the code (for a failed
// LoadModule the loader's reason), or the code's standard text.
std::string GetLastErrorText();

namespace detail {
// Records a failure with its detail text.
void SetError(uint32_t code, std::string text);
// Records the failure of a system call from errno: "<what>: <strerror>".
void SetErrnoError(const char* what, int err);
// Sets the last error and answers false: the failing return of a call of the Windows API.
inline bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}
}  // namespace detail

}  // namespace qv::os
