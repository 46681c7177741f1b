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

// With the first family's firmware files.
inline bool InstallKarstPackage() { return InstallPackageWithFiles(tools::firmware::FirstFamilyFiles()); }

// With the eight-channel family's firmware files.
inline bool InstallFerroxPackage() { return InstallPackageWithFiles(tools::firmware::EightChannelFiles()); }

}  // namespace qv::kdrv::test
