// QvQuendaWdm in the kernel host: the package's registry entries with the first family's files,
// then the high-speed family's shipped files.
#pragma once

#include <fstream>

#include "DriverHostTest.h"
#include "KarstPackage.h"
#include "QvFirmwareTool.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

class QuendaHostTest : public DriverHostTest {
 protected:
  bool InstallPackage() override {
    if (!InstallKarstPackage()) return false;
    for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) {
      std::ofstream(os::DriversDir() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return true;
  }
};

}  // namespace qv::kdrv::test
