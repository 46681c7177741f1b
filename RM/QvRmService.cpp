/*
 * Runs the resource manager as a service or console program, and installs or removes it. Main
 * chooses by the first argument; both running modes reach ServiceStart, which reports the states
 * around ServiceRun. ServiceRun maps the shared tables, starts the request threads and waits until
 * stopEvent_ is set or the server ends. ServiceStop sets that event from the control handler or
 * from the console's signal thread. The static callbacks find their object through g_service, so
 * it must exist before the dispatcher is called.
 */
#include "QvRmService.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "QvDispShared.h"
#include "QvRmDispLink.h"
#include "QvRmDriverTables.h"
#include "QvRmSettings.h"
#include "QvRmWorker.h"
#include "QvSharedMemory.h"
#include "QvSync.h"
#include "QvThread.h"
#include "QvWizThreadDispatcher.h"

namespace qv::rm {
namespace {

using namespace qv::os;

constexpr DWORD kStartWaitHintMs = 3000;
constexpr DWORD kStopWaitHintMs = 3000;
constexpr uint32_t kPoolThreads = 6;
constexpr size_t kModulePathBuffer = 512;

// The service whose callbacks the service manager and the console signals reach.
CRmService* g_service = nullptr;

// Ctrl+C (SIGINT) and Ctrl+Break (SIGQUIT, Ctrl+\ on a terminal) stop the service in console
// mode. The signals are blocked in every thread and read on a thread of their own, where the
// stop may take locks and print.
class ConsoleStopSignals {
 public:
  explicit ConsoleStopSignals(CRmService& service) {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGQUIT);
    // Before any other thread starts, so that all of them inherit the mask. A signal ignored by
    // inheritance (a background job of a shell) would never reach the descriptor.
    ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &byDefault, &previousInt_);
    ::sigaction(SIGQUIT, &byDefault, &previousQuit_);
    fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd_ < 0) return;
    thread_ = Thread([this, &service](HANDLE stop) {
      pollfd waits[] = {{static_cast<int>(stop), POLLIN, 0}, {fd_, POLLIN, 0}};
      for (;;) {
        // A failed poll, for instance one interrupted by a signal, is simply tried again.
        if (::poll(waits, 2, -1) < 0) continue;
        // The stop handle is checked first, so ending the thread takes precedence over a signal
        // that is waiting.
        if (waits[0].revents != 0) return;
        signalfd_siginfo info;
        if (::read(fd_, &info, sizeof info) != sizeof info) continue;
        std::printf("Stopping %s.\n", kRmDisplayName);
        std::fflush(stdout);
        // The loop goes on afterwards, so a second Ctrl+C is read here as well and does not kill
        // the process during shutdown.
        service.ServiceStop();
      }
    });
  }
  ConsoleStopSignals(const ConsoleStopSignals&) = delete;
  ConsoleStopSignals& operator=(const ConsoleStopSignals&) = delete;
  ~ConsoleStopSignals() {
    // The reader must end before its descriptor is closed. The signal mask comes back last, when
    // the old actions are in place again, so a signal still pending meets those.
    thread_ = Thread();  // stops and joins the reader
    if (fd_ >= 0) ::close(fd_);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGQUIT, &previousQuit_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_{};
  struct sigaction previousInt_ {};
  struct sigaction previousQuit_ {};
  int fd_ = -1;
  Thread thread_;
};

// The full path of this program; nullopt (with the last error) when it does not fit the buffer.
std::optional<std::string> ModuleFileName() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // Stored as the last error because InstallService prints the reason through LastErrorText.
    SetLastError(ErrorFromErrno(ec.value()));
    return std::nullopt;
  }
  // The limit leaves room for a NUL: 511 characters are accepted, 512 are not.
  if (self.native().size() >= kModulePathBuffer) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return std::nullopt;
  }
  return self.string();
}

// The option of the first argument: its text after a leading "-" or "/"; empty when it has none.
std::string OptionOf(const char* argument) {
  // "/debug" gives "debug"; a lone "-" gives an empty text, which matches no option and so runs
  // the service.
  if (!argument || (argument[0] != '-' && argument[0] != '/')) return {};
  return argument + 1;
}

bool IsOption(const std::string& option, const char* name) { return ::strcasecmp(option.c_str(), name) == 0; }

}  // namespace

std::string LastErrorText() {
  constexpr size_t kBuffer = 256;
  constexpr size_t kSpare = 14;
  const DWORD error = GetLastError();
  const std::string text = SystemErrorText(error);
  // The spare 14 are " (0x", up to eight hex digits, ")" and the NUL: 4 + 8 + 1 + 1. The longest
  // text that passes has 242 characters.
  if (text.empty() || text.size() + kSpare > kBuffer) return {};
  char buffer[kBuffer];
  std::snprintf(buffer, sizeof buffer, "%s (0x%x)", text.c_str(), error);
  return buffer;
}

CRmService::CRmService(bool consoleMode) : events_(consoleMode), stopEvent_(CreateEvent(false, false)) {
  g_service = this;
}

CRmService::~CRmService() {
  if (stopEvent_ != 0) CloseHandle(stopEvent_);
  g_service = nullptr;
}

int CRmService::Main(int argc, char** argv) {
  const std::string option = OptionOf(argc > 1 ? argv[1] : nullptr);
  if (IsOption(option, "install")) {
    // Failures are only printed; the exit code is 0 either way.
    CRmService(false).InstallService();
    return 0;
  }
  if (IsOption(option, "remove")) {
    CRmService(false).RemoveService();
    return 0;
  }
  if (IsOption(option, "debug")) {
    CRmService service(true);
    std::printf("Debugging %s.\n", kRmDisplayName);
    std::fflush(stdout);
    // Declared after service, so it is destroyed first and its thread is joined while service
    // still exists. It must also come before ServiceStart, whose threads inherit the blocked
    // signals.
    ConsoleStopSignals signals(service);
    service.ServiceStart();
    return 0;
  }
  std::printf("%s -install          to install the service\n", kRmProgramName);
  std::printf("%s -remove           to remove the service\n", kRmProgramName);
  std::printf("%s -debug <params>   to run as a console app for debugging\n", kRmProgramName);
  std::printf("\nStartServiceCtrlDispatcher being called.\n");
  std::printf("This may take several seconds.  Please wait.\n");
  std::fflush(stdout);
  // Must be constructed before the dispatcher call, since ServiceMain uses g_service without a
  // null check.
  CRmService service(false);
  const SERVICE_TABLE_ENTRY table[] = {{kRmServiceName, &CRmService::ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) service.events().Report(QVRM_MSG_ERROR, "StartServiceCtrlDispatcher failed.");
  return 0;
}

void CRmService::InstallService() {
  const auto path = ModuleFileName();
  if (!path) {
    std::printf("Unable to install %s - %s\n", kRmDisplayName, LastErrorText().c_str());
    return;
  }
  const SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", LastErrorText().c_str());
    return;
  }
  // The list of names ends with an empty one: the written NUL closes "RPCSS" and the literal's own
  // NUL closes the list.
  static constexpr char kDependencies[] = "RPCSS\0";
  // The path is registered without an option, so a start by the service manager takes the last
  // branch of Main.
  const SC_HANDLE service =
      CreateService(manager, kRmServiceName, kRmDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path->c_str(), nullptr, nullptr, kDependencies, nullptr,
                    nullptr);
  if (!service) {
    std::printf("CreateService failed - %s\n", LastErrorText().c_str());
  } else {
    // A failed start does not undo the installation; both lines are printed.
    std::printf(StartService(service, 0, nullptr) ? "%s started.\n" : "%s did not start.\n", kRmDisplayName);
    std::printf("%s installed.\n", kRmDisplayName);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

void CRmService::RemoveService() {
  const SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", LastErrorText().c_str());
    return;
  }
  const SC_HANDLE service = OpenService(manager, kRmServiceName, SERVICE_ALL_ACCESS);
  if (!service) {
    std::printf("OpenService failed - %s\n", LastErrorText().c_str());
    CloseServiceHandle(manager);
    return;
  }
  SERVICE_STATUS status{};
  // If the stop request is refused, for example because the service is not running, the wait is
  // skipped and deletion is still tried.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    std::printf("Stopping %s.", kRmDisplayName);
    std::fflush(stdout);
    Sleep(1000);
    // Polls once a second with no upper limit while the stop is pending. If a query fails, the
    // loop ends and the message below goes by the state in status.
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
      std::printf(".");
      std::fflush(stdout);
      Sleep(1000);
    }
    std::printf(status.dwCurrentState == SERVICE_STOPPED ? "\n%s stopped.\n" : "\n%s failed to stop.\n",
                kRmDisplayName);
  }
  if (DeleteService(service)) {
    std::printf("%s removed.\n", kRmDisplayName);
  } else {
    std::printf("DeleteService failed - %s\n", LastErrorText().c_str());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

void CRmService::ServiceMain(DWORD, char**) {
  CRmService& self = *g_service;
  // Comes first because each later status report needs this handle.
  self.statusHandle_ = RegisterServiceCtrlHandler(kRmServiceName, &CRmService::ServiceControlHandler);
  if (!self.statusHandle_) return;
  self.status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  self.status_.dwServiceSpecificExitCode = 0;
  if (self.ReportServiceStatus(SERVICE_START_PENDING, ERROR_SUCCESS, kStartWaitHintMs)) self.ServiceStart();
  // Covers the paths on which ServiceStart was not called or returned early; after a full run it
  // repeats the stopped state with the same exit code.
  self.ReportServiceStatus(SERVICE_STOPPED, self.exitCode_, 0);
}

void CRmService::ServiceControlHandler(DWORD control) {
  CRmService& self = *g_service;
  if (control == SERVICE_CONTROL_STOP) {
    // Answers the service manager at once; ServiceStop then reports the same state with its wait
    // hint.
    self.ReportServiceStatus(SERVICE_STOP_PENDING, ERROR_SUCCESS, 0);
    self.ServiceStop();
    return;
  }
  DWORD current = 0;
  {
    // The lock covers only this read, because ReportServiceStatus takes the same non-recursive
    // mutex.
    std::lock_guard lock(self.statusLock_);
    current = self.status_.dwCurrentState;
  }
  self.ReportServiceStatus(current, ERROR_SUCCESS, 0);
}

bool CRmService::ReportServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
  // In console mode there is no service manager to tell, and true lets the start sequence
  // continue.
  if (events_.console()) return true;
  std::unique_lock lock(statusLock_);
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = exitCode;
  status_.dwWaitHint = waitHint;
  // A stop is not accepted while the start is pending.
  status_.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  // Pending states count upwards and the settled ones give 0. A normal run sends 1 and 2 for start
  // pending, 0 for running, then 3 and 4 for stop pending.
  status_.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : checkPoint_++;
  SERVICE_STATUS report = status_;
  if (SetServiceStatus(statusHandle_, &report)) return true;
  // Released first so that writing the event does not hold up the other thread's status reports.
  lock.unlock();
  if (state != SERVICE_STOPPED) events_.Report(QVRM_MSG_ERROR, "SetServiceStatus");
  return false;
}

void CRmService::ServiceStop() {
  // Must precede SetEvent: otherwise the service thread could report stopped first and this
  // pending state would follow it.
  ReportServiceStatus(SERVICE_STOP_PENDING, ERROR_SUCCESS, kStopWaitHintMs);
  SetEvent(stopEvent_);
  events_.Report(QVRM_MSG_STOPPED, kRmStoppedText);
}

void CRmService::ServiceStart() {
  if (!ReportServiceStatus(SERVICE_START_PENDING, ERROR_SUCCESS, kStartWaitHintMs)) return;
  // Linux sockets need no start-up.
  if (!ReportServiceStatus(SERVICE_RUNNING, ERROR_SUCCESS, 0)) return;
  // Running has already been reported here, so a body that cannot start shows up as a stop with a
  // nonzero exit code.
  if (!ServiceRun()) {
    // There is no desktop for a message box: a console shows the text, the log has the event.
    if (events_.console()) std::fprintf(stderr, "ERROR: Unable to start %s Service\n", kRmDisplayName);
    events_.Report(QVRM_MSG_FAILED_TO_START, "Vesk Resource Manager failed to start.");
    // The stored error is 0 in console mode, or when the thread had no last error;
    // ERROR_GEN_FAILURE then keeps the failure visible.
    exitCode_ = events_.lastReportedError() != ERROR_SUCCESS ? events_.lastReportedError() : ERROR_GEN_FAILURE;
  }
  ReportServiceStatus(SERVICE_STOPPED, exitCode_, 0);
}

// Builds in the order of dependence: dispatcher table, driver tables, worker, threads. Leaving at
// any point undoes them in reverse, so the tables outlast the request server.
bool CRmService::ServiceRun() {
  if (stopEvent_ == 0) {
    events_.Report(QVRM_MSG_ERROR, "Could not create the stop event.");
    return false;
  }
  disp::CSharedMemory<sizeof(disp::QVDISP_SHARED)> dispatcherTable(disp::kSharedTableBaseName);
  if (!dispatcherTable.view()) {
    // The log's entry carries the reason; the console shows it too (such as a named-object lock
    // that another process keeps, with its holder).
    const std::string reason = os::GetLastErrorText();
    events_.Report(QVRM_MSG_ERROR, dispatcherTable.exists() ? "Could not map shared memory with QvDisp."
                                                            : "Could not create shared memory region with QvDisp.");
    if (events_.console()) std::printf("%s\n", reason.c_str());
    if (events_.console() && ::geteuid() != 0) std::printf("QvRm can only be run by an administrator.\n");
    return false;
  }
  CDriverTables driverTables;
  if (!driverTables.Map(events_)) {
    events_.Report(QVRM_MSG_ERROR, "Error mapping driver dll");
    return false;
  }
  {
    CWorker worker(ServicePort(), std::make_unique<CQvDispLink>(events_),
                   [this](uint32_t id, const std::string& text) { events_.Report(id, text); });
    // Holds a reference to use worker, so it is declared after it and destroyed before it.
    CWizThreadDispatcher threads(worker, kPoolThreads);
    if (!threads.Start()) {
      events_.Report(QVRM_MSG_ERROR, "Could not start the request server.");
      return false;
    }
    events_.Report(QVRM_MSG_STARTED, kRmStartedText);
    // Until the stop, unless the request server ends first: it could not listen.
    const HANDLE waits[] = {stopEvent_, threads.Thread()};
    // Wakes for either handle. The event keeps a stop that came during start-up, so the wait then
    // returns at once.
    const uint32_t woken = WaitForMultipleObjects(2, waits, false, INFINITE);
    // Done for both outcomes, so the threads have ended before Failure is read and before worker
    // goes away.
    threads.Stop();
    threads.WaitForEnd();
    // Index 0 is stopEvent_; another result means that no stop was asked for, and false makes
    // ServiceStart report a failure.
    if (woken != WAIT_OBJECT_0) {
      events_.Report(QVRM_MSG_ERROR, "Could not start the request server: " + threads.Failure());
      return false;
    }
  }
  driverTables.Release();
  return true;
}

}  // namespace qv::rm
