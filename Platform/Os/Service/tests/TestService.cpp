// A service program as the system's service is built: it installs and removes itself, runs when
// the service manager starts it, and from a console prints its usage and tries to connect.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "QvEventLog.h"
#include "QvEventMessageTable.h"
#include "QvService.h"

namespace {

using namespace qv::os;

constexpr const char* kName = "QvTestService";
constexpr const char* kDisplayName = "Lumatrace Test Service";
// The top two bits of an event id give its severity: both are set in 0xC0020004, an error, and
// clear in the other two.
constexpr DWORD kMsgStarted = 0x00020001, kMsgStopped = 0x00020002, kMsgError = 0xC0020004;

inline constexpr MessageDef kTestServiceMessages[] = {
    {kMsgStarted, "Lumatrace Test Service has started.\r\n"},
    {kMsgStopped, "Lumatrace Test Service has stopped.\r\n"},
    {kMsgError, "Lumatrace Test Service: %1 %2\r\n"},
};
QV_MESSAGE_TABLE(kTestServiceMessages);

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Used by two threads without a lock, so the order matters: ServiceMain does not touch it between
// reporting running and seeing g_stop, and ControlHandler makes its report before it sets g_stop.
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
DWORD g_checkPoint = 1;
std::mutex g_mu;
std::condition_variable g_stopped;
// Guarded by g_mu; set on the dispatcher thread and awaited by ServiceMain.
bool g_stop = false;

std::string ErrorText(DWORD error) {
  char code[16];
  // Error 1063 gives " (0x427)". The longest result, eight hex digits, takes 13 characters and a
  // zero, which fits in 16.
  std::snprintf(code, sizeof code, " (0x%x)", error);
  return SystemErrorText(error) + code;
}

void LogEvent(DWORD id, const std::string& text) {
  HANDLE source = RegisterEventSource(nullptr, kName);
  if (!source) return;
  // Takes the thread's last error, so a caller that logs a failure must have that error set when
  // it calls.
  std::string detail = "Error: " + std::to_string(GetLastError());
  const char* strings[] = {text.c_str(), detail.c_str()};
  // Only the error text has the inserts %1 and %2; the other two messages take no strings, and
  // their text argument goes unused.
  WORD count = id == kMsgError ? 2 : 0;
  ReportEvent(source, id == kMsgError ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, count, 0,
              strings, nullptr);
  DeregisterEventSource(source);
}

void Report(DWORD state, DWORD waitHint) {
  g_status.dwCurrentState = state;
  g_status.dwWaitHint = waitHint;
  // Nothing is accepted during start pending, so a SIGTERM in that phase waits in the dispatcher
  // until running is reported.
  g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  // Pending states take the next checkpoint to show progress, while running and stopped report 0.
  // A normal run therefore gives 1, 0, 2, 0.
  g_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_checkPoint++;
  if (!SetServiceStatus(g_statusHandle, &g_status) && state != SERVICE_STOPPED) LogEvent(kMsgError, "SetServiceStatus");
}

// Runs on the thread that called StartServiceCtrlDispatcher, not on the service's own, so it only
// reports and signals and leaves the ending to ServiceMain.
void ControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) {
    Report(g_status.dwCurrentState, 0);
    return;
  }
  // Must precede setting g_stop: once ServiceMain wakes it reports stopped, and a stop pending
  // sent after that would undo the final state.
  Report(SERVICE_STOP_PENDING, 3000);
  std::lock_guard lock(g_mu);
  g_stop = true;
  g_stopped.notify_all();
}

void ServiceMain(DWORD, char**) {
  // Comes first, because every report needs the handle. Without one, returning ends the
  // dispatcher's loop and so the program.
  g_statusHandle = RegisterServiceCtrlHandler(kName, ControlHandler);
  if (!g_statusHandle) return;
  Report(SERVICE_START_PENDING, 3000);
  Report(SERVICE_RUNNING, 0);
  LogEvent(kMsgStarted, "");
  {
    std::unique_lock lock(g_mu);
    // The predicate covers a stop that arrived before this wait began, as well as spurious
    // wakeups.
    g_stopped.wait(lock, [] { return g_stop; });
  }
  LogEvent(kMsgStopped, "");
  // The last act of the service: a remover that polls for this state goes on to delete the service
  // as soon as it sees it.
  Report(SERVICE_STOPPED, 0);
}

// The link gives the full path of the running program, whatever the working directory or argv[0]
// was.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void Install() {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", ErrorText(GetLastError()).c_str());
    return;
  }
  // The dependency list must end with two zeros; "RPCSS\0" holds one and the literal's own
  // terminator is the second.
  SC_HANDLE service = CreateService(manager, kName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, SelfPath().c_str(), nullptr, nullptr,
                                    "RPCSS\0", nullptr, nullptr);
  if (!service) {
    std::printf("CreateService failed - %s\n", ErrorText(GetLastError()).c_str());
  } else {
    // Registered only for a newly created service, with this program as the file that holds the
    // message texts.
    InstallEventSource("Application", kName, SelfPath());
    // A failed start does not undo the installation; both lines are printed.
    std::printf(StartService(service, 0, nullptr) ? "%s started.\n" : "%s did not start.\n", kDisplayName);
    std::printf("%s installed.\n", kDisplayName);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

void Remove() {
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", ErrorText(GetLastError()).c_str());
    return;
  }
  SC_HANDLE service = OpenService(manager, kName, SERVICE_ALL_ACCESS);
  if (!service) {
    std::printf("OpenService failed - %s\n", ErrorText(GetLastError()).c_str());
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS status{};
  // Fails for a service that is not running, and the removal then goes straight to the delete.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", kDisplayName);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ends when the service reads as stopped or when a query fails; the last state then chooses
    // between the two messages.
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      std::printf(".");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf(status.dwCurrentState == SERVICE_STOPPED ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kDisplayName);
  }
  if (DeleteService(service)) {
    std::printf("%s removed.\n", kDisplayName);
  } else {
    std::printf("DeleteService failed - %s\n", ErrorText(GetLastError()).c_str());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

}  // namespace

// A known option does its work and exits. Anything else, including an unknown option, goes on to
// the dispatcher, since the manager starts the program without options.
int main(int argc, char** argv) {
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    // The first character may be "-" or "/" and the case is ignored, so "/INSTALL" works too.
    if (strcasecmp(argv[1] + 1, "install") == 0) {
      Install();
      return 0;
    }
    if (strcasecmp(argv[1] + 1, "remove") == 0) {
      Remove();
      return 0;
    }
  }
  std::printf("%s -install          to install the service\n", "QvTestService");
  std::printf("%s -remove           to remove the service\n", "QvTestService");
  std::printf("\nStartServiceCtrlDispatcher being called.\n");
  std::printf("This may take several seconds.  Please wait.\n");
  // The next call blocks for as long as the service runs, and buffered text would not appear until
  // then.
  std::fflush(stdout);
  const SERVICE_TABLE_ENTRY table[] = {{kName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) {
    DWORD error = GetLastError();
    std::printf("StartServiceCtrlDispatcher failed - %s\n", ErrorText(error).c_str());
    // LogEvent reads the last error, which formatting and printing may have changed since it was
    // saved.
    SetLastError(error);
    LogEvent(kMsgError, "StartServiceCtrlDispatcher failed.");
  }
  return 0;
}
