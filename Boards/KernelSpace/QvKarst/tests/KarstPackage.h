// The package as the kernel-host tests of the new-generation drivers install it in their root:
// the registry entries the package ships and a family's firmware files in the drivers directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QvFirmwareTool.h"
#include "QvRegText.h"
#include "QvRegistry.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

// The package's registry entries and the given firmware files: false when the entries do not
// import.
inline bool InstallPackageWithFiles(const std::map<std::string, std::vector<uint8_t>>& files) {
  std::ifstream file(QV_REGISTRY_FILE);
  std::stringstream text;
  text << file.rdbuf();
  os::RegImportError importError;
  if (os::RegImportText(text.str(), &importError) != os::ERROR_SUCCESS) return false;
  std::filesystem::create_directories(os::DriversDir());
  for (const auto& [name, bytes] : files) {
    std::ofstream(os::DriversDir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return true;
}

// A fresh machine for a service's package: every test of a process shares its root, so the slots'
// flash and EEPROM are made anew from the test's own attributes and the driver's parameters are
// the shipped ones, not those an earlier test set. False when the parameters do not go.
inline bool ForgetMachine(const std::string& service) {
  std::filesystem::remove_all(os::MachineDir());
  const os::LSTATUS deleted =
      os::RegDeleteTree(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + service + "\\Parameters").c_str());
  return deleted == os::ERROR_SUCCESS || deleted == os::ERROR_FILE_NOT_FOUND;
}

// With the first family's firmware files.
inline bool InstallKarstPackage() { return InstallPackageWithFiles(tools::firmware::FirstFamilyFiles()); }
// The same on a fresh machine.
inline bool InstallFreshKarstPackage() { return ForgetMachine("QvKarst") && InstallKarstPackage(); }

// With the eight-channel family's firmware files, on a fresh machine.
inline bool InstallFerroxPackage() {
  return ForgetMachine("QvFerrox") && InstallPackageWithFiles(tools::firmware::EightChannelFiles());
}

}  // namespace qv::kdrv::test
