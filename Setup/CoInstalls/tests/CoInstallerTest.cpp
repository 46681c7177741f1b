// The co-installers, called by the installer command as boards are installed and removed on the
// kernel host, and by the cleanup tool's device removal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include "CoInstallFixture.h"
#include "QvChildProcess.h"
#include "QvInstaller.h"
#include "QvModule.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvSetupApi.h"
#include "VeskCISupport.h"

namespace qv::cisupport::test {
namespace {

namespace fs = std::filesystem;

using Runs = std::vector<std::vector<std::string>>;
// The comparison with SetupRuns is exact, so the order of the two arguments matters as well.
const std::vector<std::string> kGorseArguments{"BOARDINSTALL=QvGorse", "ADDLOCAL=QvGorse,CommonDriver"};

// A failed ASSERT here leaves only this helper; the calling test goes on and fails at its own
// checks.
void Install(unsigned slot) {
  std::string error;
  ASSERT_TRUE(tools::InstallBoard("E:\\Drivers\\Board", slot, "TestDevice", &error)) << error;
}

TEST_F(CoInstallTest, TheFirstBoardOfAFamilyRunsSetupOnceAndRemovalForgetsIt) {
  Install(0);
  // One run with exactly these arguments: the outer list counts runs, the inner one holds the
  // arguments of a run.
  EXPECT_EQ(SetupRuns(), Runs{kGorseArguments});
  EXPECT_TRUE(MarkerSet("QvGorseCI.dll"));
  std::string status;
  ASSERT_TRUE(host.control.Ok("status", &status));
  EXPECT_NE(status.find("slot 0 QvTestWdm "), std::string::npos) << status;
  EXPECT_NE(status.find("driver QvTestWdm loaded"), std::string::npos) << status;
  EXPECT_TRUE(fs::exists(os::RootDir() / "inf" / "oem0.inf"));

  // The marker from the first board is set, so the second one only logs that the device was
  // already installed, and the run count stays at 1.
  Install(1);
  EXPECT_EQ(SetupRuns().size(), 1u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"Setup was installed. QvGorseCI.dll\r\n",
                                                "Device was already installed. QvGorseCI.dll\r\n"}));
  std::string error;
  ASSERT_TRUE(tools::RemoveBoard(0, &error)) << error;
  // Removing one board clears the marker even though the board in slot 1 is still present.
  EXPECT_FALSE(MarkerSet("QvGorseCI.dll"));
  const auto boards = setup::PresentBoards();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].slot, 1u);

  // With the marker gone, this install counts as a first one again and adds a second run with the
  // same arguments.
  Install(0);
  EXPECT_EQ(SetupRuns(), (Runs{kGorseArguments, kGorseArguments}));
  EXPECT_TRUE(MarkerSet("QvGorseCI.dll"));
}

// The installer's outcome as the program reports it: the exit status and standard error.
std::pair<int, std::string> RunInstaller(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = tools::RunQvInstall(args, out, err);
  return {status, err.str()};
}

TEST_F(CoInstallTest, ABadNumberInstallsNothingAndAnInstallWhoseDriverDoesNotStartFails) {
  const fs::path media = os::RootDir() / "drives" / "e" / "Drivers" / "Board" / "board.inf";
  // 4294967296 is 2 to the power of 32, one more than a 32-bit value can hold; cut to 32 bits it
  // would become 0 and the mistake would go unnoticed.
  std::ofstream(media) << TestInf("QvGorseCI.dll", "4294967296");
  auto [status, message] = RunInstaller({"install", "E:\\Drivers\\Board", "0", "TestDevice"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("ServiceType is not a number: '4294967296'"), std::string::npos) << message;
  // The refusal has to come before any change: no copied INF, no device node and no setup run may
  // be left behind.
  EXPECT_FALSE(fs::exists(os::RootDir() / "inf" / "oem0.inf"));
  os::RegKey node;
  EXPECT_NE(node.Open(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey("PCI\\VEN_5156&DEV_7E57", 0)), os::ERROR_SUCCESS);
  EXPECT_TRUE(SetupRuns().empty());

  // A file-system driver's type: the kernel host starts no board with it.
  std::ofstream(media) << TestInf("QvGorseCI.dll", "2");
  // Reuses the two variables of the structured binding. This time the number is valid, and the
  // failure shows only when the driver is to start the board.
  std::tie(status, message) = RunInstaller({"install", "E:\\Drivers\\Board", "0", "TestDevice"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("the board's driver (QvTestWdm) did not start it"), std::string::npos) << message;
}

// The installer run as another user, on another root when one is given: its exit status and
// standard error.
std::pair<int, std::string> RunInstallerAs(const qv::test::UnprivilegedUser& user, const std::vector<std::string>& args,
                                           const fs::path& root = {}) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {-1, "no pipe"};
  // Changing the user and the environment happens in a child process, so the test itself keeps its
  // rights and its QV_ROOT.
  const int status = qv::test::RunInChild([&] {
    ::close(pipe[0]);
    // The codes 97 and 98 mark a failed preparation. They differ from the 1 that the tests expect
    // of a refused command, so neither can pass for a refusal.
    if (!root.empty() && ::setenv("QV_ROOT", root.c_str(), 1) != 0) return 97;
    if (!qv::test::BecomeUser(user)) return 98;
    const auto [code, message] = RunInstaller(args);
    (void)!::write(pipe[1], message.data(), message.size());
    return code;
  });
  ::close(pipe[1]);
  // One byte stays zero after the read, so the text is always terminated; a message longer than
  // 511 bytes is cut.
  char text[512] = {};
  (void)!::read(pipe[0], text, sizeof text - 1);
  ::close(pipe[0]);
  return {status, text};
}

TEST_F(CoInstallTest, AUserTheKernelHostOrTheRootRefusesIsToldPermissionWasRefused) {
  qv::test::UnprivilegedUser user;
  std::string why;
  // Without a suitable user to switch to, the test is skipped and not failed.
  if (!qv::test::FindUnprivilegedUser(user, why)) GTEST_SKIP() << why;
  // Done with the test's own rights, so that there is a board the other user can try to remove.
  Install(0);
  // The root as the package's users share it, its run/ of a group the user is not in.
  fs::permissions(os::RootDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  auto [status, message] = RunInstallerAs(user, {"remove", "0"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("permission was refused"), std::string::npos) << message;
  // The refused removal must leave the board in place, not just report an error.
  EXPECT_EQ(setup::PresentBoards().size(), 1u);

  // A root the user may not make.
  const fs::path unmade = os::RootDir() / "unmade";
  std::tie(status, message) = RunInstallerAs(user, {"remove", "0"}, unmade);
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("permission was refused for " + unmade.string()), std::string::npos) << message;
  // The message alone would not show that the attempt left no folder behind.
  EXPECT_FALSE(fs::exists(unmade));
}

TEST_F(CoInstallTest, WithoutASetupProgramOrWithAFailingOneNothingIsRecordedAndAnEventSaysWhy) {
  fs::remove(os::RootDir() / "drives" / "e" / "Drivers" / "Setup.exe");
  Install(0);
  EXPECT_EQ(Events(), std::vector<std::string>{"Setup was not found. QvGorseCI.dll\r\n"});
  EXPECT_FALSE(MarkerSet("QvGorseCI.dll"));
  // A setup program that fails installs nothing either: the next board runs it again.
  WriteSetupStandIn("drives/e/Drivers/Setup.exe");
  // A process passes on only the low eight bits of its exit code, so 1603 arrives as 67. That is
  // still not 0 and counts as a failure.
  std::ofstream(os::RootDir() / "setup-exit") << "1603";
  Install(1);
  EXPECT_FALSE(MarkerSet("QvGorseCI.dll"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"Setup was not found. QvGorseCI.dll\r\n",
                                                "Setup ended with an error. QvGorseCI.dll\r\n"}));
  fs::remove(os::RootDir() / "setup-exit");
  std::string error;
  // Slot 1 is emptied so that the same board can be installed again, this time with a setup
  // program that succeeds.
  ASSERT_TRUE(tools::RemoveBoard(1, &error)) << error;
  Install(1);
  EXPECT_TRUE(MarkerSet("QvGorseCI.dll"));
  // The failed run and the successful one. The very first install had no program that could have
  // recorded anything.
  EXPECT_EQ(SetupRuns().size(), 2u);
}

TEST_F(CoInstallTest, TheEightChannelCoInstallerAddsItsOwnFeature) {
  // Opening the stream replaces the INF from SetUp, so the installer sees only the other
  // co-installer.
  std::ofstream(os::RootDir() / "drives" / "e" / "Drivers" / "Board" / "board.inf") << TestInf("QvFerroxCI.dll");
  Install(0);
  EXPECT_EQ(SetupRuns(), (Runs{{"BOARDINSTALL=QvFerrox", "ADDLOCAL=QvFerrox,CommonDriver"}}));
  EXPECT_TRUE(MarkerSet("QvFerroxCI.dll"));
  // Each co-installer has a marker of its own, so one family's setup does not hide that the
  // other's is still to run.
  EXPECT_FALSE(MarkerSet("QvGorseCI.dll"));
  EXPECT_EQ(Events(), std::vector<std::string>{"Setup was installed. QvFerroxCI.dll\r\n"});
}

TEST_F(CoInstallTest, OtherFunctionsDoNothingAndEveryCallSucceeds) {
  // Loaded directly and called without the installer, so that function codes and missing devices
  // can be chosen freely.
  os::HMODULE module = os::LoadModule("QvGorseCI.dll");
  ASSERT_NE(module, nullptr) << os::GetLastErrorText();
  const auto entry = reinterpret_cast<setup::CoInstallerProc>(os::GetModuleSymbol(module, "CI_EntryPoint"));
  ASSERT_NE(entry, nullptr);
  setup::COINSTALLER_CONTEXT_DATA context{};
  // These codes, the bare number 0x99 among them, must be answered with success and without an
  // event.
  for (setup::DI_FUNCTION function : {setup::DIF_SELECTDEVICE, setup::DIF_INSTALLDEVICE, setup::DIF_ALLOW_INSTALL,
                                      setup::DIF_REGISTER_COINSTALLERS, setup::DI_FUNCTION{0x99}}) {
    EXPECT_EQ(entry(function, nullptr, nullptr, &context), setup::NO_ERROR);
  }
  EXPECT_TRUE(Events().empty());
  // No device: no media, reported; no marker key: reported on removal.
  EXPECT_EQ(entry(setup::DIF_INSTALLINTERFACES, nullptr, nullptr, &context), setup::NO_ERROR);
  // The return value stays NO_ERROR even when the work could not be done; only the event log shows
  // the difference.
  EXPECT_EQ(entry(setup::DIF_REMOVE, nullptr, nullptr, &context), setup::NO_ERROR);
  EXPECT_EQ(Events(), (std::vector<std::string>{"Setup was not found. QvGorseCI.dll\r\n",
                                                "Unable to create key or key was not present. QvGorseCI.dll\r\n"}));
  // The context started zeroed, so this shows that none of the calls changed the field.
  EXPECT_EQ(context.PostProcessing, 0);
  os::FreeModule(module);
}

TEST_F(CoInstallTest, TheCleanupToolRemovesInstalledBoardsThroughTheirCoInstallers) {
  Install(0);
  Install(1);
  // Another firm's board of the same class stays.
  os::RegKey node;
  ASSERT_EQ(node.Open(HKEY_LOCAL_MACHINE, setup::DeviceNodeKey("PCI\\VEN_5156&DEV_7E57", 1), os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
  // Only the manufacturer differs between the two boards now, so it alone must decide which one is
  // removed.
  node.WriteString("Mfg", "Another firm");
  // The tool is expected in the same folder as the running test program.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "Oldsweep";
  const int status = qv::test::RunInChild([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "/deldevice", nullptr);
    // Reached only if the tool could not be started; the value differs from the 1 expected below.
    return 97;
  });
  EXPECT_EQ(status, 1);
  // The marker is cleared by the co-installer, so its absence shows that the removal went through
  // it.
  EXPECT_FALSE(MarkerSet("QvGorseCI.dll"));
  const auto boards = setup::PresentBoards();
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].slot, 1u);
  std::ifstream log(os::RootDir() / "VeskOldsweep.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  // The board removed is listed by its description on an indented line directly below the heading.
  EXPECT_NE(text.find("\nVesk Device Cleanup\n\tVesk test board\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::cisupport::test
