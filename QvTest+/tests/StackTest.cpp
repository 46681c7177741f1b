// The program's core on the real stack: the dispatcher and the emulation library (bypass mode),
// and the API library with the resource-manager service (API mode, once the service program is
// built). One acquisition; its synchronous and asynchronous transfers give the same samples.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "QvRegKey.h"
#include "QvRegistry.h"
#include "QvTestCommandIds.h"
#include "QvTestDisplay.h"
#include "QvTestLinks.h"
#include "QvTestProgram.h"
#include "QvTestSupport.h"
#include "RecordingUi.h"
#include "VirtualSine.h"

extern char** environ;

namespace qv::qvtest::test {
namespace {

std::vector<int32_t> WantedSamples(const Program& p) {
  const ProgramState& s = p.State();
  const ChannelData& d = s.data[0];
  std::vector<int32_t> samples;
  for (int64_t i = 0; i < d.validLength; ++i) samples.push_back(ReadSample(d, i, s.acquisition.SampleSize));
  return samples;
}

// Acquires once, then transfers the acquisition again asynchronously.
void AcquireAndCompareTransfers(Program& p, RecordingUi& ui) {
  ASSERT_TRUE(p.OnCommand(ID_ACQUIRE));
  ASSERT_TRUE(p.State().acquiring) << (ui.boxes.empty() ? "" : ui.boxes.back().text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.State().acquiring && std::chrono::steady_clock::now() < deadline) {
    p.PollAcquisitionStatus();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(p.State().acquiring);
  ASSERT_EQ(p.State().displayCounter, 1u);
  const auto synchronous = WantedSamples(p);
  ASSERT_GE(synchronous.size(), 1000u);
  // A sine, not a flat line.
  const auto [low, high] = std::minmax_element(synchronous.begin(), synchronous.end());
  EXPECT_GT(*high - *low, 100);

  p.OnCommand(ID_TRANSFER_ASYNC);
  ASSERT_EQ(p.State().transferType, TRANSFER_BUSMASTER_ASYNC);
  p.OnCommand(ID_RETRANSFER);
  EXPECT_EQ(p.State().displayCounter, 2u);
  EXPECT_EQ(WantedSamples(p), synchronous);
  EXPECT_TRUE(ui.boxes.empty()) << ui.boxes.front().caption << ": " << ui.boxes.front().text;
  p.OnClose();
}

// Event bypass: the emulation library answers "ready" to every status query, so the program learns
// of the end of the virtual acquisition from the events it registers.
TEST(RealStack, EventBypassOpensAVirtualSystemAndTransfersAlike) {
  ImportVirtualSine();
  ProgramLinks links;
  RecordingUi ui;
  Program p(links.hardware(), ui, ParseCommandLine("/disp /event"));
  ASSERT_EQ(p.InitializeSystems(), 0);
  ASSERT_TRUE(p.State().options.eventBypass);
  ASSERT_EQ(ui.Captions(), std::vector<std::string>{"Board found"});
  ui.boxes.clear();
  EXPECT_EQ(ui.titles.back(), "Demo sine --- QvTest+ (ByPass SSM Mode)");
  AcquireAndCompareTransfers(p, ui);
}

// API mode: the API library reaches the resource-manager service on loopback TCP; the service
// program when it is built, else the request server under the service's name.
TEST(RealStack, ApiModeThroughTheResourceManagerService) {
  std::filesystem::path service = std::filesystem::path(QVTEST_BIN_DIR) / "QvRm";
  if (!std::filesystem::exists(service)) {
    std::filesystem::create_directories(qv::test::Root() / "bin");
    std::filesystem::copy_file(QVTEST_STAND_IN_SERVICE, qv::test::Root() / "bin" / "QvRm");
    service = qv::test::Root() / "bin" / "QvRm";
  }
  ImportVirtualSine();
  const int port = qv::test::FreeLoopbackPort();
  qv::os::RegKey settings;
  ASSERT_EQ(settings.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\ResourceManager"), qv::os::ERROR_SUCCESS);
  ASSERT_EQ(settings.WriteDword("Port", static_cast<qv::os::DWORD>(port)), qv::os::ERROR_SUCCESS);
  ProgramLinks links;
  ASSERT_TRUE(links.apiBound());

  std::string path = service.string(), debug = "-debug";
  char* argv[] = {path.data(), debug.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{pid};

  RecordingUi ui;
  Program p(links.hardware(), ui, ParseCommandLine(""));
  // The service answers once it listens.
  int initialized = 0;
  for (int tries = 0; tries < 100 && (initialized = p.InitializeSystems()) != 0; ++tries) {
    ui.boxes.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(initialized, 0);
  EXPECT_EQ(ui.titles.back(), "Demo sine --- QvTest+");
  AcquireAndCompareTransfers(p, ui);
}

// Bypass mode on a machine whose libraries number their systems alike (as every older driver
// numbers its first system 0x1000): the dispatcher's two test libraries list two systems each
// with the same driver handles. Whichever line is chosen, the handle the program opens reaches
// that line's library and system.
TEST(RealStack, BypassReachesTheSystemOfTheLineChosenAmongLibrariesThatNumberAlike) {
  constexpr const char* kDrivers = "SOFTWARE\\Vesk\\Drivers";
  struct Restore {
    ~Restore() {
      qv::os::RegDeleteTree(HKEY_LOCAL_MACHINE, kDrivers);
      ::unsetenv("QVDISPTEST_FULL_HANDLE_BASE");
      ::unsetenv("QVDISPTEST_PARTIAL_HANDLE_BASE");
    }
  } restore;
  qv::os::RegDeleteTree(HKEY_LOCAL_MACHINE, kDrivers);
  qv::os::RegKey drivers;
  ASSERT_EQ(drivers.Create(HKEY_LOCAL_MACHINE, kDrivers), qv::os::ERROR_SUCCESS);
  ASSERT_EQ(drivers.WriteDword("QvDispTestFull.dll", 1), qv::os::ERROR_SUCCESS);
  ASSERT_EQ(drivers.WriteDword("QvDispTestPartial.dll", 2), qv::os::ERROR_SUCCESS);
  ::setenv("QVDISPTEST_FULL_HANDLE_BASE", "0x1000", 1);
  ::setenv("QVDISPTEST_PARTIAL_HANDLE_BASE", "0x1000", 1);
  const std::string libraries[] = {"QvDispTestFull.dll", "QvDispTestFull.dll", "QvDispTestPartial.dll",
                                   "QvDispTestPartial.dll"};
  for (size_t line = 0; line < std::size(libraries); ++line) {
    SCOPED_TRACE(line);
    ProgramLinks links;
    RecordingUi ui;
    ui.selections = {line};
    Program p(links.hardware(), ui, ParseCommandLine("/disp"));
    p.InitializeSystems();
    ASSERT_EQ(ui.systemLists.size(), 1u);
    ASSERT_EQ(ui.systemLists[0].size(), std::size(libraries));
    const uint32_t handle = p.State().driverHandle;
    char library[64] = {};
    ASSERT_EQ(links.hardware().QvDrvGetParams(handle, QVDISPTEST_PARAM_LIBRARY, library), QV_STATUS_SUCCESS);
    EXPECT_EQ(library, libraries[line]);
    uint32_t driverHandle = 0;
    ASSERT_EQ(links.hardware().QvDrvGetParams(handle, 40, &driverHandle), QV_STATUS_SUCCESS);
    EXPECT_EQ(driverHandle, 0x1001 + line % 2);
  }
}

}  // namespace
}  // namespace qv::qvtest::test
