/*
 * Keeps the last reported status of a service as key=value lines in a file named after it under
 * the run directory. The writer stamps the record with its process id and start time, and the
 * reader checks both to decide whether the recorded state still holds or the process has ended.
 * The file is the only state the two sides share, so a key renamed in WriteStatusRecord must be
 * renamed in ReadStatus too.
 */
#include "ServiceRecord.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "QvProcess.h"
#include "QvRoot.h"

namespace qv::os::svc {
namespace {

std::filesystem::path RecordFile(const std::string& name) { return RunDir() / "services" / (name + ".status"); }

}  // namespace

// The name becomes a file name, so a slash is not allowed and neither is a leading dot: "../x"
// fails on its first character. The length may be 1 to 256.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool WriteStatusRecord(const std::string& name, const SERVICE_STATUS& s) {
  try {
    RunSubdir("services");
    auto file = RecordFile(name);
    auto temp = file;
    // The process id keeps two writers off the same temporary file. It lies beside the target so
    // that the rename stays within one file system and replaces the old record in one step.
    temp += ".tmp-" + std::to_string(::getpid());
    {
      std::ofstream out(temp, std::ios::trunc);
      out << "pid=" << ::getpid() << "\nstart=" << ProcessStartTime(GetCurrentProcessId()).value_or(0)
          << "\ntype=" << s.dwServiceType << "\nstate=" << s.dwCurrentState << "\naccepted=" << s.dwControlsAccepted
          << "\nwin32exit=" << s.dwWin32ExitCode << "\nspecificexit=" << s.dwServiceSpecificExitCode
          << "\ncheckpoint=" << s.dwCheckPoint << "\nwaithint=" << s.dwWaitHint << "\n";
      // A failed write shows up here, before the rename, and leaves the previous record in place.
      if (!out.flush()) return false;
    }
    std::filesystem::rename(temp, file);
    return true;
  } catch (...) {
    return false;
  }
}

SERVICE_STATUS ReadStatus(const std::string& name, DWORD serviceType, pid_t* pid) {
  SERVICE_STATUS status{serviceType, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (pid) *pid = 0;
  std::map<std::string, unsigned long long> fields;
  try {
    std::ifstream in(RecordFile(name));
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // A later line with the same key wins, and a line without "=" is skipped. A value that is
      // not a number makes stoull throw, and the service then reads as stopped with exit code 0.
      if (eq != std::string::npos) fields[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    }
  } catch (...) {
    return status;
  }
  // A missing key reads as 0. With no file at all, recorded is 0 and the result is stopped with
  // exit code 0.
  auto field = [&](const char* key) { return static_cast<DWORD>(fields.count(key) ? fields[key] : 0); };
  auto recorded = static_cast<pid_t>(fields.count("pid") ? fields["pid"] : 0);
  // The start time tells the recording process from a later one that was given the same process
  // id.
  bool alive = recorded > 0 && fields.count("start") &&
               IsProcessAlive(static_cast<uint32_t>(recorded), fields["start"]);
  if (!alive) {
    // The process has ended; one that ended without reporting "stopped" ended abnormally.
    if (recorded && field("state") != SERVICE_STOPPED) status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    else status.dwWin32ExitCode = field("win32exit");
    return status;
  }
  status = {field("type"), field("state"), field("accepted"), field("win32exit"), field("specificexit"),
            field("checkpoint"), field("waithint")};
  if (pid) *pid = recorded;
  return status;
}

}  // namespace qv::os::svc
