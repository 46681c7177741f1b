// The package as the kernel-host tests of QvKarstWdm install it in their root: the registry
// entries the package ships and the first family's firmware files in the drivers directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>

#include "QvFirmwareTool.h"
#include "QvRegText.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

// False when the registry entries do not import.
inline bool InstallKarstPackage() {
  std::ifstream file(QV_REGISTRY_FILE);
  std::stringstream text;
  text << file.rdbuf();
  os::RegImportError importError;
  if (os::RegImportText(text.str(), &importError) != os::ERROR_SUCCESS) return false;
  std::filesystem::create_directories(os::DriversDir());
  for (const auto& [name, bytes] : tools::firmware::FirstFamilyFiles()) {
    std::ofstream(os::DriversDir() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return true;
}

}  // namespace qv::kdrv::test
