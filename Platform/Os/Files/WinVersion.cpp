/*
 * Derives the Windows version from the registry on every call and tests administrator rights by
 * trying to open the machine key for writing.
 */
#include "QvWinVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvRegKey.h"

namespace qv::os {

BOOL GetVersionEx(OSVERSIONINFOA* info) {
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = {sizeof *info, 5, 1, 2600, VER_PLATFORM_WIN32_NT, {}};
  RegKey key;
  unsigned major = 0, minor = 0, build = 0;
  // The Windows 9x value is asked first and wins when both keys exist. Two numbers suffice: "4.10"
  // leaves the build at 0.
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion") == ERROR_SUCCESS &&
      std::sscanf(key.ReadString("VersionNumber").c_str(), "%u.%u.%u", &major, &minor, &build) >= 2) {
    *info = {sizeof *info, major, minor, build & 0xFFFF, VER_PLATFORM_WIN32_WINDOWS, {}};
  } else if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion") == ERROR_SUCCESS &&
             std::sscanf(key.ReadString("CurrentVersion").c_str(), "%u.%u", &major, &minor) == 2) {
    build = static_cast<unsigned>(std::strtoul(key.ReadString("CurrentBuildNumber", "0").c_str(), nullptr, 10));
    *info = {sizeof *info, major, minor, build, VER_PLATFORM_WIN32_NT, {}};
  }
  return TRUE;
}

BOOL IsUserAnAdmin() {
  HKEY machine = nullptr;
  // Asking for KEY_SET_VALUE tests the right without writing anything; the handle has served its
  // purpose once opened.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_SET_VALUE, &machine) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(machine);
  return TRUE;
}

}  // namespace qv::os
