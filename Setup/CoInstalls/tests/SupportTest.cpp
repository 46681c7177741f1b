// VeskCISupport: the event source, the events, the media root and the setup program.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "CoInstallFixture.h"
#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvWinPath.h"
#include "VeskCISupport.h"

namespace qv::cisupport::test {
namespace {

namespace fs = std::filesystem;

// Uses no fixture and makes no call first: having the library loaded must be enough to register
// the source.
TEST(Support, TheSourceIsRegisteredWithTheLibrarysOwnFile) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&ReportLogEvent), &info), 0);
  char own[PATH_MAX];
  ASSERT_NE(::realpath(info.dli_fname, own), nullptr);
  os::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VeskCoInstaller"),
            os::ERROR_SUCCESS);
  // The path is compared in resolved form, since the registration stores the result of realpath.
  EXPECT_EQ(key.ReadString("EventMessageFile"), own);
  EXPECT_EQ(key.ReadDword("TypesSupported", 0), 7u);
}

TEST(Support, EventsTakeTheirTypeFromTheirId) {
  // A null message stands for an id outside the message table: the event must still be logged, as
  // a success, but has no text.
  const struct {
    os::DWORD id;
    os::WORD type;
    const char* message;
  } cases[] = {
      {kSetupInstalled, os::EVENTLOG_INFORMATION_TYPE, "Setup was installed. QvGorseCI.dll\r\n"},
      {kDeviceAlreadyInstalled, os::EVENTLOG_INFORMATION_TYPE, "Device was already installed. QvGorseCI.dll\r\n"},
      {kSetupNotFound, os::EVENTLOG_ERROR_TYPE, "Setup was not found. QvGorseCI.dll\r\n"},
      {kKeyNotCreated, os::EVENTLOG_ERROR_TYPE, "Unable to create key or key was not present. QvGorseCI.dll\r\n"},
      {kSetupEndedWithError, os::EVENTLOG_ERROR_TYPE, "Setup ended with an error. QvGorseCI.dll\r\n"},
      {0x00020099, os::EVENTLOG_SUCCESS, nullptr},
  };
  for (const auto& c : cases) {
    ReportLogEvent("QvGorseCI.dll", c.id);
    os::EventLogReader reader("Application");
    os::EventRecord record;
    // The reader starts with the newest record, so the first one it returns is the event just
    // reported. A new reader is opened in each round for that reason.
    ASSERT_TRUE(reader.Next(record));
    EXPECT_EQ(record.source, kEventSource);
    EXPECT_EQ(record.eventId, c.id);
    EXPECT_EQ(record.eventType, c.type) << std::hex << c.id;
    EXPECT_EQ(record.strings, std::vector<std::string>{"QvGorseCI.dll"});
    // The text comes from the message file registered for the source, so this also checks that the
    // table can be found through it.
    const auto message = os::FormatEventMessage(record, "Application");
    if (c.message) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_FALSE(message);
    }
  }
  // Of 300 characters, 255 must remain. The text is cut, and the event is still reported.
  ReportLogEvent(std::string(300, 'x').c_str(), kSetupInstalled);
  os::EventLogReader reader("Application");
  os::EventRecord record;
  ASSERT_TRUE(reader.Next(record));
  EXPECT_EQ(record.strings[0].size(), 255u);
}

// GetMediaRootDirectory on the test board in slot 0, its node naming INF files.
class MediaRoot : public CoInstallTest {
 protected:
  // The base class has to come first, because it starts the host that receives the command.
  void SetUp() override {
    CoInstallTest::SetUp();
    ASSERT_TRUE(host.control.Ok("add-device 0 TestDevice"));
  }
  bool Ask(const std::string& infPath, std::string* root, std::string* description, std::string* tag) {
    os::RegKey node;
    EXPECT_EQ(node.Create(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey("PCI\\VEN_5156&DEV_7E57", 0)), os::ERROR_SUCCESS);
    // The INF path on the device's node decides which driver counts as selected; an empty path
    // means none.
    node.WriteString("InfPath", infPath);
    setup::HDEVINFO set = setup::SetupDiCreateDeviceInfoList(nullptr, nullptr);
    setup::SP_DEVINFO_DATA device{sizeof device, {}, 0, 0};
    EXPECT_TRUE(setup::SetupDiOpenDeviceInfo(set, "PCI\\VEN_5156&DEV_7E57\\Slot0", nullptr, 0, &device));
    // The outputs start as an invalid address and not as null. A function that left one untouched
    // on failure would be caught here, because the checks below expect null.
    char *r = reinterpret_cast<char*>(1), *d = r, *t = r;
    const bool found = GetMediaRootDirectory(set, &device, &r, &d, &t);
    // The set is destroyed before the texts are read, so the blocks must not depend on it.
    setup::SetupDiDestroyDeviceInfoList(set);
    *root = r ? r : "<null>";
    *description = d ? d : "<null>";
    *tag = t ? t : "<null>";
    // The blocks belong to the caller, and free accepts the ones that are null.
    std::free(r);
    std::free(d);
    std::free(t);
    return found;
  }
};

TEST_F(MediaRoot, FromTheMediaOrFromTheCopyInTheInfFolder) {
  fs::create_directories(os::RootDir() / "inf");
  // The first INF records its original folder and the second does not. That entry is the only
  // difference between them, so it explains why oem2.inf must fail.
  std::ofstream(os::RootDir() / "inf" / "oem1.inf") << TestInf("QvGorseCI.dll")
                                                     << "[VeskCoInstaller]\r\nOriginalInfSourcePath = \"F:\\Media\"\r\n";
  std::ofstream(os::RootDir() / "inf" / "oem2.inf") << TestInf("QvGorseCI.dll");
  const struct {
    const char* inf;
    bool found;
    const char *root, *description, *tag;
  } cases[] = {
      {"E:\\Drivers\\Board\\board.inf", true, "E:\\Drivers\\Board\\", "<null>", "<null>"},
      {"C:\\WINDOWS\\inf\\oem1.inf", true, "F:\\Media\\", "Lumatrace test media", "Test.tag"},
      {"c:\\windows\\INF\\oem1.inf", true, "F:\\Media\\", "Lumatrace test media", "Test.tag"},
      {"C:\\WINDOWS\\inf\\oem2.inf", false, "<null>", "<null>", "<null>"},
      {"C:\\WINDOWS\\inf\\missing.inf", false, "<null>", "<null>", "<null>"},
      {"", false, "<null>", "<null>", "<null>"},  // no driver selected
  };
  // The INF on the media yields its own folder and no description. The copy yields F:\Media with a
  // separator added, however the case of the Windows path is written.
  for (const auto& c : cases) {
    std::string root, description, tag;
    EXPECT_EQ(Ask(c.inf, &root, &description, &tag), c.found) << c.inf;
    EXPECT_EQ(root, c.root) << c.inf;
    EXPECT_EQ(description, c.description) << c.inf;
    EXPECT_EQ(tag, c.tag) << c.inf;
  }
}

TEST_F(CoInstallTest, SetupRunsFromTheTopOfTheMediaDownThenFromACdRom) {
  WriteSetupStandIn("drives/e/Drivers/Board/Setup.exe");
  const char* arguments[] = {"BOARDINSTALL=QvGorse", "ADDLOCAL=QvGorse,CommonDriver", nullptr};
  // Both folders hold a setup program now, and a single recorded run shows that the search stops
  // after the first one it starts.
  EXPECT_EQ(CompleteSetup("E:\\Drivers\\Board\\", arguments), kSetupDone);
  EXPECT_EQ(SetupRuns(), (std::vector<std::vector<std::string>>{{"BOARDINSTALL=QvGorse", "ADDLOCAL=QvGorse,CommonDriver"}}));
  fs::remove(os::RootDir() / "drives" / "e" / "Drivers" / "Setup.exe");
  // Only the lower program is left, and its name is now in another case, so this run also depends
  // on the file lookup ignoring case. The path lacks its trailing separator this time.
  fs::rename(os::RootDir() / "drives" / "e" / "Drivers" / "Board" / "Setup.exe", os::RootDir() / "drives" / "e" / "Drivers" / "Board" / "setup.EXE");
  EXPECT_EQ(CompleteSetup("E:\\Drivers\\Board", arguments), kSetupDone);
  EXPECT_EQ(SetupRuns().size(), 2u);
  // Nothing on the media: a CD-ROM's LumatraceDrv\Setup.exe, a fixed drive's never.
  ASSERT_TRUE(os::MountDrive('D', os::DRIVE_FIXED));
  ASSERT_TRUE(os::MountDrive('G', os::DRIVE_CDROM));
  WriteSetupStandIn("drives/d/LumatraceDrv/Setup.exe");
  // The only LumatraceDrv folder is on D:, a fixed drive. E: and G: are CD-ROMs without one, so
  // nothing may run.
  EXPECT_EQ(CompleteSetup("D:\\Elsewhere\\", arguments), kSetupNotRun);
  WriteSetupStandIn("drives/g/LumatraceDrv/Setup.exe");
  EXPECT_EQ(CompleteSetup("D:\\Elsewhere\\", arguments), kSetupDone);
  // A null media root skips the level search and goes directly to the CD-ROM drives.
  EXPECT_EQ(CompleteSetup(nullptr, arguments), kSetupDone);
  // The process ends with the low eight bits of 1602, which are 66, so the run counts as failed.
  std::ofstream(os::RootDir() / "setup-exit") << "1602";
  EXPECT_EQ(CompleteSetup(nullptr, arguments), kSetupFailed);
  EXPECT_EQ(SetupRuns().size(), 5u);
}

TEST_F(CoInstallTest, SetupThatOthersCouldHavePlacedDoesNotRun) {
  // The list holds only its terminator, so setup runs without arguments and is still counted.
  const char* arguments[] = {nullptr};
  const fs::path setup = os::RootDir() / "drives" / "e" / "Drivers" / "Setup.exe";
  fs::permissions(setup, fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(CompleteSetup("E:\\Drivers\\", arguments), kSetupNotRun);
  // Taken back before the folder is changed, so that each of the two refusals has a single cause.
  fs::permissions(setup, fs::perms::group_write, fs::perm_options::remove);
  // The program itself is in order now; the folder above it, open to others, must be enough to
  // refuse it.
  fs::permissions(setup.parent_path(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(CompleteSetup("E:\\Drivers\\", arguments), kSetupNotRun);
  fs::permissions(setup.parent_path(), fs::perms::others_write, fs::perm_options::remove);
  // With both permissions restored the same program runs, which shows that they were the reason
  // for the refusals.
  EXPECT_EQ(CompleteSetup("E:\\Drivers\\", arguments), kSetupDone);
  EXPECT_EQ(SetupRuns().size(), 1u);
}

}  // namespace
}  // namespace qv::cisupport::test
