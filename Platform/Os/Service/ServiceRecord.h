// The recorded status of a running service: written by the service process at every status
// report, read by any process that queries or controls the service.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "QvService.h"

namespace qv::os::svc {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

bool ValidServiceName(const std::string& name);

// Writes this process's status for the service, replacing the previous record whole.
bool WriteStatusRecord(const std::string& name, const SERVICE_STATUS& status);

// The status of the service: its record when the recording process still runs, else stopped.
// *pid (optional) receives the running process.
SERVICE_STATUS ReadStatus(const std::string& name, DWORD serviceType, pid_t* pid);

}  // namespace qv::os::svc
