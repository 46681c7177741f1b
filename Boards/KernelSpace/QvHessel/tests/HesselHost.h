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
using rk300::test::LoggedWrite;
using rk300::test::Values;

class HesselHostTest : public rk300::test::FamilyHostTest {
 protected:
  HesselHostTest() : FamilyHostTest("QvHessel") {}
  // An EEPROM image file in the root; the slot attribute that loads it.
  static std::string Eeprom(const sim::hessel::EepromContents& contents, const std::string& name) {
    return " eeprom_image=" + WordsFile(sim::hessel::EepromImage(contents), name);
  }
};

}  // namespace qv::kdrv::rk300::hessel::test
