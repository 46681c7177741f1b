// The Windows file calls on the computer's drives (paths as QvWinPath.h maps them): listing a
// folder by pattern, deleting files, the read-only attribute, and whether a file is a program.
#pragma once

#include <string_view>

#include "QvWinBase.h"
#include "QvWinPath.h"

namespace qv::os {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// GetBinaryType kinds.
inline constexpr DWORD SCS_32BIT_BINARY = 0;
inline constexpr DWORD SCS_64BIT_BINARY = 6;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320);

// A listing in progress; FindClose ends it.
struct FindListing;
using HFIND = FindListing*;

// Lists the entries of a folder whose names match the last component of pattern ('*' and '?',
// without regard to case; "*" and "*.*" match every name), in the folder's own order (read as
// the listing goes on, as Windows does), without "." and "..".
// nullptr with ERROR_FILE_NOT_FOUND when nothing matches (ERROR_PATH_NOT_FOUND without the folder).
// Names longer than MAX_PATH - 1 are left out. A symbolic link is reported as itself
// (FILE_ATTRIBUTE_REPARSE_POINT), never followed.
HFIND FindFirstFile(const char* pattern, WIN32_FIND_DATAA* data);
// FALSE with ERROR_NO_MORE_FILES at the end.
BOOL FindNextFile(HFIND find, WIN32_FIND_DATAA* data);
BOOL FindClose(HFIND find);

inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

// Deletes a file: ERROR_FILE_NOT_FOUND when there is none, ERROR_ACCESS_DENIED for a folder or a
// read-only file.
BOOL DeleteFile(const char* path);
// FILE_ATTRIBUTE_READONLY takes every write permission away; any other attributes give the owner
// write permission back.
BOOL SetFileAttributes(const char* path, DWORD attributes);
DWORD GetFileAttributes(const char* path);
// TRUE for a regular file that may be executed (*type SCS_64BIT_BINARY).
BOOL GetBinaryType(const char* path, DWORD* type);

// Matches name against a pattern of '*' (any run of characters) and '?' (any one character):
// pieces in order, without overlap. ignoreCase folds ASCII letters.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreCase);

}  // namespace qv::os
