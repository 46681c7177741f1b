// QvTansyWdm in the kernel host for the family's tests: the older families' host fixture with the
// family's token, the EEPROM images of the model, and the records the tests send.
#pragma once

#include <string>
#include <utility>

#include "QvRegKey.h"
#include "QvSimTansy.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::tansy::test {

using rk300::test::Client;
using rk300::test::LoggedWrite;
using rk300::test::Values;

class TansyHostTest : public rk300::test::FamilyHostTest {
 protected:
  TansyHostTest() : FamilyHostTest("QvTansy") {}
  // Registry entries the package does not ship, written before StartHost (whose import keeps them):
  // a PCI id served by the driver, and a value of the driver's Parameters key.
  static void ServeDevice(const std::string& id) {
    os::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_" + id), os::ERROR_SUCCESS);
    key.WriteString("Service", "QvTansy");
  }
  static void SetParameter(const std::string& name, uint32_t value) {
    os::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTansy\\Parameters"), os::ERROR_SUCCESS);
    key.WriteDword(name, value);
  }
  // An EEPROM image file in the root; the slot attribute that loads it.
  static std::string Eeprom(const sim::tansy::EepromContents& contents, const std::string& name) {
    return " eeprom_image=" + WordsFile(sim::tansy::EepromImage(contents), name);
  }
  // An image with automatic calibration off (option bit 15) and every code distinct.
  static sim::tansy::EepromContents DistinctCodes(unsigned bits) {
    sim::tansy::EepromContents contents;
    contents.bits = bits;
    contents.options = 0x10123 | 0x8000;
    for (unsigned block = 0; block < 2; ++block) {
      for (unsigned group = 0; group < 4; ++group) {
        for (unsigned r = 0; r < 7; ++r) contents.codes[block][group][r] = static_cast<uint16_t>(1000 + 100 * block + 10 * group + r);
      }
    }
    return contents;
  }
  int32_t SetAcquisition(Client& system, int64_t rate, uint32_t mode, int64_t depth = 1024, uint32_t segments = 1) {
    QVACQUISITIONCONFIG a = Acquisition(rate, mode, depth, depth, segments);
    return system.Set(QV_PARAM_ACQUISITION, &a);
  }
};

}  // namespace qv::kdrv::rk300::tansy::test
