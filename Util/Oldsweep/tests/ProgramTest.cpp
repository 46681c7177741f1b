// The program as a process: one instance, the administrator, the switches, NT 4.0, the log and
// the report of failures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "QvChildProcess.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSetupApi.h"
#include "QvSync.h"
#include "SweepFixture.h"
#include "TestHost.h"

namespace qv::oldsweep::test {
namespace {

namespace fs = std::filesystem;

// SweepTest::Root is protected, so the free function below needs one of its own. Both return the
// same folder.
fs::path Root() { return os::RootDir(); }

// The status stays -1 if the program could not be staged for the other user. 97 and 98 come from
// the child process below, not from Oldsweep: it could not start the program or could not change
// the user.
struct ProgramRun {
  int status = -1;
  std::string errors;  // standard error: the progress texts and message boxes
};

// Runs Oldsweep in the current directory, as the user given (0: this process's; another user runs
// the program staged where that user may reach it).
ProgramRun RunOldsweepProgram(const std::vector<std::string>& arguments, const qv::test::UnprivilegedUser* user = nullptr) {
  // Oldsweep is looked for beside the test program. The path comes from /proc/self/exe because the
  // fixture has changed the current directory.
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "Oldsweep";
  ProgramRun run;
  // The staged copy replaces the path; an empty path means that staging failed, and nothing is
  // started.
  if (user && (program = qv::test::StageProgramFor(*user, program, run.errors)).empty()) return run;
  const fs::path errors = Root() / "oldsweep.err";
  qv::test::ChildProcess child([&](qv::test::ChildProcess&) {
    // Opened before the change of user, because the other user may have no right to create a file
    // in the root. The descriptor stays usable after the change.
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (user && !qv::test::BecomeUser(*user)) return 98;
    ::dup2(fd, 2);
    // argv holds pointers into these strings, so the list must be complete before the pointers are
    // taken and must live until execv.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only if execv fails, since a successful call does not return.
    return 97;
  });
  // The error file is read only after the program has ended, when all its messages are in it.
  run.status = child.Join();
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  run.errors = text.str();
  return run;
}

TEST(Switches, ScanAsTheToolScansThem) {
  // The expected flags stand in the order of the members of Switches. The first one is the
  // default: it remains set for an empty line, for text without a switch and with /sdk, and the
  // other switches clear it. Of /tessel and /deldevice the later one decides: "/deldevice /tessel"
  // sets the third flag, "/tessel /deldevice" the fourth. In "/tesselx /sdk" the x left over after
  // /tessel is skipped, and /sdk is still found behind the blank.
  const struct {
    const char* line;
    Switches expected;
  } cases[] = {
      {"", {true, false, false, false, false, false}},
      {"/sdk", {true, true, false, false, false, false}},
      {"/jxdeldevice", {false, false, false, false, false, true}},
      {"/deldevice /tessel", {false, false, true, false, false, false}},
      {"/tessel /deldevice", {false, false, false, true, false, false}},
      {"/JX", {false, false, false, false, true, false}},
      {"junk /tessel", {false, false, true, false, false, false}},
      {"junk/tessel", {true, false, false, false, false, false}},  // text that is no switch is skipped to the next blank
      {"/tesselx /sdk", {false, true, true, false, false, false}},  // a switch is taken over its own length
      {"other", {true, false, false, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSwitches(c.line), c.expected) << c.line;
}

TEST_F(SweepTest, OneInstanceAtATime) {
  // A separate process holds the mutex, as another running instance would. It reports ready only
  // once it owns the mutex; otherwise the program started below could be the first to get it.
  qv::test::ChildProcess holder([](qv::test::ChildProcess& self) {
    if (os::CreateMutex(true, kMutexName) == 0) return 1;
    self.Ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.WaitReady());
  // A parent sees only eight bits of an exit status, so a -1 would arrive here as 255. The second
  // instance has to leave before it creates the log.
  EXPECT_EQ(RunOldsweepProgram({}).status, 255);
  EXPECT_FALSE(Exists("VeskOldsweep.log"));
  holder.Kill();
  // Waiting for the killed process makes sure that it is gone, and its hold on the mutex with it,
  // before the next run.
  holder.Join();
  EXPECT_EQ(RunOldsweepProgram({}).status, 1);
  EXPECT_TRUE(Exists("VeskOldsweep.log"));
}

TEST_F(SweepTest, AStandardUserChangesNothing) {
  qv::test::UnprivilegedUser user;
  std::string why;
  if (!qv::test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  // The other user may enter and read the root but not write to it. The current directory is
  // opened fully, so that the program can start there and read the ini file.
  fs::permissions(Root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(Root() / "drives" / "c" / "Media", fs::perms::all);
  Touch("System32/old.dll");
  WriteIni("[System32]\n1=old.dll\n");
  const ProgramRun run = RunOldsweepProgram({}, &user);
  EXPECT_EQ(run.status, 254);
  // The whole error output is compared: not even the progress text may appear, so the user is
  // checked before any cleaning starts.
  EXPECT_EQ(run.errors, "Oldsweep: This user is not an Administrator, aborting Oldsweep\n");
  EXPECT_TRUE(Exists("System32/old.dll"));
  EXPECT_FALSE(Exists("VeskOldsweep.log"));
}

TEST_F(SweepTest, OnNt4OnlyTheOldUninstallerStarts) {
  SetWindows(Windows::Nt4);
  // A shell script takes the place of the system's rundll32.exe. It writes the command line it was
  // given to uninstall.txt, without a line end, so that the test can compare it exactly.
  const fs::path stand = Root() / "System32" / "rundll32.exe";
  fs::create_directories(stand.parent_path());
  std::ofstream(stand) << "#!/bin/sh\nprintf '%s' \"$QV_COMMAND_LINE\" > \"$QV_ROOT/uninstall.txt\"\n";
  fs::permissions(stand, fs::perms::owner_all);
  // A program of that name in the current directory is never the one started.
  std::ofstream("RunDll32.exe") << "#!/bin/sh\ntouch \"$QV_ROOT/wrong.txt\"\n";
  fs::permissions("RunDll32.exe", fs::perms::owner_all);
  // A normal cleanup would delete this file. It must survive although /tessel is given, because on
  // NT 4.0 the switches make no difference.
  Touch("System32/old.dll");
  WriteIni("[System32]\n1=old.dll\n");
  const ProgramRun run = RunOldsweepProgram({"/tessel"});
  EXPECT_EQ(run.status, 1);
  // Waits at most 500 times 10 ms, or 5 seconds. The shell creates the file before printf fills
  // it, so a short pause follows before it is read.
  for (int i = 0; i < 500 && !Exists("uninstall.txt"); ++i) ::usleep(10000);  // not waited for by the tool
  ::usleep(20000);
  std::ifstream in(Root() / "uninstall.txt");
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(line, std::string("RunDll32 C:\\PROGRA~1\\COMMON~1\\INSTAL~1\\engine\\6\\INTEL3~1\\Ctor.dll,LaunchSetup "
                              "\"C:\\Program Files\\InstallShield Installation Information\\") +
                      kOldSdkProductCode + "\\Setup.exe\"  -uninst");
  EXPECT_FALSE(Exists("wrong.txt"));
  EXPECT_TRUE(Exists("System32/old.dll"));
  EXPECT_NE(LogText().find("\nRunning NT uninstall\n"), std::string::npos);
  EXPECT_EQ(LogText().find("Cleanup"), std::string::npos) << LogText();

  // Without the script the uninstaller cannot be started. The RunDll32.exe in the current
  // directory is still there and must not step in. The exit status remains 1, so the failure shows
  // only in the log and in the message.
  fs::remove(stand);
  const ProgramRun failed = RunOldsweepProgram({});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(LogText().find("\tWindows NT unistall of the Driver failed\n"), std::string::npos);
  EXPECT_NE(failed.errors.find("Oldsweep: Some errors were encountered.\nC:\\WINDOWS\\VeskOldsweep.log\n"), std::string::npos)
      << failed.errors;
}

TEST_F(SweepTest, TheLogFramesEveryRunAndAFailureIsReported) {
  Touch("System32/locked.dll", true);
  WriteIni("[System32]\n1=locked.dll\n");
  // The unknown word is ignored. A file that cannot be deleted does not change the exit status
  // either: 1 means that the program ran, and failures are told by the message and the log.
  const ProgramRun run = RunOldsweepProgram({"/sdk", "unknown"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "Oldsweep: Completing Vesk drivers cleanup. This may take a few minutes.\n"
            "Oldsweep: Some errors were encountered.\nC:\\WINDOWS\\VeskOldsweep.log\n");
  const std::string log = LogText();
  std::istringstream lines(log);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // The lines are read by index below, so a shorter log has to end the test here.
  ASSERT_GE(got.size(), 8u) << log;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "Log File Started");
  EXPECT_EQ(got[2].rfind("\t", 0), 0u);
  EXPECT_NE(got[2].find('/'), std::string::npos);  // the date
  EXPECT_NE(got[3].find(':'), std::string::npos);  // the time
  for (const char* part : {"\nVesk Device Cleanup\n", "\nInf File Cleanup\n", "\nLegacy Files Cleanup\n",
                           "\tFAILED: Cannot delete C:\\WINDOWS\\System32\\locked.dll\n", "\nLog File Ended\n\t"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
  }
  // Appended to, never emptied.
  EXPECT_EQ(RunOldsweepProgram({"/deldevice"}).status, 1);
  // Finding the old text at position 0 proves that the new run only appended. The part after it
  // belongs to /deldevice alone, which must not clean the INF files.
  EXPECT_EQ(LogText().rfind(log, 0), 0u);
  EXPECT_EQ(LogText().substr(log.size()).find("Inf File Cleanup"), std::string::npos);
}

// Devices: the test boards in slots 0 to 2 with nodes of the tool's classes.
class SweepDevices : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    std::string error;
    // The boards are there before the test writes its nodes and starts the program; the device
    // cleanup then works on the boards of this host.
    ASSERT_TRUE(host.Start("slot 0 TestDevice\nslot 1 TestDevice\nslot 2 TestDevice\n", {}, &error)) << error;
  }
  void TearDown() override { EXPECT_TRUE(host.Stop()) << host.Output(); }

  // Gives the board in a slot its class, description and maker, the values by which the tests tell
  // boards to be removed from those to be kept. The description is also the text expected in the
  // log.
  static void Node(unsigned slot, const setup::GUID& guid, const std::string& maker) {
    os::RegKey node;
    ASSERT_EQ(node.Create(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey("PCI\\VEN_5156&DEV_7E57", slot)), os::ERROR_SUCCESS);
    node.WriteString("ClassGUID", setup::GuidToString(guid));
    node.WriteString("DeviceDesc", "Test board " + std::to_string(slot));
    node.WriteString("Mfg", maker);
  }
  // Lists the slots whose boards are still present; a slot missing from the result is one the
  // program removed.
  std::vector<unsigned> Slots() {
    std::vector<unsigned> slots;
    for (const auto& board : setup::PresentBoards()) slots.push_back(board.slot);
    return slots;
  }

  kernelhost::test::TestHost host;
};

// Class and maker must both fit. Slot 0 goes; slot 1 has the right maker but another class, slot 2
// the right class but another maker. The INF file stays because this switch cleans devices only.
TEST_F(SweepDevices, JxDelDeviceRemovesOnlyTheKitClassesDevices) {
  Node(0, kJungoClass, "Vesk");
  Node(1, kLegacyBoardClass, "VESK");
  Node(2, kJungoClass, "Another firm");
  Touch("inf/oem1.inf");
  EXPECT_EQ(RunOldsweepProgram({"/jxdeldevice"}).status, 1);
  EXPECT_EQ(Slots(), (std::vector<unsigned>{1, 2}));
  EXPECT_TRUE(Exists("inf/oem1.inf"));
  EXPECT_NE(LogText().find("\nVesk Device Cleanup\n\tTest board 0\n"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("Inf File Cleanup"), std::string::npos);
}

// In this order /tessel decides, and the legacy board class is the one removed, so slot 1 stays
// despite its maker. "VESK Instruments" shows that the maker need not match in full.
TEST_F(SweepDevices, DelDeviceThenTesselRunsTheProjectCleanup) {
  Node(0, kLegacyBoardClass, "VESK Instruments");
  Node(1, kVeskDeviceClass, "VESK");
  EXPECT_EQ(RunOldsweepProgram({"/deldevice", "/tessel"}).status, 1);
  EXPECT_EQ(Slots(), (std::vector<unsigned>{1, 2}));
  EXPECT_NE(LogText().find("\nVesk Tessel Drivers Cleanup\n"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("\nInf File Cleanup\n"), std::string::npos) << LogText();
}

// The full cleanup goes for the other class: slot 0, which the /tessel run would remove, stays
// here, and slot 2 stays because of its maker.
TEST_F(SweepDevices, FullCleanupTakesTheMakersDeviceClass) {
  Node(0, kLegacyBoardClass, "VESK");
  Node(1, kVeskDeviceClass, "VESK");
  Node(2, kVeskDeviceClass, "Other");
  EXPECT_EQ(RunOldsweepProgram({"/sdk"}).status, 1);
  EXPECT_EQ(Slots(), (std::vector<unsigned>{0, 2}));
}

TEST_F(SweepTest, InfPassesByKind) {
  // Builds the [Version] section with just the two values that decide here: the class and the
  // provider.
  const auto inf = [&](const std::string& infClass, const std::string& provider) {
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=" + infClass + "\nProvider=\"" + provider + "\"\n";
  };
  const auto write = [](const fs::path& relative, const std::string& text) {
    fs::create_directories((Root() / relative).parent_path());
    std::ofstream(Root() / relative) << text;
  };
  // Windows XP: the class's INFs with their precompiled files, and the maker's oem INFs of class System.
  write("inf/board.inf", inf("VeskDeviceClass", "Another firm"));
  write("inf/board.PNF", "precompiled");
  write("inf/oem2.inf", inf("System", "Vesk"));
  write("inf/oem3.inf", inf("System", "Another firm"));
  write("inf/kit.inf", inf("Jungo", "Another firm"));
  write("inf/ownkit.inf", inf("Jungo", "Vesk"));
  write("inf/other/old.inf", inf("System", "Vesk"));
  CleanupLog log;
  log.Open();
  // For the maker's own class the class alone is enough, so board.inf goes despite its provider.
  // An INF of class System goes only if the provider fits: oem2.inf does, oem3.inf does not. The
  // folder inf\other is left alone on XP.
  CleanInfFiles(log, "VeskDeviceClass");
  EXPECT_FALSE(Exists("inf/board.inf"));
  EXPECT_FALSE(Exists("inf/board.PNF"));
  EXPECT_FALSE(Exists("inf/oem2.inf"));
  EXPECT_TRUE(Exists("inf/oem3.inf"));
  EXPECT_TRUE(Exists("inf/other/old.inf"));
  CleanInfFiles(log, "Jungo");
  EXPECT_TRUE(Exists("inf/kit.inf"));  // the kit's class belongs to other makers too
  EXPECT_FALSE(Exists("inf/ownkit.inf"));
  // The line of oem2.inf follows directly on that of board.inf: the precompiled file is deleted
  // without a line of its own.
  EXPECT_NE(LogText().find("\nInf File Cleanup\n\tC:\\WINDOWS\\inf\\board.inf\n\tC:\\WINDOWS\\inf\\oem2.inf\n"), std::string::npos)
      << LogText();
  // Windows ME: only the maker's INFs of inf\other, whatever the class asked for.
  SetWindows(Windows::Me);
  write("inf/other/foreign.inf", inf("System", "Another firm"));
  // Class and provider both fit, and XP would delete this file. On Windows ME it stays, because it
  // is not in inf\other.
  write("inf/again.inf", inf("VeskDeviceClass", "Vesk"));
  CleanInfFiles(log, "VeskDeviceClass");
  EXPECT_FALSE(Exists("inf/other/old.inf"));
  EXPECT_TRUE(Exists("inf/other/foreign.inf"));
  EXPECT_TRUE(Exists("inf/again.inf"));
}

TEST_F(SweepTest, TheVxdRegistrationGoesOnWindows9x) {
  SetWindows(Windows::Win95);
  os::RegKey vxd;
  ASSERT_EQ(vxd.Create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VxD\\veskdrv"), os::ERROR_SUCCESS);
  EXPECT_EQ(RunOldsweepProgram({}).status, 1);
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\VxD\\veskdrv"));
  EXPECT_NE(LogText().find("\nLegacy Registered VxD Cleanup\n\tUnregistered VxD: veskdrv\n"), std::string::npos);
  // A second run finds the key gone. Unlike a missing Tessel service this counts as a failure, and
  // the logged path ends after "VxD\" with no driver name.
  const ProgramRun again = RunOldsweepProgram({});
  EXPECT_NE(LogText().find("\tFAILED: Cannot delete SYSTEM\\CurrentControlSet\\Services\\VxD\\\n"), std::string::npos);
  EXPECT_NE(again.errors.find("Some errors were encountered."), std::string::npos);
}

}  // namespace
}  // namespace qv::oldsweep::test
