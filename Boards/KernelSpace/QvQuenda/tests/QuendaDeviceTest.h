// The high-speed board device in the test process on simulated Quenda boards: the fixture of the
// device suites (Common/tests' BoardTest with the family and a board that counts its interrupts).
#pragma once

#include <atomic>
#include <string>

#include "BoardFixture.h"
#include "QvFirmwareTool.h"
#include "QvQuendaDevice.h"
#include "QvQuendaFamily.h"
#include "QvSimQuenda.h"

namespace qv::kdrv::test {

using quenda::CQuendaDevice;
using quenda::QUENDA_ENGINE;

// A board that counts the interrupts it claimed and the DPCs that ran.
class CountingDevice final : public CQuendaDevice {
 public:
  using CQuendaDevice::CQuendaDevice;
  bool InterruptService() override {
    const bool claimed = CQuendaDevice::InterruptService();
    if (claimed) ++claims;
    return claimed;
  }
  void InterruptDpc() override {
    CQuendaDevice::InterruptDpc();
    ++dpcs;
  }
  std::atomic<int> claims{0}, dpcs{0};
};

class QuendaDeviceTest : public BoardTest {
 protected:
  QuendaDeviceTest() : BoardTest(FamilyMaking<CountingDevice>(quenda::kQuendaFamily), "Quenda") {}
  CountingDevice& StartBoard(const std::string& attributes = "") {
    return static_cast<CountingDevice&>(Start(0, attributes));
  }
  // A board whose inputs are connected as the reset's defaults leave them, in a mode and rate.
  CQuendaDevice& StartCalibrating(unsigned slot = 0, const std::string& attributes = "", uint32_t mode = 0x2,
                                  int64_t rate = 1'000'000'000);
  // The shipped files, the image file's add-on image of addonSize bytes when one is given.
  static void InstallFiles(uint32_t addonSize = 0) {
    for (const auto& [name, bytes] : tools::firmware::HighSpeedFiles()) InstallFile(name, bytes);
    if (!addonSize) return;
    const sim::quenda::Profile defaults;
    const uint32_t addonVersion = defaults.addonImage.version;
    InstallFile("QvQuenda.qvi", tools::firmware::ImageFile(
                                    "t", QVI_FORMAT_VERSION_2,
                                    {{sim::quenda::kBaseTarget, defaults.images[0].version, 0, 0},
                                     {sim::quenda::kAddonTarget, addonVersion, addonVersion, 0, addonSize}}));
  }
};

}  // namespace qv::kdrv::test
