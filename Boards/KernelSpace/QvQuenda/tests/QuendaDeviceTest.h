// The high-speed board device in the test process on simulated Quenda boards: the fixture of the
// device suites (Common/tests' BoardTest with the family and a board that counts its interrupts).
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "BoardFixture.h"
#include "QvFirmwareTool.h"
#include "QvQuendaDevice.h"
#include "QvQuendaFamily.h"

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
  // The shipped files with one 32-bit word of the image file changed.
  static void InstallFiles(size_t patchedWord = 0, uint32_t value = 0) {
    for (auto [name, bytes] : tools::firmware::HighSpeedFiles()) {
      if (patchedWord && name == "QvQuenda.qvi") std::memcpy(bytes.data() + 4 * patchedWord, &value, 4);
      InstallFile(name, bytes);
    }
  }
};

}  // namespace qv::kdrv::test
