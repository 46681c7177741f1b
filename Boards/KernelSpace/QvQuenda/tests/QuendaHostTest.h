// QvQuendaWdm in the kernel host: the package's registry entries with the first family's files,
// then the high-speed family's shipped files.
#pragma once

#include <fstream>

#include "DriverHostTest.h"
#include "KarstPackage.h"
#include "QvFirmwareTool.h"
#include "QvRegKey.h"
#include "QvRoot.h"

namespace qv::kdrv::test {

class QuendaHostTest : public DriverHostTest {
 protected:
  // Whether commits calibrate the front ends (else NeverCalibrateDc: the DC offsets alone), as
  // the tests of the front ends' calibration and of the external trigger's ask.
  virtual bool CalibrateFrontEnds() const { return false; }
  bool InstallPackage() override {
    if (!InstallKarstPackage()) return false;
    if (!CalibrateFrontEnds()) {
      os::RegKey key;
      if (key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvQuenda\\Parameters") != os::ERROR_SUCCESS) {
        return false;
      }
      key.WriteDword("NeverCalibrateDc", 1);
    }
    for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) {
      std::ofstream(os::DriversDir() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return true;
  }
};

}  // namespace qv::kdrv::test
