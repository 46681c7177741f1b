// The program flow: one instance, the administrator check, the switches, the selected cleanup.
#include "Oldsweep.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "QvProcessStart.h"
#include "QvSync.h"
#include "QvWinPath.h"

namespace qv::oldsweep {

namespace {

// The old SDK's uninstaller on Windows NT 4.0, started by its full path in the system directory
// (never found through the current directory) and not waited for.
bool StartNtUninstall() {
  char system[os::MAX_PATH];
  if (os::GetSystemDirectory(system, sizeof system) >= sizeof system) return false;
  const std::string program = std::string(system) + "\\RunDll32.exe";
  const std::string commandLine = std::string("RunDll32 C:\\PROGRA~1\\COMMON~1\\INSTAL~1\\engine\\6\\INTEL3~1\\Ctor.dll,LaunchSetup") +
                                  " \"C:\\Program Files\\InstallShield Installation Information\\" + kOldSdkProductCode +
                                  "\\Setup.exe\"  -uninst";
  os::PROCESS_INFORMATION info;
  // The program path is passed apart from the command line, so Windows does not have to search for
  // the executable.
  if (!os::CreateProcess(program.c_str(), commandLine.c_str(), &info)) return false;
  os::CloseHandle(info.hProcess);
  // True means only that the uninstaller was started, not that it succeeded.
  return true;
}

// The cleanup the switches select on every system but NT 4.0; false when a step failed.
bool RunCleanup(const CleanupLog& log, const Switches& switches, const SystemInfo& system) {
  bool ok = true;
  // The result is an argument, so a step has already run when ok is consulted: later steps still
  // run after a failure. Both 0 and 1 count as success, and once ok is false it stays false.
  const auto step = [&](int result) { ok = ok && result >= 0; };
  // One branch runs at most, and the order settles combinations. "/deldevice /jx" leaves both
  // flags set, and delDevice wins because it is tested before jx. The sdk flag matters only in the
  // full branch.
  if (switches.full) {
    if (system.kind == SystemKind::Windows9x) step(UnregisterLegacyVxd(log, "veskdrv", "SYSTEM\\CurrentControlSet\\Services\\VxD\\"));
    // On 9x the devices are looked for in the shared System class, where the maker test in
    // RemoveClassDevices picks out the right ones.
    step(RemoveClassDevices(log, system.kind == SystemKind::Windows9x ? kSystemClass : kVeskDeviceClass));
    CleanInfFiles(log, "Vesk Devices");
    step(CleanLegacyFiles(log, switches.sdk));
  } else if (switches.tessel) {
    step(RemoveClassDevices(log, kLegacyBoardClass));
    CleanInfFiles(log, "VeskDeviceClass");
    step(CleanTesselDrivers(log));
  } else if (switches.delDevice) {
    step(RemoveClassDevices(log, kLegacyBoardClass));
  } else if (switches.jx) {
    step(RemoveClassDevices(log, kJungoClass));
    CleanInfFiles(log, "Jungo");
    step(CleanSintraDrivers(log));
  } else if (switches.jxDelDevice) {
    step(RemoveClassDevices(log, kJungoClass));
  }
  return ok;
}

}  // namespace

void Notify(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

Switches ParseSwitches(const std::string& line) {
  Switches s;
  struct Switch {
    const char* text;
    void (*apply)(Switches&);
  };
  // The first entry that matches as a prefix wins, so "/jxdeldevice" must stand before "/jx"; the
  // other way round, the longer switch would be taken for the shorter. Every entry but "/sdk"
  // clears full, which is why "/sdk" alone keeps the full cleanup.
  static const Switch kSwitches[] = {
      {"/tessel", [](Switches& s) { s.tessel = true, s.delDevice = false, s.full = false; }},
      {"/sdk", [](Switches& s) { s.sdk = true; }},
      {"/deldevice", [](Switches& s) { s.delDevice = true, s.tessel = false, s.full = false; }},
      {"/jxdeldevice", [](Switches& s) { s.jxDelDevice = true, s.tessel = false, s.full = false; }},
      {"/jx", [](Switches& s) { s.jx = true, s.tessel = false, s.full = false; }},
  };
  size_t at = 0;
  while (at < line.size()) {
    const Switch* found = nullptr;
    for (const auto& candidate : kSwitches) {
      const size_t length = std::strlen(candidate.text);
      if (line.size() - at >= length && strncasecmp(line.c_str() + at, candidate.text, length) == 0) {
        found = &candidate;
        break;
      }
    }
    if (found) {
      found->apply(s);
      // The extra 1 steps over the separator. In "/sdk /jx" the position goes from 0 to 5, then to
      // 9, past the length of 8, which ends the loop.
      at += std::strlen(found->text) + 1;
      continue;
    }
    // Text that matches no switch is skipped up to the next blank without a message. Repeated
    // blanks are stepped over one by one.
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  return s;
}

int RunOldsweep(const std::string& commandLine) {
  // Cleared beforehand so that the check after CreateMutex cannot pick up an old error code.
  os::SetLastError(os::ERROR_SUCCESS);
  const HANDLE mutex = os::CreateMutex(true, kMutexName);
  // If no mutex could be created at all, the run goes on without the single-instance guard.
  if (mutex != 0 && os::GetLastError() == os::ERROR_ALREADY_EXISTS) return -1;
  const SystemInfo system = GetSystemInfo();
  // The check applies to the whole NT platform, including versions of Unknown kind; 9x has no
  // administrators to ask for. It comes before the log is opened, so a refused run writes nothing
  // there.
  if (system.nt && !IsUserAdministrator()) {
    Notify(kCaption, "This user is not an Administrator, aborting Oldsweep");
    return -2;
  }
  CleanupLog log;
  log.Open();
  const Switches switches = ParseSwitches(commandLine);
  Notify(kCaption, "Completing Vesk drivers cleanup. This may take a few minutes.");
  bool ok = true;
  if (system.kind == SystemKind::Unknown) log.Item("Can't figure out OS version");
  // NT 4.0 hands the work to the old uninstaller and ignores the switches. An Unknown system still
  // goes through RunCleanup.
  if (system.kind == SystemKind::Nt4) {
    log.Heading("Running NT uninstall");
    if (!StartNtUninstall()) {
      log.Item("Windows NT unistall of the Driver failed");
      ok = false;
    }
  } else {
    ok = RunCleanup(log, switches, system);
  }
  if (!ok) Notify(kCaption, "Some errors were encountered.\n" + log.path());
  log.Close();
  if (mutex != 0) {
    os::ReleaseMutex(mutex);
    os::CloseHandle(mutex);
  }
  // Failed steps do not change this value; they show only in the notice and the log.
  return 1;
}

}  // namespace qv::oldsweep
