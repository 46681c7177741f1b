// The computer: every machine-wide object of the system lives below one root directory, named by
// the environment variable QV_ROOT (default /var/lib/lumatrace). Two roots never see each other.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace qv::os {

inline constexpr const char* kDefaultRoot = "/var/lib/lumatrace";

// The root directory, created on first use.
std::filesystem::path RootDir();

// Areas of the root, each created on first use.
std::filesystem::path RegistryDir();  // registry store (HKLM and the per-user hive)
std::filesystem::path DriversDir();   // the system drivers directory: firmware, library, calibration files
std::filesystem::path MachineDir();   // the simulated computer: slots, chains, flash and EEPROM contents
std::filesystem::path RunDir();       // named objects: regions, events, mutexes, device sockets, pid files
std::filesystem::path LogDir();       // event logs (below: kLogDirMode, in run/'s group)

// Access to run/. The objects below it (shared regions, named events, mutexes and semaphores,
// device sockets) are used by every process of the package's users, whichever user made them:
// a service that runs as root and the applications of ordinary users share them. So:
// - run/ and every directory below it is setgid and group-writable (kRunDirMode): whatever is
//   made below run/ belongs to run/'s group, the group of the package's users;
// - every object is made group-readable and -writable (kRunObjectMode);
// both whatever the umask of the process that makes them. A run/ that a program makes gets that
// program's group; the installer gives it the package's group (chgrp <group> <root>/run), and
// the administrator decides who uses the systems by that group's members.
inline constexpr mode_t kRunDirMode = 02770;
inline constexpr mode_t kRunObjectMode = 0660;

// The event logs are the package's users' too, and theirs alone: their drivers' record of a
// failed update must not be emptied or forged by another account. log/ is made setgid in run/'s
// group (kLogDirMode) and every log file is kLogFileMode in that group; the programs of a user
// outside the group write no events.
inline constexpr mode_t kLogDirMode = 02770;
inline constexpr mode_t kLogFileMode = 0660;
// The group of run/: the package's users (the group log files are made in).
gid_t PackageGroup();
// Gives a file of the package's users (a lock, a log) PackageGroup() and `mode`, whatever the
// umask, also one an older version left open to every account. Who may not change them leaves
// them as they are.
void KeepToPackageGroup(int fd, mode_t mode);

// The directory `relative` below run/, made with kRunDirMode (parents too) when missing.
std::filesystem::path RunSubdir(const std::filesystem::path& relative);
// Gives an object just made below run/ the mode kRunObjectMode; false when that is refused (an
// object another user made keeps the mode its maker gave it).
bool ShareRunObject(int fd);
bool ShareRunObject(const std::filesystem::path& path);

}  // namespace qv::os
