// Drives and Windows paths of the computer: what "C:\Windows\inf\oem3.inf" or "E:\Drivers\Setup.exe"
// names below the root, and the calls that tell a program where Windows and its drives are.
//
// - Each drive letter is a directory below QV_ROOT/drives/ ("e" for E:); its kind is a line
//   "<letter> fixed|cdrom|removable" of QV_ROOT/drives/drives.conf (a drive without a line is
//   fixed). C: always exists and is fixed.
// - "C:\Windows" is the root itself: "C:\Windows\System32\Drivers" is the drivers directory
//   (DriversDir()), "C:\Windows\inf" is QV_ROOT/inf, "C:\Windows\System32" is QV_ROOT/System32,
//   any other folder of the Windows directory the root's folder of that name.
// - Components match existing files and folders without regard to case; a component that does not
//   exist keeps the case it is given in (a file about to be made).
// - No path leaves the root: ".." is refused, and so is every symbolic link met on the way (the
//   drive folders included).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QvWinBase.h"

namespace qv::os {

using UINT = uint32_t;

// GetDriveType answers.
inline constexpr UINT DRIVE_UNKNOWN = 0;
inline constexpr UINT DRIVE_NO_ROOT_DIR = 1;
inline constexpr UINT DRIVE_REMOVABLE = 2;
inline constexpr UINT DRIVE_FIXED = 3;
inline constexpr UINT DRIVE_CDROM = 5;

inline constexpr DWORD MAX_PATH = 260;

// The folder of drive letter's contents (made for C:), and its kind recorded in drives.conf.
// False when the letter is no letter or the folder cannot be made.
bool MountDrive(char letter, UINT type);

// The file a Windows path names; nullopt with the last error set (ERROR_BAD_PATHNAME for a path
// without a drive or with "..", ERROR_PATH_NOT_FOUND for a drive that does not exist,
// ERROR_ACCESS_DENIED for a symbolic link on the way).
std::optional<std::filesystem::path> HostPath(std::string_view windowsPath);

// The Windows path of a file below the root (the inverse of HostPath); nullopt for a path
// elsewhere.
std::optional<std::string> WindowsPathOf(const std::filesystem::path& hostPath);

// "C:\WINDOWS" and "C:\WINDOWS\System32". Both copy the text with its terminator when it fits in
// size characters and return its length; otherwise they return the size needed.
UINT GetWindowsDirectory(char* buffer, UINT size);
UINT GetSystemDirectory(char* buffer, UINT size);
// The process's current directory as a Windows path; 0 with ERROR_PATH_NOT_FOUND when it does not
// lie below the root.
DWORD GetCurrentDirectory(DWORD size, char* buffer);

// "C:\<nul>E:\<nul><nul>": every drive, in letter order. The length without the last terminator,
// or the size needed when it does not fit.
DWORD GetLogicalDriveStrings(DWORD size, char* buffer);
// The kind of the drive whose root is given ("E:\" or "E:").
UINT GetDriveType(const char* rootPath);

}  // namespace qv::os
