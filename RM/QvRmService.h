// CRmService: the resource-manager service process QvRm. It installs and removes itself as the
// service "VeskResourceManager", runs under the service manager or, with "-debug", as a console
// program, keeps the dispatcher's and the hardware libraries' shared tables alive while it runs,
// and serves the resource-manager protocol on the loopback port.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "QvHandle.h"
#include "QvRmEvents.h"
#include "QvService.h"

namespace qv::rm {

inline constexpr const char* kRmServiceName = "VeskResourceManager";
inline constexpr const char* kRmDisplayName = "Vesk Resource Manager";
inline constexpr const char* kRmProgramName = "QvRm";

// The console text of the calling thread's last error: "<text> (0x<code>)"; empty when the code
// has no text or the text does not fit a 256-byte buffer with 14 characters to spare.
std::string LastErrorText();

class CRmService {
 public:
  explicit CRmService(bool consoleMode);
  CRmService(const CRmService&) = delete;
  CRmService& operator=(const CRmService&) = delete;
  ~CRmService();

  // The program: its command line (argv[1] "-install", "-remove", "-debug", each also with "/"
  // and in any case; anything else runs the service); the exit code.
  static int Main(int argc, char** argv);

  void InstallService();
  void RemoveService();
  // Reports start-pending and running, runs the service body until a stop, reports stopped.
  void ServiceStart();
  // Asks the running service body to end (also before it runs: it then ends at once).
  void ServiceStop();
  // The service body: false when it could not start.
  bool ServiceRun();

  CRmEventReporter& events() { return events_; }
  // The exit code the service reports when it has stopped: 0 after a clean stop.
  os::DWORD exitCode() const { return exitCode_; }

 private:
  static void ServiceMain(os::DWORD argc, char** argv);
  static void ServiceControlHandler(os::DWORD control);
  bool ReportServiceStatus(os::DWORD state, os::DWORD exitCode, os::DWORD waitHint);

  CRmEventReporter events_;
  // Exists from the start, so that a stop that arrives while the service starts is kept.
  HANDLE stopEvent_ = 0;
  os::SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  // The service's thread and the control handler's both report.
  std::mutex statusLock_;
  os::SERVICE_STATUS status_{};
  os::DWORD checkPoint_ = 1;
  os::DWORD exitCode_ = 0;
};

}  // namespace qv::rm
