// The service program QvRm as a process: its command line, the service-control stand-in, its
// stop, and the automatic firmware update driven by a scripted hardware library.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRm.h"
#include "QvService.h"
#include "QvTestSupport.h"
#include "RoadSupport.h"

namespace qv::road {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VeskResourceManager";

bool Contains(const Lines& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The resource manager's events in the log, oldest first.
std::vector<os::EventRecord> ServiceEvents() {
  std::vector<os::EventRecord> events;
  os::EventLogReader reader("Application");
  for (os::EventRecord record; reader.Next(record);) {
    if (record.source == "VeskResourceManager") events.insert(events.begin(), record);
  }
  return events;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareRoot();
    unitDir_ = qv::test::Root() / "units";
    ::setenv("QV_SERVICE_UNIT_DIR", unitDir_.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }

  fs::path unitDir_;
};

// A service restarted while applications hold systems hands none of them out: the owners are
// kept under the root, and an owner that still runs keeps its system until it frees it.
TEST_F(ServiceTest, ARestartedServiceKeepsTheSystemsOfOwnersThatRun) {
  auto service = std::make_unique<DebugService>();
  Process holder(QVROAD_CLIENT, {"hold", "12"});
  const Taken held = ParseTaken(holder.ReadLine());
  ASSERT_EQ(held.status, 1);
  service.reset();
  service = std::make_unique<DebugService>();

  Process other(QVROAD_CLIENT, {"hold", "12"});
  const Taken second = ParseTaken(other.ReadLine());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.handle, held.handle) << "the held system is not handed out again";
  const Finished third = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  EXPECT_EQ(ParseTaken(third.lines.front()).status, QV_E_NO_MATCHING_SYSTEM);

  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  const Finished fourth = RunToEnd(QVROAD_CLIENT, {"get", "12"});
  const Taken freed = ParseTaken(fourth.lines.front());
  EXPECT_EQ(freed.status, 1) << "its owner freed it";
  EXPECT_EQ(freed.handle, held.handle);
}

// The service reports its start before its request server listens, and a server that cannot
// listen ends it after that report: such a service is no service to run clients against.
TEST_F(ServiceTest, AServiceThatCannotListenIsNotTakenForServing) {
  const test::RefusingLoopbackPort taken;
  SetSetting(QVRM_SETTING_PORT, static_cast<uint32_t>(taken.port()));
  try {
    DebugService service;
    ADD_FAILURE() << "the service was taken for serving";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Could not start the request server"), std::string::npos) << e.what();
  }
}

// The stop pauses a second after the pool ends, by design; how long a loaded machine adds to
// that is no part of the check: the process ends by itself and says so.
TEST_F(ServiceTest, CtrlCStopsTheDebugForm) {
  DebugService service;
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(30000), 0);
  EXPECT_EQ(service.lines().front(), "Debugging Vesk Resource Manager.");
  EXPECT_TRUE(Contains(service.lines(), "Stopping Vesk Resource Manager."));
  EXPECT_TRUE(Contains(service.lines(), "Vesk Resource Manager has stopped."));
}

TEST_F(ServiceTest, InstallAndRemoveWithEitherPrefixAndAnyCase) {
  const Finished installed = RunToEnd(QVROAD_QVRM, {"/INSTALL"});
  EXPECT_EQ(installed.exitCode, 0);
  EXPECT_EQ(installed.lines, (Lines{"Vesk Resource Manager did not start.", "Vesk Resource Manager installed."}))
      << "no service manager runs here to start it";
  os::RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey), os::ERROR_SUCCESS);
  EXPECT_EQ(key.ReadString("ImagePath"), fs::canonical(QVROAD_QVRM).string());
  EXPECT_EQ(key.ReadString("DisplayName"), "Vesk Resource Manager");
  EXPECT_EQ(key.ReadDword("Start", 0), os::SERVICE_AUTO_START);
  EXPECT_EQ(key.ReadDword("Type", 0), os::SERVICE_WIN32_OWN_PROCESS);
  std::vector<std::string> depends;
  key.QueryMultiString("DependOnService", depends);
  EXPECT_EQ(depends, Lines{"RPCSS"});
  key.Close();
  std::ifstream unit(unitDir_ / "VeskResourceManager.service");
  const std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(QVROAD_QVRM).string() + "\""), std::string::npos) << text;

  EXPECT_TRUE(Contains(RunToEnd(QVROAD_QVRM, {"-install"}).lines, "CreateService failed - "));

  EXPECT_EQ(RunToEnd(QVROAD_QVRM, {"-Remove"}).lines, Lines{"Vesk Resource Manager removed."});
  EXPECT_FALSE(fs::exists(unitDir_ / "VeskResourceManager.service"));
  EXPECT_NE(key.Open(HKEY_LOCAL_MACHINE, kServiceKey), os::ERROR_SUCCESS);
  EXPECT_EQ(RunToEnd(QVROAD_QVRM, {"-remove"}).lines,
            Lines{"OpenService failed - The specified service does not exist as an installed service. (0x424)"});
}

TEST_F(ServiceTest, WithoutAServiceManagerTheUsageIsPrintedAndTheFailureLogged) {
  for (const Lines& args : {Lines{}, Lines{"install"}, Lines{"-help"}}) {
    const Finished usage = RunToEnd(QVROAD_QVRM, args);
    EXPECT_EQ(usage.exitCode, 0);
    EXPECT_EQ(usage.lines, (Lines{"QvRm -install          to install the service",
                                  "QvRm -remove           to remove the service",
                                  "QvRm -debug <params>   to run as a console app for debugging", "",
                                  "StartServiceCtrlDispatcher being called.",
                                  "This may take several seconds.  Please wait."}));
  }
  const auto events = ServiceEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].eventId, 0xC0020004u);
  EXPECT_EQ(events[0].eventType, os::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].strings,
            (Lines{"StartServiceCtrlDispatcher failed.",
                   "Error: 1063  The service process could not connect to the service controller.."}));
}

// Under the service manager (its notification socket is the test's): the service reports start
// and running, a stop control through "-remove" stops it, and a clean stop reports exit code 0.
TEST_F(ServiceTest, RunsAsAServiceAndStopsCleanly) {
  const fs::path socketPath = qv::test::Root() / "notify";
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(RunToEnd(QVROAD_QVRM, {"-install"}).exitCode, 0);

  Process service(QVROAD_QVRM, {}, {"NOTIFY_SOCKET=" + socketPath.string()});
  std::string reports;
  const auto receive = [&](const std::string& until) {
    while (reports.find(until) == std::string::npos) {
      pollfd readable{notify, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return false;
      char buffer[512];
      const ssize_t got = ::recv(notify, buffer, sizeof buffer, 0);
      if (got > 0) reports.append(buffer, static_cast<size_t>(got)).append("|");
    }
    return true;
  };
  ASSERT_TRUE(receive("STATUS=Running")) << reports;
  // The service reports running before its request server starts, and logs that start after it:
  // the stop follows the start's event, whatever the machine's load.
  const auto started = [] {
    const auto events = ServiceEvents();
    return !events.empty() && events.front().eventId == 0x00020001;
  };
  ASSERT_TRUE(test::WaitUntil(started));

  const Finished removed = RunToEnd(QVROAD_QVRM, {"-remove"});
  EXPECT_EQ(removed.lines.front().rfind("Stopping Vesk Resource Manager.", 0), 0u);
  EXPECT_TRUE(Contains(removed.lines, "Vesk Resource Manager stopped."));
  EXPECT_TRUE(Contains(removed.lines, "Vesk Resource Manager removed."));
  EXPECT_EQ(service.Wait(), 0);
  ASSERT_TRUE(receive("STATUS=Stopped")) << reports;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = reports.find(text); at != std::string::npos; at = reports.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_GT(count("STATUS=Stopped (exit code 0)"), 0u) << reports;
  EXPECT_EQ(count("STATUS=Stopped (exit code "), count("STATUS=Stopped (exit code 0)")) << reports;

  std::vector<uint32_t> ids;
  for (const auto& event : ServiceEvents()) ids.push_back(event.eventId);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x00020001, 0x00020002}));
  ::close(notify);
}

// A hardware library whose boards carry invalid firmware until its update ran a number of times:
// the service updates and asks for the count again as often as "FirmwareUpdateCount" allows, and
// runs the configured notifier meanwhile.
TEST_F(ServiceTest, FirmwareUpdateTriesFollowTheSetting) {
  {
    os::RegKey drivers;
    ASSERT_EQ(drivers.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    for (const std::string& name : drivers.ValueNames()) drivers.DeleteValue(name);
    drivers.WriteDword("QvRoadTestLibrary.dll", 0);
  }
  const fs::path root = qv::test::Root();
  const fs::path notifier = root / "notifier.sh";
  std::ofstream(notifier) << "#!/bin/sh\necho $$ > \"$QV_ROOT/notifier.tmp\"\nmv \"$QV_ROOT/notifier.tmp\" "
                             "\"$QV_ROOT/notifier.pid\"\nexec sleep 60\n";
  fs::permissions(notifier, fs::perms::owner_all);
  SetSetting(QVRM_SETTING_FIRMWARE_UPDATE_NOTIFIER, notifier.string());

  struct Case {
    uint32_t setting;  // FirmwareUpdateCount
    int needed;        // updates after which the firmware is valid
    int initResult;
    Lines log;
  };
  const Case cases[] = {
      {3, 2, 1, {"count 0 -63", "update", "count 0 -63", "update", "count 0 1"}},
      {0x102, 5, QV_E_NO_SYSTEM, {"count 0 -63", "update", "count 0 -63", "update", "count 0 -63"}},
      {0, 1, QV_E_NO_SYSTEM, {"count 0 -63"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    SetSetting(QVRM_SETTING_FIRMWARE_UPDATE_COUNT, c.setting);
    fs::remove(root / "firmware.log");
    fs::remove(root / "notifier.pid");
    DebugService service({"QVROADTEST_UPDATES_NEEDED=" + std::to_string(c.needed),
                          "QVROADTEST_WAIT_FOR=" + (root / "notifier.pid").string()});
    EXPECT_EQ(QvRmInitialize(), c.initResult);
    std::ifstream log(root / "firmware.log");
    Lines logged;
    for (std::string line; std::getline(log, line);) logged.push_back(line);
    EXPECT_EQ(logged, c.log);
    EXPECT_TRUE(service.WaitFor("invalid firmware", kClientStepMs)) << "the notice is reported";
    if (c.log.size() > 1) {
      std::ifstream pidFile(root / "notifier.pid");
      pid_t pid = 0;
      ASSERT_TRUE(pidFile >> pid) << "the notifier ran";
      EXPECT_NE(::kill(pid, 0), 0) << "and was ended with the update";
    }
  }
}

// A library whose boards never take their update does not take the other libraries' systems
// with it: the service counts the virtual systems beside it, and an application acquires from one.
TEST_F(ServiceTest, AFirmwareUpdateThatKeepsFailingLeavesTheOtherSystemsUsable) {
  {
    os::RegKey drivers;
    ASSERT_EQ(drivers.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    for (const std::string& name : drivers.ValueNames()) drivers.DeleteValue(name);
    drivers.WriteDword("QvRoadTestLibrary.dll", 0);
    drivers.WriteDword("QvDemo.dll", 1);
  }
  DebugService service({"QVROADTEST_UPDATES_NEEDED=1000"});
  EXPECT_GT(QvRmInitialize(), 0);
  std::ifstream log(qv::test::Root() / "firmware.log");
  Lines logged;
  for (std::string line; std::getline(log, line);) logged.push_back(line);
  EXPECT_EQ(logged, (Lines{"count 0 -63", "update", "count 0 -63", "update", "count 0 -63"}));
  const Finished run = RunToEnd(QVROAD_CLIENT, {"acquire", "12", "0", "2000", "10", "/dev/null"});
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.exitCode, 0) << run.lines.back();
  EXPECT_EQ(run.lines.back().rfind("ok ", 0), 0u) << run.lines.back();
}

// A start that the board's library refuses leaves the system as it was: not waiting, and ready
// for the next call.
TEST_F(ServiceTest, AStartTheBoardRefusesLeavesTheSystemUsable) {
  {
    os::RegKey drivers;
    ASSERT_EQ(drivers.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vesk\\Drivers", os::KEY_ALL_ACCESS), os::ERROR_SUCCESS);
    for (const std::string& name : drivers.ValueNames()) drivers.DeleteValue(name);
    drivers.WriteDword("QvRoadTestLibrary.dll", 0);
  }
  DebugService service({"QVROADTEST_UPDATES_NEEDED=0"});
  const Finished run = RunToEnd(QVROAD_CLIENT, {"refused-start", "12"});
  ASSERT_EQ(run.exitCode, 0) << (run.lines.empty() ? "" : run.lines.back());
  const std::string refused = std::to_string(QV_E_INVALID_REQUEST);
  EXPECT_EQ(run.lines.back(), "start " + refused + " 0 " + refused + " 1");
}

}  // namespace
}  // namespace qv::road
