// The computer: every machine-wide object of the system lives below one root directory, named by
// the environment variable QV_ROOT (default /var/lib/lumatrace). Two roots never see each other.
#pragma once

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
std::filesystem::path LogDir();       // event logs

}  // namespace qv::os
