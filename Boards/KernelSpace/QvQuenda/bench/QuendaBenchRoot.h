// The root a high-speed benchmark's kernel host runs in: the package with the family's files.
#pragma once

#include <cstdio>
#include <string>

#include "KarstPackage.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

inline bool InstallHighSpeedRoot(std::string* error) {
  if (!InstallKarstPackage()) {
    *error = "the package does not install";
    return false;
  }
  for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) {
    std::FILE* file = std::fopen((os::DriversDir() / name).c_str(), "wb");
    if (!file) {
      *error = "the drivers directory is not writable";
      return false;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  return true;
}

}  // namespace qv::kdrv::test
