// The files and registry keys of FileLegacy.ini, on a fixture computer.
#include <fstream>

#include "QvRegKey.h"
#include "QvWinPath.h"
#include "SweepFixture.h"
#include "TestHost.h"

namespace qv::oldsweep::test {
namespace {

namespace fs = std::filesystem;

// The tests here call the cleaning functions in this process instead of starting the program. The
// log therefore stays open while LogText reads the file, and a text must have reached the file by
// the time a cleaning call returns. It is opened after the base SetUp has prepared the root.
class LegacyFiles : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    log.Open();
  }
  CleanupLog log;
};

// Exists asks for the exact spelling, so VESKDRV.VXD and veskdrv.vxd are two files here. That lets
// the table show that the lower-case one goes on each system while the upper-case one goes on
// Windows ME alone.
TEST_F(LegacyFiles, DriversAndReadmesFollowTheSystemKind) {
  // The columns have opposite senses: "Stays" means the file must still exist afterwards, "Goes"
  // that it must not. On XP, for example, VESKDRV.VXD stays, VESKDRV.SYS goes, readme.txt stays
  // and readme2k.txt goes.
  const struct {
    Windows windows;
    const char* veskFolder;
    bool vxdUpperStays, sysUpperStays, readmeGoes, readme2kGoes;
  } kinds[] = {
      {Windows::Xp, "drives/c/Vesk/QVDRV_2K", true, false, false, true},
      {Windows::Me, "drives/c/Vesk/QvDRV_9X", false, true, true, false},
      {Windows::Nt4, "drives/c/Vesk/Lumatrace SDK For Windows/Executable Sample Programs", true, false, true, false},
      {Windows::Nt351, "drives/c/Vesk", true, false, true, false},
  };
  WriteIni("[Drivers]\n1=VESKDRV.VXD\n2=veskdrv.vxd\n3=VESKDRV.SYS\n[VeskFiles]\n1=readme.txt\n2=readme2k.txt\n3=tool.exe\n");
  for (const auto& k : kinds) {
    SetWindows(k.windows);
    const bool nine = k.windows == Windows::Me;
    // Paths are relative to the root, where "drivers" is the folder the tool logs as
    // C:\WINDOWS\System32\Drivers. Under Windows ME the same three names are expected in the
    // system folder instead.
    const fs::path drivers = nine ? "System32" : "drivers";
    for (const char* name : {"VESKDRV.VXD", "veskdrv.vxd", "VESKDRV.SYS"}) Touch(drivers / name);
    // Both readmes are read-only, yet the one meant for the system must go. The other one must
    // stay without counting as a failure, as the result 1 below requires.
    Touch(fs::path(k.veskFolder) / "readme.txt", true);
    Touch(fs::path(k.veskFolder) / "readme2k.txt", true);
    Touch(fs::path(k.veskFolder) / "tool.exe");
    EXPECT_EQ(CleanLegacyFiles(log, false), 1) << k.veskFolder << "\n" << LogText();
    EXPECT_EQ(Exists(drivers / "VESKDRV.VXD"), k.vxdUpperStays) << k.veskFolder;
    EXPECT_FALSE(Exists(drivers / "veskdrv.vxd")) << k.veskFolder;
    EXPECT_EQ(Exists(drivers / "VESKDRV.SYS"), k.sysUpperStays) << k.veskFolder;
    // EXPECT_NE because the column says "goes": with readmeGoes true the file must not exist, with
    // false it must.
    EXPECT_NE(Exists(fs::path(k.veskFolder) / "readme.txt"), k.readmeGoes) << k.veskFolder;
    EXPECT_NE(Exists(fs::path(k.veskFolder) / "readme2k.txt"), k.readme2kGoes) << k.veskFolder;
    EXPECT_FALSE(Exists(fs::path(k.veskFolder) / "tool.exe")) << k.veskFolder;
    // All rows share one root, so whatever a row was meant to leave behind is cleared before the
    // next system is set up.
    fs::remove_all(Root() / "drives" / "c" / "Vesk");
    fs::remove_all(Root() / "drivers");
    fs::remove_all(Root() / "System32");
  }
  EXPECT_NE(LogText().find("\n\tC:\\WINDOWS\\System32\\Drivers\\veskdrv.vxd\n"), std::string::npos) << LogText();
}

// The entry is matched without regard to case and at any depth on C: and D:, both fixed drives. E:
// holds a matching file too, but as a CD-ROM it must not be searched.
TEST_F(LegacyFiles, ShortcutsGoFromEveryFixedDriveButNotFromTheCdRom) {
  ASSERT_TRUE(os::MountDrive('D', os::DRIVE_FIXED));
  ASSERT_TRUE(os::MountDrive('E', os::DRIVE_CDROM));
  WriteIni("[Shortcuts]\nlink=Lumatrace Scope.LNK\n[QVCommon]\n1=qvcommon.dll\n");
  for (const char* path : {"drives/c/Lumatrace Scope.lnk", "drives/c/Users/All/Start Menu/LUMATRACE SCOPE.LNK",
                           "drives/d/x/y/z/lumatrace scope.lnk", "drives/e/Lumatrace Scope.lnk", "drives/d/qvcommon.dll",
                           "drives/c/Vesk/QVCommon/QVCommon.dll"}) {
    Touch(path);
  }
  // A read-only shortcut cannot be deleted. It turns the result into -1, but the other hits must
  // go all the same, so one failure does not end the pass.
  Touch("drives/c/Locked/Lumatrace Scope.lnk", true);
  EXPECT_EQ(CleanLegacyFiles(log, false), -1);  // the read-only one stays
  EXPECT_FALSE(Exists("drives/c/Lumatrace Scope.lnk"));
  EXPECT_FALSE(Exists("drives/c/Users/All/Start Menu/LUMATRACE SCOPE.LNK"));
  EXPECT_FALSE(Exists("drives/d/x/y/z/lumatrace scope.lnk"));
  EXPECT_TRUE(Exists("drives/e/Lumatrace Scope.lnk"));
  EXPECT_TRUE(Exists("drives/c/Locked/Lumatrace Scope.lnk"));
  // Even without the /sdk argument the [QVCommon] names are removed from C:\Vesk\QVCommon, again
  // in any case: the entry is qvcommon.dll, the file QVCommon.dll.
  EXPECT_FALSE(Exists("drives/c/Vesk/QVCommon/QVCommon.dll"));
  EXPECT_TRUE(Exists("drives/d/qvcommon.dll"));  // the drive search of [QVCommon] is for /sdk
  // The log shows the found name in lower case, while the folder keeps its own spelling: the file
  // is "Lumatrace Scope.lnk" in "Locked".
  EXPECT_NE(LogText().find("\tFAILED: Cannot delete C:\\Locked\\lumatrace scope.lnk\n"), std::string::npos) << LogText();
  // The locked shortcut is still there, so the second pass fails again. Its point is the argument
  // true, which adds the drive search for qvcommon.dll and so reaches D:.
  EXPECT_EQ(CleanLegacyFiles(log, true), -1);
  EXPECT_FALSE(Exists("drives/d/qvcommon.dll"));
}

TEST_F(LegacyFiles, EntriesThatNameAnotherPlaceAreRefused) {
  // Each of these would delete outside the listed folder, or everything (with a dot) on the
  // drives; patterns with a name in them still run.
  WriteIni("[System32]\n1=..\\registry\\machine.reg\n2=C:x\n3=..\n4=sub/file\n[Shortcuts]\n1=*\n2=?*\n3=..\\*\n"
           "4=*.*\n5=*.\n6=*.lnk;*\n7=*.lnk\n8=setup*\n[QVCommon]\n1=..\\..\\Windows\\keep.txt\n");
  Touch("registry/keep.reg");
  Touch("drives/c/keep.txt");
  Touch("drives/c/keep");
  Touch("drives/c/Vesk/QVCommon/sub/file");
  Touch("drives/c/Start Menu/Old Scope.lnk");
  Touch("drives/c/Old/setup.exe");
  EXPECT_EQ(CleanLegacyFiles(log, true), -1);
  EXPECT_TRUE(Exists("registry/keep.reg"));
  EXPECT_TRUE(Exists("drives/c/keep.txt"));
  EXPECT_TRUE(Exists("drives/c/keep"));
  // The ini file lies on the searched drive as well, so a pattern that matches everything would
  // have taken it too.
  EXPECT_TRUE(Exists("drives/c/Media/FileLegacy.ini"));
  EXPECT_FALSE(Exists("drives/c/Start Menu/Old Scope.lnk"));
  EXPECT_FALSE(Exists("drives/c/Old/setup.exe"));
  const std::string text = LogText();
  // The line ends matter: without one, the text for "*" would also be found in the line for "*.*".
  // The entry "..\*" is reported as a file name, not as a search pattern, because of the path in
  // it.
  for (const char* refused : {"FAILED: Refused file name ..\\registry\\machine.reg", "FAILED: Refused file name C:x",
                              "FAILED: Refused search pattern *\n", "FAILED: Refused search pattern ?*",
                              "FAILED: Refused file name ..\\*", "FAILED: Refused search pattern *.*\n",
                              "FAILED: Refused search pattern *.\n", "FAILED: Refused search pattern *.lnk;*\n"}) {
    EXPECT_NE(text.find(refused), std::string::npos) << refused << "\n" << text;
  }
}

TEST_F(LegacyFiles, NothingToDoWithoutTheIniFile) {
  // The success values differ: CleanLegacyFiles returns 1, the two driver cleanups return 0.
  // Failure is -1 for all three. A missing ini file is no failure.
  EXPECT_EQ(CleanLegacyFiles(log, true), 1);
  EXPECT_EQ(CleanTesselDrivers(log), 0);
  EXPECT_EQ(CleanSintraDrivers(log), 0);
}

TEST_F(LegacyFiles, TesselDriversLeaveTheirBoardsWithoutADriver) {
  kernelhost::test::TestHost host;
  std::string error;
  ASSERT_TRUE(host.Start("", {}, &error)) << error;  // no board yet: one driver object per module
  // The test board's driver under a family's naming: service "QvTest", module QvTestWdm.sys.
  os::RegKey service, parameters, board, marker;
  ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTest"), os::ERROR_SUCCESS);
  service.WriteDword("Type", 1);
  service.WriteDword("Start", 3);
  service.WriteString("ImagePath", "System32\\Drivers\\QvTestWdm.sys");
  // The nested subkeys make sure that the whole tree below the service is removed, as a registry
  // key that still has subkeys cannot simply be deleted.
  ASSERT_EQ(parameters.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\QvTest\\Parameters\\Deep"), os::ERROR_SUCCESS);
  ASSERT_EQ(board.Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_5156&DEV_7E57", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
  // This value ties the board to the service by name. It has to be in place before add-device, so
  // that the host finds the driver for the board.
  board.WriteString("Service", "QvTest");
  ASSERT_EQ(marker.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\InstalledDriver"), os::ERROR_SUCCESS);
  marker.WriteDword("QvGorseCI.dll", 1);
  // The driver files are read-only, and the cleanup has to delete them nevertheless. The listed
  // files of [System32] are treated differently: there a read-only file is a failure.
  for (const char* name : {"QvTestWdm.sys", "QvTest.qvi", "QvTest.cal"}) Touch(fs::path("drivers") / name, true);
  Touch("System32/extra.dll");
  WriteIni("[TesselDrivers]\nv=QvTest\n[TesselExtras]\n1=extra.dll\n2=missing.dll\n");
  ASSERT_TRUE(host.control.Ok("add-device 1 TestDevice"));
  std::string status;
  ASSERT_TRUE(host.control.Ok("status", &status));
  EXPECT_NE(status.find("slot 1 QvTest "), std::string::npos) << status;

  // A listed extra that does not exist counts as a failure, but only after everything else has
  // been removed, as the checks below show.
  EXPECT_EQ(CleanTesselDrivers(log), -1);  // missing.dll
  for (const char* name : {"QvTestWdm.sys", "QvTest.qvi", "QvTest.cal"}) EXPECT_FALSE(Exists(fs::path("drivers") / name)) << name;
  EXPECT_FALSE(Exists("System32/extra.dll"));
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\QvTest"));
  EXPECT_FALSE(KeyExists("SOFTWARE\\Vesk\\InstalledDriver"));
  // One ini value, QvTest, stands for three files: QvTestWdm.sys, QvTest.qvi and QvTest.cal. The
  // text is compared as one block, so the order of the steps is checked too.
  const std::string expected =
      "\nVesk Tessel Drivers Cleanup\n"
      "\tC:\\WINDOWS\\System32\\Drivers\\QvTestWdm.sys\n"
      "\tKey QvTest, deleted\n"
      "\tC:\\WINDOWS\\System32\\Drivers\\QvTest.qvi\n"
      "\tC:\\WINDOWS\\System32\\Drivers\\QvTest.cal\n"
      "\tCleaned registry\n"
      "\tC:\\WINDOWS\\System32\\extra.dll\n"
      "\tFAILED: Cannot delete C:\\WINDOWS\\System32\\missing.dll\n";
  EXPECT_NE(LogText().find(expected), std::string::npos) << LogText();

  // A board plugged in afterwards finds no driver.
  std::string reply;
  // The first board was added before the cleanup and says nothing about a later one. It is
  // removed, and a board in another slot has to look for its driver anew.
  ASSERT_TRUE(host.control.Ok("remove-device 1", &reply)) << reply << host.Output();
  ASSERT_TRUE(host.control.Ok("add-device 2 TestDevice"));
  ASSERT_TRUE(host.control.Ok("status", &status));
  EXPECT_EQ(status.find("driver QvTest loaded"), std::string::npos) << status;
  // The host still looks for QvTest by name but finds no service under it, which is the state the
  // cleanup is meant to leave.
  EXPECT_NE(host.Output().find("no service entry for QvTest"), std::string::npos) << host.Output();
  EXPECT_TRUE(host.Stop()) << host.Output();

  // Again: nothing left, and a missing marker key is not logged.
  const size_t before = LogText().size();
  // This ini has no [TesselExtras], because missing.dll would make the result -1 again. Driver
  // files and a service key that are already gone are no failure, and the run adds nothing but its
  // heading to the log.
  WriteIni("[TesselDrivers]\nv=QvTest\n");
  EXPECT_EQ(CleanTesselDrivers(log), 0);
  EXPECT_EQ(LogText().substr(before), "\nVesk Tessel Drivers Cleanup\n");
  // On NT 4.0 the Tessel cleanup has to refuse with -1 and a line in the log.
  SetWindows(Windows::Nt4);
  EXPECT_EQ(CleanTesselDrivers(log), -1);
  EXPECT_NE(LogText().find("\tError OS!. This program should be run only on Win2000 or Win XP\n"), std::string::npos);
}

TEST_F(LegacyFiles, SintraDriversSkipEmptyValues) {
  os::RegKey service;
  ASSERT_EQ(service.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\jxdrv\\Enum"), os::ERROR_SUCCESS);
  Touch("drivers/jxdrv.sys");
  // With ".sys" appended, the empty value "1=" would name exactly this file. It must survive,
  // while the value after the empty one is still processed.
  Touch("drivers/.sys");
  WriteIni("[JxDrivers]\n1=\n2=jxdrv\n[JxExtras]\n1=gone.dll\n");
  EXPECT_EQ(CleanSintraDrivers(log), -1);  // gone.dll is missing
  EXPECT_TRUE(Exists("drivers/.sys"));
  EXPECT_FALSE(Exists("drivers/jxdrv.sys"));
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\jxdrv"));
  EXPECT_NE(LogText().find("\nVesk Sintra Drivers Cleanup\n\tC:\\WINDOWS\\System32\\Drivers\\jxdrv.sys\n\tjxdrv.sys\n"
                           "\tFAILED: Cannot delete C:\\WINDOWS\\System32\\gone.dll\n"),
            std::string::npos)
      << LogText();
}

TEST_F(LegacyFiles, RegistryTreesGoWithAllTheirSubkeys) {
  os::RegKey key;
  for (const char* path : {"SOFTWARE\\T\\a\\b\\c", "SOFTWARE\\T\\a\\d", "SOFTWARE\\T\\e"}) {
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), os::ERROR_SUCCESS);
  }
  // DeleteSubkeysRecursive empties a key but keeps the key itself; DeleteRegistryTree removes the
  // key as well. It takes the parent path, ending in a backslash, and the name separately.
  EXPECT_EQ(DeleteSubkeysRecursive("SOFTWARE\\T\\a"), 0);
  EXPECT_TRUE(KeyExists("SOFTWARE\\T\\a"));
  EXPECT_FALSE(KeyExists("SOFTWARE\\T\\a\\b"));
  EXPECT_EQ(DeleteRegistryTree("SOFTWARE\\", "T"), os::ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists("SOFTWARE\\T"));
  // The two report a missing key differently: DeleteRegistryTree returns the error code itself,
  // DeleteSubkeysRecursive returns -1 and leaves the code in GetLastError.
  EXPECT_EQ(DeleteRegistryTree("SOFTWARE\\", "T"), os::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteSubkeysRecursive("SOFTWARE\\T"), -1);
  EXPECT_EQ(os::GetLastError(), os::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace qv::oldsweep::test
