/*
 * Builds the simulated drive E: with a test INF and a setup script, starts the kernel host, and
 * reads back what a test left behind. The script and the readers share two files below the root:
 * the script appends its arguments to setup-runs, which SetupRuns parses, and takes its exit code
 * from setup-exit, which a test may write. Events and MarkerSet read the event log and the
 * registry instead.
 */
#include "CoInstallFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvWinPath.h"
#include "VeskCISupport.h"

namespace qv::cisupport::test {

namespace fs = std::filesystem;

// The media is complete before the host starts. A failed mount ends SetUp at once, and the test
// body is then not run.
void CoInstallTest::SetUp() {
  ASSERT_TRUE(os::MountDrive('E', os::DRIVE_CDROM));
  fs::create_directories(os::RootDir() / "drives" / "e" / "Drivers" / "Board");
  std::ofstream(os::RootDir() / "drives" / "e" / "Drivers" / "Board" / "board.inf") << TestInf("QvGorseCI.dll");
  WriteSetupStandIn("drives/e/Drivers/Setup.exe");
  std::string error;
  ASSERT_TRUE(host.Start("", {}, &error)) << error;
}

void CoInstallTest::TearDown() {
  std::string status;
  // A test may have stopped the host itself, so the violation count is asked for only while it
  // still answers.
  if (host.running() && host.control.Ok("status", &status)) {
    EXPECT_NE(status.find("violations=0 "), std::string::npos) << status;
  }
  EXPECT_TRUE(host.Stop()) << host.Output();
}

// The service type is inserted as it is, so a test can pass a number that the installer has to
// reject. Source 1 carries the disk name and tag file that the media root tests expect.
std::string CoInstallTest::TestInf(const std::string& coInstaller, const std::string& serviceType) {
  return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=VeskDeviceClass\r\n"
         "ClassGuid={B8E4D1F0-2C6A-4F93-A5D8-17C3E09F6B24}\r\nProvider=%Vesk%\r\n"
         "[SourceDisksNames]\r\n1 = %Disk%, Test.tag,,\r\n"
         "[Manufacturer]\r\n%Vesk% = Vesk\r\n"
         "[Vesk]\r\n%Board% = Test_Install, PCI\\VEN_5156&DEV_7E57\r\n"
         "[Test_Install.Services]\r\nAddService = QvTestWdm, 2, Test_Service\r\n"
         "[Test_Service]\r\nServiceType = " + serviceType + "\r\nStartType = 3\r\nErrorControl = 1\r\nServiceBinary = %12%\\QvTestWdm.sys\r\n"
         "[Test_Install.CoInstallers]\r\nAddReg = Test_CoInstallers\r\n"
         "[Test_CoInstallers]\r\nHKR,,CoInstallers32,0x00010000,\"" +
         coInstaller +
         ",CI_EntryPoint\"\r\n"
         "[Strings]\r\nVesk = \"Vesk\"\r\nDisk = \"Lumatrace test media\"\r\nBoard = \"Vesk test board\"\r\n";
}

void CoInstallTest::WriteSetupStandIn(const fs::path& relative) {
  const fs::path path = os::RootDir() / relative;
  fs::create_directories(path.parent_path());
  // Writes one line per argument and then "---", so a run without arguments still leaves a trace.
  std::ofstream(path) << "#!/bin/sh\n"
                         "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >> \"$QV_ROOT/setup-runs\"\n"
                         "exit $(cat \"$QV_ROOT/setup-exit\" 2>/dev/null || echo 0)\n";
  // Mode 0755: group and others may not write, which CompleteSetup demands of a program it runs.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::vector<std::vector<std::string>> CoInstallTest::SetupRuns() {
  // Each "---" opens the next list, so "A", "B", "---" gives {A, B} and an empty list, which is
  // dropped at the end. A missing file leaves just the initial list, and the result is empty.
  std::vector<std::vector<std::string>> runs(1);
  std::ifstream in(os::RootDir() / "setup-runs");
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      runs.emplace_back();
    } else {
      runs.back().push_back(line);
    }
  }
  runs.pop_back();
  return runs;
}

std::vector<std::string> CoInstallTest::Events() {
  std::vector<std::string> messages;
  os::EventLogReader reader("Application");
  os::EventRecord record;
  while (reader.Next(record)) {
    if (record.source != kEventSource) continue;
    messages.push_back(os::FormatEventMessage(record, "Application").value_or("<no text>"));
  }
  // The reader delivers the newest record first.
  std::reverse(messages.begin(), messages.end());
  return messages;
}

bool CoInstallTest::MarkerSet(const std::string& coInstaller) {
  os::RegKey key;
  os::DWORD value = 0;
  return key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\InstalledDriver") == os::ERROR_SUCCESS &&
         key.QueryDword(coInstaller, value) == os::ERROR_SUCCESS && value == 1;
}

}  // namespace qv::cisupport::test
