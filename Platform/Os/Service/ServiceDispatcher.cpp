// The service process's side: connecting to the service manager, the control handler, and the
// status reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ServiceRecord.h"

namespace qv::os {
namespace {

// Bytes on the wake pipe of the dispatcher thread.
constexpr char kWakeStop = 'T';    // a stop request arrived (SIGTERM)
// SetServiceStatus sends this so that the dispatcher looks again at a stop request the service did
// not accept earlier.
constexpr char kWakeStatus = 'S';  // the service reported a status
constexpr char kWakeDone = 'D';    // the service main returned

// mu guards these fields between the dispatcher thread, which delivers controls, and the service's
// threads, which register the handler and report statuses. The write end of wake is the exception:
// Wake uses it without the lock, because a signal handler must not wait for a mutex.
struct Dispatcher {
  std::mutex mu;
  bool running = false;
  std::string name;
  sockaddr_un notify{};
  socklen_t notifyLength = 0;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{};
  bool stopPending = false;  // a stop request waits until the service accepts stop
  int wake[2] = {-1, -1};
};

Dispatcher g_dispatcher;

// The handle is the address of the one dispatcher, so SetServiceStatus checks a handle by
// comparing pointers and never follows it.
SERVICE_STATUS_HANDLE StatusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher); }

void Wake(char what) {
  ssize_t r = ::write(g_dispatcher.wake[1], &what, 1);
  (void)r;  // the pipe never fills: each byte is read at once
}

// A signal handler may call only async-signal-safe functions, and write is one. errno is put back
// because the interrupted code may be about to read it.
extern "C" void OnStopSignal(int) {
  int saved = errno;
  Wake(kWakeStop);
  errno = saved;
}

// NOTIFY_SOCKET: a socket path, or "@name" in the abstract namespace.
bool ParseNotifyAddress(const char* text, sockaddr_un& addr, socklen_t& length) {
  size_t n = text ? std::strlen(text) : 0;
  // A null text has n = 0 and fails here, as does a lone "/" or "@". A text that would fill
  // sun_path is refused, so a path keeps its terminating zero.
  if (n < 2 || n >= sizeof addr.sun_path || (text[0] != '/' && text[0] != '@')) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text, n);
  if (text[0] == '@') addr.sun_path[0] = '\0';
  // An abstract name is delimited by the address length, not by a zero byte, so exactly n bytes
  // are counted: "@ab" gives the offset of sun_path plus 3.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  return true;
}

std::string NotifyMessage(const SERVICE_STATUS& s) {
  std::string progress = " (checkpoint " + std::to_string(s.dwCheckPoint) + ")";
  // The wait hint is in milliseconds and the message wants microseconds: 3000 becomes 3000000. The
  // value is widened first, as a 32-bit product overflows from 4294968 ms on. A hint of zero asks
  // for no extension.
  std::string extend = s.dwWaitHint ? "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{s.dwWaitHint} * 1000) + "\n" : "";
  switch (s.dwCurrentState) {
    case SERVICE_START_PENDING: return "STATUS=Start pending" + progress + "\n" + extend;
    case SERVICE_RUNNING: return "READY=1\nSTATUS=Running\n";
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stop pending" + progress + "\n" + extend;
    case SERVICE_STOPPED: return "STATUS=Stopped (exit code " + std::to_string(s.dwWin32ExitCode) + ")\n";
    case SERVICE_PAUSED: return "STATUS=Paused\n";
    default: return "STATUS=Pending\n" + extend;
  }
}

}  // namespace

// Runs the service main on a thread of its own and serves the wake pipe on the calling thread, so
// the call returns TRUE only once the service main has returned. On a FALSE return no thread was
// started and SIGTERM is untouched.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  Dispatcher& d = g_dispatcher;
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard lock(d.mu);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    // Only a process that the service manager started has its notification socket.
    if (!ParseNotifyAddress(std::getenv("NOTIFY_SOCKET"), d.notify, d.notifyLength) ||
        ::pipe2(d.wake, O_CLOEXEC) != 0) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    ::unsetenv("NOTIFY_SOCKET");  // the service's own child processes are not the service
    d.running = true;
    d.name = table[0].lpServiceName;
    d.handler = nullptr;
    // Clears what an earlier run in this process may have left, so that an old stop request does
    // not reach the new service.
    d.stopPending = false;
    d.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  }
  // Installed only after the pipe exists, since the handler writes to it. The previous action is
  // kept and put back at the end.
  struct sigaction stop {}, previous {};
  stop.sa_handler = OnStopSignal;
  ::sigemptyset(&stop.sa_mask);
  // SA_RESTART lets many system calls that SIGTERM interrupts in the service's code resume instead
  // of failing with EINTR.
  stop.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &stop, &previous);

  std::string name = d.name;
  LPSERVICE_MAIN_FUNCTION main = table[0].lpServiceProc;
  std::thread service([main, name] {
    // A writable copy, because argv takes char* and the service main may change its arguments.
    std::string arg0 = name;
    char* argv[] = {arg0.data(), nullptr};
    main(1, argv);
    Wake(kWakeDone);
  });

  for (;;) {
    char what = 0;
    ssize_t r = ::read(d.wake[0], &what, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || what == kWakeDone) break;
    LPHANDLER_FUNCTION deliver = nullptr;
    {
      std::lock_guard lock(d.mu);
      if (what == kWakeStop) d.stopPending = true;
      // A stop that arrives during start pending, or before a handler is registered, stays
      // pending. The status byte of a later report brings the loop back here, and the stop is
      // delivered once the service accepts it. Several SIGTERMs before that count as one stop.
      if (d.stopPending && d.handler && (d.status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        d.stopPending = false;
        deliver = d.handler;
      }
    }
    // Called after mu is released: a handler normally calls SetServiceStatus, which locks mu, and
    // a std::mutex cannot be locked twice by one thread.
    if (deliver) deliver(SERVICE_CONTROL_STOP);  // on this thread, as the control dispatcher does
  }
  service.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  // The old SIGTERM action is back before the pipe closes, so a later signal does not write to a
  // closed descriptor. Clearing running under the same lock makes a later SetServiceStatus fail
  // before it reaches Wake.
  std::lock_guard lock(d.mu);
  ::close(d.wake[0]);
  ::close(d.wake[1]);
  d.wake[0] = d.wake[1] = -1;
  d.running = false;
  d.handler = nullptr;
  return TRUE;
}

// The name is ignored, as the process runs one service. Registering works only while
// StartServiceCtrlDispatcher is running, so in practice from the service main.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char*, LPHANDLER_FUNCTION handler) {
  std::lock_guard lock(g_dispatcher.mu);
  if (!g_dispatcher.running) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_dispatcher.handler = handler;
  return StatusHandle();
}

// Stores the status, writes the record, notifies the manager and wakes the dispatcher, all under
// mu, so concurrent reports reach the record and the socket in the same order.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  Dispatcher& d = g_dispatcher;
  std::unique_lock lock(d.mu);
  if (!d.running || handle != StatusHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  d.status = *status;
  std::string message = NotifyMessage(*status);
  // The record comes before the message, so whoever has seen READY=1 on the socket already finds
  // the running state in the record.
  bool recorded = svc::WriteStatusRecord(d.name, *status);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool sent = fd >= 0 && ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&d.notify), d.notifyLength) ==
                             static_cast<ssize_t>(message.size());
  // errno is read before close, which may change it.
  DWORD error = sent ? ERROR_SUCCESS : ErrorFromErrno(errno);
  if (fd >= 0) ::close(fd);
  // Sent even when the report failed: d.status has already changed, and a waiting stop may now be
  // deliverable.
  Wake(kWakeStatus);
  if (!sent || !recorded) {
    SetLastError(sent ? ERROR_CANTWRITE : error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace qv::os
