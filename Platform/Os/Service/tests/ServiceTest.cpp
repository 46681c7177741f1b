// Service control: a test service program installed, run with this test playing the service
// manager (a notification socket, SIGTERM to stop), stopped and removed; run from a console; and
// the checks on handles, names and forged status records.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "QvEventLog.h"
#include "QvRegKey.h"
#include "QvRoot.h"
#include "QvService.h"
#include "QvTestSupport.h"

namespace qv::os {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\QvTestService";

// Gives a test its own unit directory, which spawned programs inherit through the environment.
// NOTIFY_SOCKET is removed so that a test run which is itself under a service manager does not
// look like a service.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unitDir_ = test::Root() / "units";
    ::setenv("QV_SERVICE_UNIT_DIR", unitDir_.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    if (notify_ >= 0) ::close(notify_);
  }

  // Starts the test service with extra environment entries; its output goes to a file.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{TEST_SERVICE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of all, so they are taken only once that vector is
    // complete; growing it afterwards would move the strings.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra entries come before the inherited ones, so getenv in the child finds them first if
    // a name occurs twice.
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Numbered so that a second process does not overwrite the output of the first. outputFile_
    // keeps only the latest name, so Wait reads the output of the latest spawn, whichever process
    // it waits for.
    outputFile_ = (test::Root() / ("out-" + std::to_string(++spawned_))).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of descriptor 1, so that standard error goes to the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits for a process; its exit code, with its output in *output.
  int Wait(pid_t pid, std::string* output) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(outputFile_);
    std::stringstream s;
    s << in.rdbuf();
    if (output) *output = s.str();
    // A process ended by a signal gives 128 plus the signal number, as in a shell: SIGTERM (15)
    // gives 143. This keeps it apart from a normal exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::vector<std::string>& args, std::string& output) { return Wait(Spawn(args), &output); }

  // Plays the service manager: a notification socket for the service to report to.
  std::string NotifySocket() {
    auto path = (RunDir() / "notify.sock").string();
    // A datagram socket keeps message borders, so one recv returns exactly one status report.
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts as zeros and the last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Must be bound before the service is spawned, because a sendto to a path without a socket
    // fails and with it SetServiceStatus.
    EXPECT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return "NOTIFY_SOCKET=" + path;
  }

  // The STATUS= texts of the reports up to and including one that holds `until`.
  std::vector<std::string> Reports(const std::string& until) {
    std::vector<std::string> statuses;
    for (;;) {
      pollfd p{notify_, POLLIN, 0};
      // The ten seconds apply to each report, not to the whole wait. On a timeout the texts
      // gathered so far are returned, so the caller's comparison shows how far the service came.
      if (::poll(&p, 1, 10000) != 1) {
        ADD_FAILURE() << "no report holding " << until;
        return statuses;
      }
      char buf[512];
      ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
      std::string message(buf, n > 0 ? static_cast<size_t>(n) : 0);
      size_t at = message.find("STATUS=");
      // For "READY=1\nSTATUS=Running\n", at is 8 and the line ends at 22, so 22 - 8 - 7 = 7
      // characters from position 15 give "Running". NotifyMessage puts a STATUS= line in each of
      // its messages, which this relies on.
      statuses.push_back(message.substr(at + 7, message.find('\n', at) - at - 7));
      // Searches the whole message, not just the status text, so "READY=1" works as a mark
      // although it is not in the returned list.
      if (message.find(until) != std::string::npos) return statuses;
    }
  }

  // Asks through the service manager functions with fresh handles, as another process would,
  // instead of reading the record file.
  SERVICE_STATUS Query() {
    SERVICE_STATUS status{};
    SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenService(scm, "QvTestService", SERVICE_QUERY_STATUS);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return status;
  }

  fs::path unitDir_;
  std::string outputFile_;
  int spawned_ = 0;
  int notify_ = -1;
};

TEST_F(ServiceTest, InstallRunUnderTheManagerStopAndRemove) {
  std::string out;
  // The program returns 0 after -install whether or not it worked, so the printed text is what
  // decides.
  ASSERT_EQ(Run({"-install"}, out), 0);
  // Starting fails in this setting, and the install is still expected to complete; the two lines
  // must follow each other directly.
  EXPECT_NE(out.find("Lumatrace Test Service did not start.\nLumatrace Test Service installed.\n"), std::string::npos)
      << out;

  // The unit and the registry entry.
  std::ifstream unitFile(unitDir_ / "QvTestService.service");
  std::stringstream unit;
  unit << unitFile.rdbuf();
  const std::vector<std::string> expected{"Description=Lumatrace Test Service",
                                          "Type=notify",
                                          "ExecStart=\"" + std::string(TEST_SERVICE_PATH) + "\"",
                                          "Environment=\"QV_ROOT=" + test::Root().string() + "\"",
                                          "After=RPCSS.service",
                                          "WantedBy=multi-user.target"};
  for (const auto& line : expected) {
    // The added line end makes the whole rest of the line count: a longer value that merely begins
    // as expected does not match.
    EXPECT_NE(unit.str().find(line + "\n"), std::string::npos) << line << "\n" << unit.str();
  }
  RegKey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey), ERROR_SUCCESS);
  EXPECT_EQ(key.ReadDword("Type", 0), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(key.ReadDword("Start", 0), SERVICE_AUTO_START);
  EXPECT_EQ(key.ReadString("ImagePath"), TEST_SERVICE_PATH);
  EXPECT_EQ(key.ReadString("DisplayName"), "Lumatrace Test Service");
  std::vector<std::string> depends;
  EXPECT_EQ(key.QueryMultiString("DependOnService", depends), ERROR_SUCCESS);
  // The program passes a list ended by a double zero, which must come back as exactly one name.
  EXPECT_EQ(depends, std::vector<std::string>{"RPCSS"});
  key.Close();

  // The name is now taken, so creation fails, yet the exit code stays 0.
  ASSERT_EQ(Run({"-install"}, out), 0);
  EXPECT_NE(out.find("CreateService failed - The specified service already exists."), std::string::npos) << out;

  // Started by the manager: start pending, running; SIGTERM: stop pending, stopped.
  std::string notify = NotifySocket();
  pid_t pid = Spawn({}, {notify, "INVOCATION_ID=0123456789abcdef"});
  // Waiting for READY=1 before SIGTERM makes the sequence fixed: the service has reported running
  // and accepts stop by then.
  auto reports = Reports("READY=1");
  // Needs no delay, because SetServiceStatus writes the record before it sends the message.
  EXPECT_EQ(Query().dwCurrentState, SERVICE_RUNNING);
  ::kill(pid, SIGTERM);
  auto more = Reports("STATUS=Stopped");
  reports.insert(reports.end(), more.begin(), more.end());
  // The program's checkpoint counter starts at 1 and advances only on pending states: start
  // pending takes 1, running leaves it alone, stop pending takes 2. A second pending report in
  // either phase would change this list.
  EXPECT_EQ(reports, (std::vector<std::string>{"Start pending (checkpoint 1)", "Running", "Stop pending (checkpoint 2)",
                                               "Stopped (exit code 0)"}));
  EXPECT_EQ(Wait(pid, &out), 0) << out;
  // The process has gone, but its last record says stopped with exit code 0, so this is a normal
  // end.
  EXPECT_EQ(Query().dwCurrentState, SERVICE_STOPPED);

  // Running again; remove stops it through the service manager's control, then deletes both.
  pid = Spawn({}, {notify});
  // The first run's reports were read up to "Stopped", so the READY=1 found here belongs to the
  // second run.
  Reports("READY=1");
  std::string removeOutput;
  pid_t remover = Spawn({"-remove"});
  // The remover polls until the service has stopped, so its exit also marks the end of the
  // service's reports. Those wait in the socket's queue until they are read below.
  EXPECT_EQ(Wait(remover, &removeOutput), 0);
  EXPECT_NE(removeOutput.find("Stopping Lumatrace Test Service."), std::string::npos) << removeOutput;
  EXPECT_NE(removeOutput.find("\nLumatrace Test Service stopped.\nLumatrace Test Service removed.\n"), std::string::npos)
      << removeOutput;
  Reports("STATUS=Stopped");
  EXPECT_EQ(Wait(pid, &out), 0);
  EXPECT_FALSE(fs::exists(unitDir_ / "QvTestService.service"));
  // key was closed before the removal, so this open looks the entry up anew.
  EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kServiceKey), ERROR_FILE_NOT_FOUND);

  // Its events, formatted from the program's own message table.
  EventLogReader log("Application");
  EventRecord record;
  int started = 0;
  while (log.Next(record)) {
    // The id of the program's "has started" message; its stopped events are passed over.
    if (record.eventId == 0x00020001) {
      ++started;
      EXPECT_EQ(FormatEventMessage(record, "Application"), "Lumatrace Test Service has started.\r\n");
    }
  }
  // One event from each of the two managed runs. The failed start during -install must add none.
  EXPECT_EQ(started, 2);
}

TEST_F(ServiceTest, FromAConsoleTheConnectionFailsAndTheUsageIsPrinted) {
  std::string out;
  ASSERT_EQ(Run({}, out), 0);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the text.
  EXPECT_EQ(out.rfind("QvTestService -install          to install the service\n"
                      "QvTestService -remove           to remove the service\n"
                      "\nStartServiceCtrlDispatcher being called.\n",
                      0),
            0u)
      << out;
  // 0x427 is 1063, the same error that the event below carries in decimal.
  EXPECT_NE(out.find("StartServiceCtrlDispatcher failed - The service process could not connect to the service "
                     "controller. (0x427)"),
            std::string::npos)
      << out;
  EventLogReader log("Application");
  EventRecord record;
  ASSERT_TRUE(log.Next(record));
  EXPECT_EQ(record.eventId, 0xC0020004u);
  EXPECT_EQ(record.eventType, EVENTLOG_ERROR_TYPE);
  // The second string proves that the error code survived the printing between the failed call and
  // the logging.
  EXPECT_EQ(record.strings, (std::vector<std::string>{"StartServiceCtrlDispatcher failed.", "Error: 1063"}));

  // In this process too, with an option no service knows.
  const SERVICE_TABLE_ENTRY table[] = {{"X", [](DWORD, char**) {}}, {nullptr, nullptr}};
  // SetUp removed NOTIFY_SOCKET, so the call fails before it creates a thread or touches SIGTERM
  // in the test process.
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The failed connection left no dispatcher running, so a valid handler is refused as well.
  EXPECT_EQ(RegisterServiceCtrlHandler("X", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

TEST_F(ServiceTest, HandlesNamesAndStatesAreChecked) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  EXPECT_EQ(OpenSCManager("remote", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(OpenService(scm, "Missing", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The names break different rules of ValidServiceName: empty, a leading dot (with and without
  // slashes) and a space.
  for (const char* bad : {"", "../etc/passwd", "a b", ".hidden"}) {
    EXPECT_EQ(CreateService(scm, bad, nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true",
                            nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
  }
  // The name is valid here, so the refusal comes from the account.
  EXPECT_EQ(CreateService(scm, "Bad", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, 1, "/bin/true",
                          nullptr, nullptr, nullptr, "no-such-account", "secret"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_ACCOUNT);

  // A kernel-driver service: the registry entry only, as the kernel host reads it.
  SC_HANDLE driver = CreateService(scm, "QvKarstWdm", "QvKarst driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "QvKarstWdm.so", nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
  ASSERT_NE(driver, nullptr);
  EXPECT_FALSE(fs::exists(unitDir_ / "QvKarstWdm.service"));
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(driver, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // status began as zeros, so the failing call must still have filled in the state.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(StartService(driver, 0, nullptr));
  EXPECT_TRUE(DeleteService(driver));
  // The handle stays open after the delete, and a second delete through it reports that the
  // service no longer exists.
  EXPECT_FALSE(DeleteService(driver));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(CloseServiceHandle(driver));
  // A closed handle must be recognized as such and not be used again.
  EXPECT_FALSE(CloseServiceHandle(driver));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseServiceHandle(scm);
}

TEST_F(ServiceTest, AForgedStatusRecordDoesNotStopAnotherProcess) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = CreateService(scm, "QvTestService", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, 1, TEST_SERVICE_PATH, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
  ASSERT_NE(service, nullptr);
  // Another program, and a record that claims it is the running service.
  pid_t victim = ::fork();
  // The child only calls exec or _exit: returning from here would run the rest of the tests a
  // second time.
  if (victim == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until it runs sleep
  std::string line;
  std::getline(std::ifstream("/proc/" + std::to_string(victim) + "/stat"), line);
  // The second field of the stat line is the program name in parentheses and may itself hold
  // spaces or parentheses, so the split starts after the last ")" and the space behind it.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field, start;
  // The text now begins at field 3, so the pass with i = 22 leaves field 22, the start time, in
  // start.
  for (int i = 3; i <= 22 && fields >> field; ++i) start = field;
  fs::create_directories(RunDir() / "services");
  // With the victim's real start time the record passes the check for a live process, so only the
  // control itself can refuse. Type 16 is an own-process service, state 4 is running and accepted
  // 1 is stop.
  std::ofstream(RunDir() / "services" / "QvTestService.status")
      << "pid=" << victim << "\nstart=" << start << "\ntype=16\nstate=4\naccepted=1\n";

  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  // Reading trusts the record: the claim is believed as long as the process lives.
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  // The refusal must come before any signal is sent, which the next check confirms.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0);  // still running
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);

  // Its process gone, the service reads as stopped, ended abnormally.
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  // The record still says state 4, but the victim was killed and reaped, so its process id no
  // longer counts as alive.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

}  // namespace
}  // namespace qv::os
