// Installation media and a kernel host for the co-installer tests: drive E: is a CD-ROM holding
// E:\Drivers\Board\board.inf (the test device, driven by the test driver, with a co-installer)
// and the setup stand-in E:\Drivers\Setup.exe, which records its arguments in QV_ROOT/setup-runs
// and ends with the code in QV_ROOT/setup-exit (0 without it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestHost.h"

namespace qv::cisupport::test {

class CoInstallTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test INF naming coInstaller ("QvGorseCI.dll"), its driver service of that type (an INF
  // number: 0x1 is a kernel driver).
  static std::string TestInf(const std::string& coInstaller, const std::string& serviceType = "0x1");
  // A program at path below the root that records its arguments and ends with the chosen code.
  static void WriteSetupStandIn(const std::filesystem::path& relative);
  // The arguments of each setup run so far, one list per run.
  static std::vector<std::vector<std::string>> SetupRuns();
  // The formatted messages of the source's events in the Application log, oldest first.
  static std::vector<std::string> Events();
  static bool MarkerSet(const std::string& coInstaller);

  kernelhost::test::TestHost host;
};

}  // namespace qv::cisupport::test
