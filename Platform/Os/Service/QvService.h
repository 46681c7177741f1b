// Service control: installing, starting, stopping and removing services, and the calls a service
// program makes to run as one, in the shape of the Windows service control manager, on systemd.
//
// - A service is its registry entry HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start,
//   ErrorControl, ImagePath, DisplayName, ObjectName, DependOnService) and, for a program, a
//   systemd unit "<name>.service" (Type=notify) in ServiceUnitDir(). Kernel-driver services have
//   the registry entry only.
// - StartServiceCtrlDispatcher connects only in a process that the service manager started (it
//   provides NOTIFY_SOCKET); from a console it fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
//   as on Windows, so the program's own usage path runs.
// - SetServiceStatus reports each state to the service manager (READY=1 when running,
//   STOPPING=1 when stopping, and a STATUS= text: "Start pending", "Running", "Stop pending",
//   "Stopped") and records it under QV_ROOT/run/services, where QueryServiceStatus and
//   ControlService of any process read it.
// - A stop request (SIGTERM, which is also the service manager's stop) reaches the control
//   handler on the thread that called StartServiceCtrlDispatcher, once the service accepts stop.
#pragma once

#include <filesystem>

#include "QvWinBase.h"

namespace qv::os {

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

inline constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;

inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

// The systemd unit directory: $QV_SERVICE_UNIT_DIR, else /etc/systemd/system.
std::filesystem::path ServiceUnitDir();

// machine and database must be null (the local computer). Null on failure (GetLastError).
SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD desiredAccess);

// Writes the registry entry and, for SERVICE_WIN32_OWN_PROCESS, the unit. binaryPath is the
// program, quoted when arguments follow it. dependencies: a list of names, each ended by a NUL,
// ended by an empty name. serviceStartName: null or "LocalSystem" runs the service as root, else
// as that user. A password is never stored.
SC_HANDLE CreateService(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                        DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPath,
                        const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                        const char* serviceStartName, const char* password);

SC_HANDLE OpenService(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);

// Asks systemd to start the service; without a running systemd that reads ServiceUnitDir()
// there is no one to start it: FALSE with ERROR_NOT_SUPPORTED.
BOOL StartService(SC_HANDLE service, DWORD numArgs, const char** args);

// SERVICE_CONTROL_STOP sends the stop request to the service's process (only to a process that
// runs the service's own program); SERVICE_CONTROL_INTERROGATE reports the status.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

// Removes the unit and the registry entry.
BOOL DeleteService(SC_HANDLE service);

BOOL CloseServiceHandle(SC_HANDLE handle);

// Runs the first entry's service main on a thread of its own and serves stop requests on the
// calling thread until the service main returns.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, LPHANDLER_FUNCTION handler);

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

}  // namespace qv::os
