// Error reporting of the OS layer, shaped like the Windows last-error value: a failing call
// returns its failure value (0 handle, false, WAIT_FAILED, nullptr) and leaves a code, and a text
// with the detail a caller may need (the loader's reason, the failing system call), in the calling
// thread's last error.
#pragma once

#include <cstdint>
#include <string>

namespace qv::os {

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;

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
uint32_t ErrorFromErrno(int err);
}  // namespace detail

}  // namespace qv::os
