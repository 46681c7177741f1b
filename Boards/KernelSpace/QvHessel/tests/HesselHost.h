// QvHesselWdm in the kernel host for the family's tests: the older families' host fixture with
// the family's token, and the model's decoded front end.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QvEventLog.h"
#include "QvRoot.h"
#include "QvSimHessel.h"
#include "Rk300FamilyHost.h"

namespace qv::kdrv::rk300::hessel::test {

using rk300::test::Client;
using rk300::test::Values;

class HesselHostTest : public rk300::test::FamilyHostTest {
 protected:
  HesselHostTest() : FamilyHostTest("QvHessel") {}
  // An EEPROM image file in the root; the slot attribute that loads it.
  static std::string Eeprom(const sim::hessel::EepromContents& contents, const std::string& name) {
    return " eeprom_image=" + WordsFile(sim::hessel::EepromImage(contents), name);
  }
  // The system's board type and name.
  static std::pair<uint32_t, std::string> Identity(Client& system) {
    QVSYSTEMINFO info{};
    EXPECT_TRUE(system.Request(IOCTL_QV_GET_SYSTEM_INFO, nullptr, 0, &info, sizeof info));
    return {info.BoardType, info.BoardName};
  }
  int32_t SetTrigger(Client& system, int32_t source, uint32_t condition, int32_t level) {
    struct {
      uint32_t count;
      QVTRIGGERCONFIG rows[1];
    } triggers{1, {{48, 1, condition, level, source, 1, 2000, 50, {}}}};
    return system.Set(QV_PARAM_TRIGGERS, &triggers);
  }
  int32_t SetChannel(Client& system, uint32_t channel, uint32_t range, uint32_t coupling = 1, uint32_t impedance = 50,
                     uint32_t calibrationControl = 0) {
    struct {
      uint32_t count;
      QVCHANNELCONFIG rows[1];
    } channels{1, {{32, channel, coupling, range, impedance, 0, 0, calibrationControl}}};
    return system.Set(QV_PARAM_CHANNELS, &channels);
  }
};

}  // namespace qv::kdrv::rk300::hessel::test
