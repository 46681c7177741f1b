// Which Windows the computer is, and whether the process is its administrator.
//
// The computer is Windows NT 5.1 unless its registry says otherwise where Windows keeps its
// version: "VersionNumber" ("4.10.1998") of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion makes it
// a Windows 9x system (platform 1), else "CurrentVersion" ("4.0") and "CurrentBuildNumber" of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion give the NT version.
#pragma once

#include "QvWinBase.h"

namespace qv::os {

inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

// FALSE with ERROR_INVALID_PARAMETER unless dwOSVersionInfoSize is sizeof(OSVERSIONINFOA).
BOOL GetVersionEx(OSVERSIONINFOA* info);

// The process is the computer's administrator: it may write HKEY_LOCAL_MACHINE of its root.
BOOL IsUserAnAdmin();

}  // namespace qv::os
